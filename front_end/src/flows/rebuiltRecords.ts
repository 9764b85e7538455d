// The notice about local records the back end had to rebuild: one text
// built from the rebuilt file names, each part at most once a page lifetime.
// The program's own folder name among them means that no data folder could
// be had at this start: nothing the player does is kept, every record
// starts empty again.

export interface RebuiltTexts {
  general: string;
  downloadTasks: string;
  managedTasks: string;
  consent: string;
  ledger: string;
  dataFolder: string;
}

/** The name the back end gives when the start has no data folder. */
export const noDataFolderName = "com.ridod.tidewell";

export function createRebuiltNotices(texts: RebuiltTexts, consentIsCurrent: () => Promise<boolean>) {
  const shown = new Set<string>();
  return async function noticeFor(names: readonly string[]): Promise<string> {
    let text = "";
    if (names.includes(noDataFolderName) && !shown.has("dataFolder")) {
      shown.add("dataFolder");
      text += texts.dataFolder;
    }
    if (names.includes("download-tasks.json") && !shown.has("download")) {
      shown.add("download");
      text += texts.downloadTasks;
    }
    if (names.includes("managed-tasks.json") && !shown.has("managed")) {
      shown.add("managed");
      text += texts.managedTasks;
    }
    const other = names.some((n) => n !== "download-tasks.json" && n !== "managed-tasks.json" && n !== noDataFolderName);
    if (other && !shown.has("general")) {
      shown.add("general");
      text += texts.general;
      if (names.includes("consent-state.json")) {
        const current = await consentIsCurrent().catch(() => false);
        if (!current) text += texts.consent;
      }
      if (names.includes("install_ledger.json")) text += texts.ledger;
    }
    return text;
  };
}
