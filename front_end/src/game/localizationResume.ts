// An install the player asked for while signed out waits in its flow and
// goes on by itself once the player is signed in and the plans for that
// account are read: the press that opened the sign-in dialog is not asked
// for twice. What becomes of the waiting install each time the plans are
// ready is decided here, apart from the flow, so every case is a row of a
// table.

/** The install asked for before the sign-in: the folder and region it was asked for. */
export interface PendingInstall {
  folder: string;
  regionId: number;
}

/** Start it now, keep it waiting, or drop it. */
export type PendingStep = "start" | "wait" | "drop";

export interface PendingFacts {
  signedIn: boolean;
  /** The region is under maintenance: nothing is written meanwhile. */
  maintenance: boolean;
  /** The checked folder is still the one the install was asked for. */
  sameFolder: boolean;
  /** The flow still works for the asked region, and its plans are for it. */
  sameRegion: boolean;
  taskRunning: boolean;
  /** A folder whose last write failed its check is restored before anything else. */
  recoveryRequired: boolean;
  /** The chosen plan, and whether it has a download address. */
  chosen: { downloadable: boolean } | null;
  /** Whether any plan of the region has a download address. */
  anyDownloadable: boolean;
  /** The game's install downloads a package (every game but Path of Exile). */
  needsDownload: boolean;
}

/** What the waiting install does once the plans are ready. */
export function pendingInstallStep(f: PendingFacts): PendingStep {
  if (!f.signedIn) return "wait";
  if (f.maintenance) return "drop";
  if (!f.sameFolder || !f.sameRegion || f.recoveryRequired) return "drop";
  const canInstall = f.chosen !== null && !f.taskRunning && (!f.needsDownload || f.chosen.downloadable);
  if (canInstall) return "start";
  // The list without download addresses is the signed-out one; the signed-in one is on its way.
  if (f.needsDownload && !f.anyDownloadable) return "wait";
  return "drop";
}
