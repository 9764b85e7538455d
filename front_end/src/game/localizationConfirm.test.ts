import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { answerRecorded, recordedAnswer } from "../test/wire";
import { localizationOver, tableGet } from "../test/localizationKit";
import { regionClient, type LocalizationController } from "./localization";
import { invalid_confirmation_text, mismatchNotice, readWriteResult } from "./localizationConfirm";

// An Aion 2 install that the back end holds back until the player confirms
// it: the offer, its withdrawal when what it was made for changes, and the
// confirmed second call with its token.

const AION_CATALOG: Record<string, unknown> = {
  "games/aion2/servers/regions": [
    { id: 31, name: "PURPLE 服", key: "purple" },
    { id: 32, name: "Steam 服", key: "steam" },
  ],
  "games/aion2/localization/platforms": [{ id: 1, name: "PC" }],
  "games/aion2/localization/languages": [{ id: 1, name: "简体中文" }],
  "games/aion2/localization/fonts": [
    { id: 2, name: "黑体" },
    { id: 3, name: "宋体" },
  ],
  "games/aion2/localization/languagePacks/versions/latest?serverRegionId=31": { version: "3.1.0" },
  "games/aion2/localization/languagePacks/versions/latest?serverRegionId=32": { version: "3.1.0" },
  "games/aion2/localization/languagePacks?serverRegionId=31": [
    { id: 5, serverRegionId: 31, platformId: 1, languageId: 1, fontId: 2, downloadURL: "https://dl.example/a.zip" },
    { id: 6, serverRegionId: 31, platformId: 1, languageId: 1, fontId: 3, downloadURL: "https://dl.example/b.zip" },
  ],
  "games/aion2/localization/languagePacks?serverRegionId=32": [{ id: 7, serverRegionId: 32, platformId: 1, languageId: 1, fontId: 2, downloadURL: "https://dl.example/c.zip" }],
};
const AION = "F:\\AION2";
type WriteAnswer = Record<string, unknown>;
const written = (name: string, over: WriteAnswer = {}): WriteAnswer => ({ ...recordedAnswer<WriteAnswer>("aion2_execute_localization", name), ...over });
const offer = (over: WriteAnswer = {}) => written("needsConfirmationSkipMismatched", { mismatchCount: 4, confirmationToken: "ab".repeat(32), ...over });

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.handlers.set("aion2_validate_game_path", answerRecorded("aion2_validate_game_path", "found"));
});
afterEach(() => removeFakeBridge());

async function aionFlow(regionId = 31): Promise<LocalizationController> {
  const c = localizationOver("aion2", tableGet(AION_CATALOG));
  await c.init();
  await c.selectRegion(regionId);
  await c.setTarget(AION, regionId);
  return c;
}

describe("install answers", () => {
  it("accepts an offer only with all its parts", () => {
    expect(readWriteResult(offer())).toEqual({
      status: "needsConfirmation",
      token: "ab".repeat(32),
      offer: { reason: "versionMismatch", mismatchCount: 4, confirmationMode: "skipMismatched", legacyPackageUnverifiedSources: false, languageSlotSkipped: false },
    });
    const broken: Array<[string, Record<string, unknown>]> = [
      ["other reason", { reason: "other" }],
      ["no token", { confirmationToken: undefined }],
      ["empty token", { confirmationToken: "" }],
      ["unknown mode", { confirmationMode: "all" }],
      ["negative count", { mismatchCount: -1 }],
      ["fractional count", { mismatchCount: 1.5 }],
      ["already wrote", { writtenCount: 2 }],
    ];
    for (const [name, over] of broken) expect(() => readWriteResult(offer(over)), name).toThrow(invalid_confirmation_text);
  });

  it("tells what an install that went through left out", () => {
    const cases: Array<[unknown, unknown]> = [
      [null, { status: "none" }],
      [written("installed"), { status: "installed", facts: null }],
      [written("installedSkippingMismatched", { mismatchCount: 2, skippedCount: 2, writtenCount: 9 }), { status: "installed", facts: { phase: "installed", mismatchCount: 2, skippedCount: 2, legacyPackageUnverifiedSources: false, languageSlotSkipped: false } }],
      [written("noChanges", { mismatchCount: 1, skippedCount: 1 }), { status: "noChanges", facts: { phase: "installed", mismatchCount: 1, skippedCount: 1, legacyPackageUnverifiedSources: false, languageSlotSkipped: false } }],
      [{ status: "weird" }, { status: "none" }],
      // Keys the answer never carries are no facts of it.
      [written("installed", { languageSlotSkipped: true, legacyPackageUnverifiedSources: true }), { status: "installed", facts: null }],
    ];
    for (const [raw, want] of cases) expect(readWriteResult(raw), JSON.stringify(raw)).toEqual(want);
    const facts = (over: Record<string, unknown>) => ({ phase: "installed" as const, mismatchCount: 2, skippedCount: 0, legacyPackageUnverifiedSources: false, languageSlotSkipped: false, ...over });
    const notices: Array<[Record<string, unknown>, string]> = [
      [{}, "notice.versionMismatch.installed"],
      [{ skippedCount: 2 }, "notice.versionMismatch.installed.skipped"],
      [{ languageSlotSkipped: true, skippedCount: 1 }, "notice.languageSlotSkipped.installed.skipped"],
      [{ phase: "offered" }, "notice.versionMismatch"],
      [{ phase: "offered", legacyPackageUnverifiedSources: true }, "notice.versionMismatch.legacy"],
      [{ phase: "offered", languageSlotSkipped: true, legacyPackageUnverifiedSources: true }, "notice.languageSlotSkipped"],
    ];
    for (const [over, key] of notices) expect(mismatchNotice(facts(over)).key, key).toBe(key);
    expect([regionClient({ name: "Steam 服", key: null }, "purple"), regionClient({ name: "台服", key: null }, "purple"), regionClient({ name: "PURPLE 服", key: "purple" }, "purple"), regionClient({ name: "Global", key: "tw" }, null)]).toEqual(["steam", "tw", "purple", "tw"]);
  });
});

describe("localization install confirmation", () => {
  it("offers the confirmation, then installs with its token once the player agrees", async () => {
    const answers = [offer(), written("installedSkippingMismatched", { mismatchCount: 4, skippedCount: 4, writtenCount: 12 })];
    bridge.handlers.set("aion2_execute_localization", () => answers.shift());
    const c = await aionFlow();
    await c.install(AION, 31);
    let s = c.store.getState();
    expect([s.task.status, s.installConfirmation?.id, s.installConfirmation?.mismatchCount, s.versionMismatch?.phase, bridge.callsOf("save_localization_record").length]).toEqual(["idle", 1, 4, "offered", 0]);
    await c.confirmInstall(2);
    expect(bridge.callsOf("aion2_execute_localization")).toHaveLength(1);
    await c.confirmInstall(1);
    s = c.store.getState();
    expect([s.task.status, s.installConfirmation, s.versionMismatch?.phase, s.versionMismatch?.skippedCount]).toEqual(["success", null, "installed", 4]);
    expect(bridge.callsOf("aion2_execute_localization")).toEqual([
      { installPath: AION, downloadUrl: "https://dl.example/a.zip", version: "3.1.0", platform: "purple" },
      { installPath: AION, downloadUrl: "https://dl.example/a.zip", version: "3.1.0", platform: "purple", confirmationToken: "ab".repeat(32) },
    ]);
    expect(bridge.callsOf("save_localization_record")).toHaveLength(1);
  });

  it("withdraws the offer when the folder, the region or the plan changes", async () => {
    const changes: Array<[string, (c: LocalizationController) => Promise<void> | void]> = [
      ["plan", (c) => c.selectPlan(6)],
      ["folder", (c) => c.setTarget("G:\\AION2", 31)],
      ["region", (c) => c.selectRegion(32)],
      ["player said no", (c) => c.cancelInstallConfirmation()],
      ["a restore instead", async (c) => c.restore()],
    ];
    for (const [name, change] of changes) {
      bridge.handlers.set("aion2_execute_localization", () => offer());
      const c = await aionFlow();
      await c.install(AION, 31);
      expect(c.store.getState().installConfirmation?.id, name).toBe(1);
      await change(c);
      expect([c.store.getState().installConfirmation, c.store.getState().versionMismatch], name).toEqual([null, null]);
      const calls = bridge.callsOf("aion2_execute_localization").length;
      await c.confirmInstall(1);
      expect(bridge.callsOf("aion2_execute_localization").length, name).toBe(calls);
    }
  });

  it("leaves the game as it was when nothing was written, and refuses an offer without its parts", async () => {
    bridge.handlers.set("aion2_execute_localization", () => written("noChanges", { mismatchCount: 3, skippedCount: 3 }));
    const c = await aionFlow(32);
    await c.install(AION, 32);
    let s = c.store.getState();
    expect([s.task.status, s.versionMismatch?.skippedCount, bridge.callsOf("save_localization_record").length]).toEqual(["idle", 3, 0]);
    expect((bridge.callsOf("aion2_execute_localization")[0] as Record<string, unknown>).platform).toBe("steam");

    bridge.handlers.set("aion2_execute_localization", () => offer({ confirmationToken: undefined }));
    await c.install(AION, 32);
    s = c.store.getState();
    expect([s.task.status, s.task.error, s.installConfirmation]).toEqual(["error", invalid_confirmation_text, null]);
  });
});
