// The notice about local records the back end had to rebuild: one text
// built from the rebuilt file names, each part at most once a page lifetime.

export interface RebuiltTexts {
  general: string;
  downloadTasks: string;
  managedTasks: string;
  consent: string;
  ledger: string;
}

export function createRebuiltNotices(texts: RebuiltTexts, consentIsCurrent: () => Promise<boolean>) {
  const shown = new Set<string>();
  return async function noticeFor(names: readonly string[]): Promise<string> {
    let text = "";
    if (names.includes("download-tasks.json") && !shown.has("download")) {
      shown.add("download");
      text += texts.downloadTasks;
    }
    if (names.includes("managed-tasks.json") && !shown.has("managed")) {
      shown.add("managed");
      text += texts.managedTasks;
    }
    const other = names.some((n) => n !== "download-tasks.json" && n !== "managed-tasks.json");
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
