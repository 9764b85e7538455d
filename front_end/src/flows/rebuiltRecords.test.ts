import { describe, expect, it } from "vitest";
import { createRebuiltNotices, noDataFolderName } from "./rebuiltRecords";

const texts = { general: "G", downloadTasks: "D", managedTasks: "M", consent: "C", ledger: "L", dataFolder: "F" };

describe("records-rebuilt notices", () => {
  it("builds each part once a page lifetime", async () => {
    const notice = createRebuiltNotices(texts, async () => false);
    expect(await notice(["download-tasks.json"])).toBe("D");
    expect(await notice(["download-tasks.json"])).toBe("");
    expect(await notice(["managed-tasks.json", "consent-state.json", "install_ledger.json"])).toBe("MGCL");
    expect(await notice(["other.json"])).toBe("");
  });

  it("says once that no data folder could be had, apart from any record rebuilt", async () => {
    const notice = createRebuiltNotices(texts, async () => true);
    expect(await notice([noDataFolderName])).toBe("F");
    expect(await notice([noDataFolderName])).toBe("");
    expect(await notice([noDataFolderName, "download-tasks.json"])).toBe("D");
    expect(await createRebuiltNotices(texts, async () => true)(["consent-state.json", noDataFolderName])).toBe("FG");
  });

  it("leaves out the consent part when the accepted version is current, and counts a failed read as not current", async () => {
    expect(await createRebuiltNotices(texts, async () => true)(["consent-state.json"])).toBe("G");
    expect(await createRebuiltNotices(texts, () => Promise.reject(new Error("x")))(["consent-state.json"])).toBe("GC");
    expect(await createRebuiltNotices(texts, async () => true)([])).toBe("");
  });
});
