// The buttons under a game's localization panel: whether 安装汉化 and
// 还原 may run, and the one hint that says why not. The first missing piece
// wins (the folder, the folder's own region, the sign-in, the plans, a plan,
// the game, another task), so the player is told the step to take next.
import { taskRunning, type EntryStatus, type LocalizationState } from "./localization";

export interface ActionBarInputs {
  entry: EntryStatus;
  state: Pick<LocalizationState, "plans" | "packId" | "task"> & Partial<Pick<LocalizationState, "target" | "regionId" | "folderRegion" | "installed" | "hasBackup">>;
  folder: string | null;
  signedIn: boolean;
  gameRunning: boolean;
  busyElsewhere: boolean;
  /** The region is under maintenance: nothing is written meanwhile. */
  maintenance?: boolean;
}

export interface ActionBar {
  canInstall: boolean;
  /** The restore button may run (a record or a backup of the checked folder). */
  canRestore: boolean;
  working: boolean;
  /** The hint under the buttons: a dictionary key, or null. */
  hint: string | null;
}

/**
 * The blocker the chosen folder itself sets, if any: not checked yet, not a
 * folder of this game, or a folder whose own region is unknown or another.
 */
export function folderBlocker(state: ActionBarInputs["state"]): string | null {
  const target = state.target;
  if (!target || target.status === "empty") return null;
  if (target.status === "checking") return "checking";
  if (target.status === "invalid") return `path.invalid.${target.reason ?? "checkFailed"}`;
  if (state.regionId === null || state.regionId === undefined) return null;
  if (state.folderRegion === null || state.folderRegion === undefined) return "blocker.confirmTarget";
  return state.folderRegion === state.regionId ? null : "blocker.targetMismatch";
}

/**
 * Whether the install button may run and which hint explains why not: the
 * first missing piece wins (folder, the folder's region, sign-in, plans, a
 * plan, the game, another task).
 */
export function actionBar(inputs: ActionBarInputs): ActionBar {
  const { entry, state } = inputs;
  const working = taskRunning(state.task);
  const folderBlock = inputs.folder ? folderBlocker(state) : null;
  const canRestore =
    entry !== "unknown" &&
    !working &&
    !inputs.gameRunning &&
    !inputs.busyElsewhere &&
    inputs.folder !== null &&
    state.target?.status === "valid" &&
    (state.installed != null || state.hasBackup === true);
  const blocked = (hint: string | null): ActionBar => ({ canInstall: false, canRestore, working, hint });
  if (entry !== "available") return blocked(null);
  if (working) return blocked(null);
  if (inputs.maintenance) return blocked(null);
  if (!inputs.folder) return blocked("blocker.target");
  if (folderBlock !== null) return blocked(folderBlock === "checking" ? null : folderBlock);
  if (!inputs.signedIn) return { canInstall: true, canRestore, working, hint: null };
  if (state.plans.status === "needsLogin") return blocked("plan.signInToSee");
  if (state.plans.status !== "ready") return blocked(state.plans.status === "error" ? "plan.error" : null);
  if (state.plans.list.length === 0 || state.packId === null) return blocked("blocker.noPack");
  if (inputs.gameRunning) return blocked("launch.running");
  if (inputs.busyElsewhere) return blocked("blocker.busyElsewhere.any");
  return { canInstall: true, canRestore, working, hint: state.task.status === "idle" ? "action.ready" : null };
}
