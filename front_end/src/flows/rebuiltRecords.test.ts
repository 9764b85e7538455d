import { describe, expect, it } from "vitest";
import { createRebuiltNotices } from "./rebuiltRecords";

const texts = { general: "G", downloadTasks: "D", managedTasks: "M", consent: "C", ledger: "L" };

describe("records-rebuilt notices", () => {
  it("builds each part once a page lifetime", async () => {
    const notice = createRebuiltNotices(texts, async () => false);
    expect(await notice(["download-tasks.json"])).toBe("D");
    expect(await notice(["download-tasks.json"])).toBe("");
    expect(await notice(["managed-tasks.json", "consent-state.json", "install_ledger.json"])).toBe("MGCL");
    expect(await notice(["other.json"])).toBe("");
  });

  it("leaves out the consent part when the accepted version is current, and counts a failed read as not current", async () => {
    expect(await createRebuiltNotices(texts, async () => true)(["consent-state.json"])).toBe("G");
    expect(await createRebuiltNotices(texts, () => Promise.reject(new Error("x")))(["consent-state.json"])).toBe("GC");
    expect(await createRebuiltNotices(texts, async () => true)([])).toBe("");
  });
});
