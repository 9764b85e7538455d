import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, removeFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { answerRecorded, heardEvent, recordedAnswer, recordedPayload } from "../test/wire";
import { MapStorage, tableGet } from "../test/localizationKit";
import { invoke } from "../ipc/core";
import { createLocalization, type LocalizationController } from "./localization";
import { classifyFailure } from "./localizationErrors";
import { poeAdapter } from "./poeAdapters";
import {
  classifyPoeError,
  describePoePack,
  mapPoeProgress,
  packageRefreshPossible,
  peakMemoryText,
  planAllowed,
  poeStatusKey,
  poeVersionCard,
  poeVersionFacts,
  recoveryOffered,
  statusShowsNone,
  poeCodeOf,
  poeErrorText,
  PoeDownload,
  PoePlanMemory,
  preferPoePlan,
  prepareAndApply,
  readPoeStatus,
  rollbackLanguage,
  SetupAcknowledgements,
  setup_storage_key,
  versionMismatchNotice,
  type PoeProgressContext,
  type PoeStatus,
} from "./poeLocalization";

// The Path of Exile localization as the front end drives it: the status
// model, the failure codes, the prepare-and-apply install with its
// remembered plans, the package download and its cancel, the progress
// filters and the plan preference, over the fake bridge.

const FOLDER = "/games/poe";
const call = <T>(cmd: string, args: Record<string, unknown>) => invoke<T>(cmd, args);

// The recorded status with both languages offered, the named values in
// place; the localization facts a test gives go over the recorded ones.
function status(over: Record<string, unknown> = {}): Record<string, unknown> {
  const recorded = recordedAnswer<Record<string, unknown>>("poe_get_localization_status", "bothOffered");
  const localization = { ...(recorded.localization as object), installedLanguage: { value: "none", source: "ledger", verifiedAt: "2026-01-01T00:00:00Z", state: "ok" } };
  return { ...recorded, ...over, localization: { ...localization, ...(over.localization as object | undefined) } };
}
const installed = (language: string, version = "3.25.1") => ({
  installedLanguage: { value: language, source: "x", verifiedAt: "2026-01-01T00:00:00Z", state: "ok" },
  patchVersion: { value: version, source: "x", verifiedAt: "2026-01-01T00:00:00Z", state: "ok" },
});
const read = (over: Record<string, unknown> = {}) => readPoeStatus(status(over)) as PoeStatus;

function plan(over: Record<string, unknown> = {}) {
  return { ...recordedAnswer<Record<string, unknown>>("poe_prepare_language_patch", "plan"), planId: "plan-1", language: "zh-CN", expiresAt: 2_000, targets: [{ path: "a", sha256: "ab".repeat(32), size: 678 }], skippedFiles: [], confirmationReasons: [], requiresIrreversibleConfirmation: false, ...over };
}

// The second game's summary a plan carries, as the back end writes it.
function secondGameSummary(): Record<string, unknown> {
  const { clientBuild, packageClientBuild, packageSourceIndexSha256, estimatedPeakMemoryBytes, languageSlotEnabled } = recordedAnswer<Record<string, unknown>>("poe_prepare_language_patch", "asksConfirmation");
  return { clientBuild, packageClientBuild, packageSourceIndexSha256, estimatedPeakMemoryBytes, languageSlotEnabled };
}

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(() => {
  vi.useRealTimers();
  removeFakeBridge();
});

describe("the status model", () => {
  it("reads each game's recorded answers: either language's confirmations, the second game's client fields", () => {
    const neither = { region: null, canRestore: null, estimatedPeakMemoryBytes: null, languageSlotEnabled: null, partialPatchVersion: null };
    const confirming = { tw: { available: true, reason: null, confirmationReasons: ["versionMismatch"] }, cn: { available: true, reason: null, confirmationReasons: ["languageSlotSkipped"] } };
    const rows: Array<[command: string, recorded: string, read: Partial<PoeStatus>]> = [
      ["poe_get_localization_status", "bothConfirming", { ...confirming, ...neither }],
      ["poe_apply_language_patch", "appliedConfirming", confirming],
      ["poe_download_language_package", "downloadedConfirming", confirming],
      // The first game's writer leaves the second game's client fields out.
      ["poe_get_localization_status", "bothOffered", neither],
      [
        "poe2_get_localization_status",
        "steamSlotOff",
        { region: "steam", canRestore: true, estimatedPeakMemoryBytes: 2_362_232_013, languageSlotEnabled: false, partialPatchVersion: "0.5.4" },
      ],
      ["poe2_get_localization_status", "epic", { region: "epic", canRestore: false, estimatedPeakMemoryBytes: null, languageSlotEnabled: null, partialPatchVersion: null }],
    ];
    for (const [command, recorded, read] of rows) {
      expect(readPoeStatus(recordedAnswer(command, recorded)), `${command} ${recorded}`).toMatchObject(read);
    }
  });

  it("reads the back end's status and leaves out what it does not hold", () => {
    const s = readPoeStatus(
      status({
        region: "steam",
        localization: installed("zh-CN"),
        skippedFiles: [{ path: "Data/Balance/Languages.dat" }, 7],
        compatibilityConfirmation: { reasons: ["versionMismatch"], packageSourceIndexSha256: "ab" },
        rollbackVersions: ["3.25.0", 3],
        estimatedPeakMemoryBytes: -1,
        canRestore: true,
      }),
    )!;
    expect(s.installedLanguage).toEqual({ state: "ok", value: "zh-CN" });
    expect(s.skippedFiles).toEqual(["Data/Balance/Languages.dat"]);
    expect(s.rollbackVersions).toEqual(["3.25.0"]);
    expect(s.estimatedPeakMemoryBytes).toBeNull();
    expect(s.compatibilityConfirmation).toEqual({ reasons: ["versionMismatch"] });
    expect(readPoeStatus("no")).toBeNull();
  });

  it("allows plans by the status", () => {
    const cn = { language: "zh-CN" as const, method: "zip" as const };
    const tw = { language: "zh-TW" as const, method: "zip" as const };
    const traditional = { language: "zh-TW" as const, method: "traditional" as const };
    const cases: Array<[string, "poe1" | "poe2", boolean, PoeStatus | null, typeof cn | typeof tw | typeof traditional, boolean]> = [
      ["available", "poe1", false, read(), cn, true],
      ["not downloaded", "poe1", false, read({ cn: { available: false, reason: "packageNotDownloaded" } }), cn, true],
      ["version mismatch", "poe1", false, read({ cn: { available: false, reason: "versionMismatch" } }), cn, true],
      ["mismatch as a confirmation", "poe2", false, read({ cn: { available: false, reason: "x", confirmationReasons: ["legacyPackageUnverifiedSources"] } }), cn, true],
      ["missing package", "poe1", false, read({ cn: { available: false, reason: "missingCompatiblePackage" } }), cn, false],
      ["ggpk mechanism", "poe1", false, read({ mechanism: "ggpk" }), cn, false],
      ["no status", "poe1", false, null, cn, false],
      ["traditional", "poe1", false, read(), tw, true],
      ["traditional unavailable", "poe1", false, read({ tw: { available: false, reason: "restoreRequired" } }), tw, false],
      ["second game never traditional", "poe2", false, read(), tw, false],
      ["legacy: traditional engine only", "poe1", true, null, traditional, true],
      ["legacy: no package", "poe1", true, read(), tw, false],
      ["legacy: no simplified", "poe1", true, read(), cn, false],
    ];
    for (const [name, game, legacy, s, p, want] of cases) expect(planAllowed(game, legacy, s, p), name).toBe(want);
  });

  it("tells when the package may be refreshed", () => {
    const cases: Array<[string, "poe1" | "poe2", PoeStatus | null, boolean]> = [
      ["poe1 bundles", "poe1", read(), true],
      ["poe1 without traditional", "poe1", read({ tw: { available: false, reason: "restoreRequired" } }), false],
      ["poe2 steam", "poe2", read({ region: "steam" }), true],
      ["poe2 epic", "poe2", read({ region: "epic" }), false],
      ["poe2 unrecognized", "poe2", read({ cn: { available: false, reason: "unrecognizedClient" } }), false],
      ["poe2 repair", "poe2", read({ officialRepairRequired: true }), false],
      ["ggpk", "poe2", read({ mechanism: "ggpk" }), false],
    ];
    for (const [name, game, s, want] of cases) expect(packageRefreshPossible(game, s), name).toBe(want);
  });

  it("gives the version-mismatch notice of installed and not installed Simplified Chinese", () => {
    const confirmed = read({ localization: installed("zh-CN"), compatibilityConfirmation: { reasons: ["versionMismatch"] }, skippedFiles: [{ path: "data/balance/LANGUAGES.DAT" }] });
    expect(versionMismatchNotice(confirmed, "zh-CN")).toEqual({ installed: true, skippedCount: 1, legacyPackageUnverifiedSources: false, languageSlotSkipped: true });
    const offered = read({ cn: { available: false, reason: "versionMismatch", confirmationReasons: ["legacyPackageUnverifiedSources"] } });
    expect(versionMismatchNotice(offered, "zh-CN")).toEqual({ installed: false, skippedCount: 0, legacyPackageUnverifiedSources: true, languageSlotSkipped: false });
    expect(versionMismatchNotice(offered, "zh-TW")).toBeNull();
    expect(versionMismatchNotice(read(), "zh-CN")).toBeNull();
    const partial = read({ languageSlotEnabled: false, partialPatchVersion: "0.2.1", compatibilityConfirmation: { reasons: [] } });
    expect(versionMismatchNotice(partial, "zh-CN")?.languageSlotSkipped).toBe(true);
  });

  it("knows the language a rollback installs", () => {
    expect(rollbackLanguage("poe1", read({ localization: installed("zh-TW") }))).toBe("zh-TW");
    expect(rollbackLanguage("poe1", read({ rollbackVersions: ["1"] }))).toBeNull();
    expect(rollbackLanguage("poe2", read({ rollbackVersions: ["1"] }))).toBe("zh-CN");
    expect(rollbackLanguage("poe2", read({ languageSlotEnabled: false, partialPatchVersion: "0.1" }))).toBe("zh-CN");
    expect(rollbackLanguage("poe2", read())).toBeNull();
  });

  it("tells the peak memory in decimal gigabytes", () => {
    expect(peakMemoryText(read({ estimatedPeakMemoryBytes: 1_960_000_000 }))).toBe("2.0 GB");
    expect(peakMemoryText(null)).toBe("2.4 GB");
  });

  it("describes packs by their address", () => {
    expect(describePoePack("poe1", "https://h/p.ZIP?sig=1")).toEqual({ method: "zip", download: true });
    expect(describePoePack("poe1", "https://h/p.exe")).toEqual({ method: "traditional", download: false });
    expect(describePoePack("poe1", undefined)).toEqual({ method: "traditional", download: false });
    expect(describePoePack("poe2", undefined)).toEqual({ method: "zip", download: false });
  });
});

describe("the restore mode", () => {
  it("explains on the official client when the install record or the chosen plan is a packaged one", () => {
    const record = (method: string | undefined) => ({ serverRegionId: 5, platformId: 1, languageId: 2, fontId: 3, version: "3.25.1", installPath: FOLDER, installedAt: 1, ...(method ? { method } : {}) });
    const plan = (downloadURL: string) => ({ packId: 10, pack: { id: 10, serverRegionId: 5, platformId: 1, languageId: 2, fontId: 3, downloadURL } }) as never;
    const cases: Array<[string, "poe1" | "poe2", string, ReturnType<typeof record> | null, string | null, "action" | "explain"]> = [
      ["official client, packaged record", "poe1", "ggpk", record("zip"), null, "explain"],
      ["official client, packaged plan", "poe1", "ggpk", record("traditional"), "https://dl.example/tw.zip", "explain"],
      ["official client, engine record and plan", "poe1", "ggpk", record("traditional"), "https://dl.example/tw-engine", "action"],
      ["official client, nothing packaged", "poe1", "ggpk", null, null, "action"],
      ["bundle client, packaged record", "poe1", "bundles2", record("zip"), "https://dl.example/tw.zip", "action"],
      ["second game", "poe2", "ggpk", record("zip"), "https://dl.example/cn.zip", "action"],
    ];
    for (const [label, game, mechanism, installedRecord, address, mode] of cases) {
      const adapter = poeAdapter(game);
      const folderStatus = readPoeStatus(status({ mechanism }));
      expect(adapter.restoreModeFor!(FOLDER, installedRecord, address === null ? null : plan(address), folderStatus), label).toBe(mode);
    }
  });
});

describe("version facts and the version card", () => {
  const stale = (value: string, version = "3.25.0") => ({
    installedLanguage: { value, state: "stale" },
    patchVersion: { value: version, state: "ok" },
  });
  const partial = { mechanism: "bundles2", languageSlotEnabled: false, partialPatchVersion: "0.3.1" };
  // [what, game, status, selected, latest, facts, badges, installed cell, stale note]
  const cases: Array<[string, "poe1" | "poe2", Record<string, unknown>, "zh-CN" | "zh-TW" | null, string | null, [boolean, boolean, boolean], string[], unknown, boolean]> = [
    ["current Simplified", "poe1", { localization: installed("zh-CN", "3.25.1") }, "zh-CN", "3.25.1", [true, false, false], ["status.success.install.title"], { version: "3.25.1", language: "zh-CN" }, false],
    ["an update", "poe1", { localization: installed("zh-CN", "3.25.0") }, null, "3.25.1", [false, true, false], ["status.success.install.title", "version.badge.update"], { version: "3.25.0", language: "zh-CN" }, false],
    ["Traditional has no versions to compare", "poe1", { localization: installed("zh-TW", "3.25.0") }, "zh-TW", "3.25.1", [false, false, false], ["status.success.install.title"], { version: "3.25.0", language: "zh-TW" }, false],
    ["Simplified weighed only for its plan", "poe1", { localization: installed("zh-CN", "3.25.0") }, "zh-TW", "3.25.1", [false, false, false], ["status.success.install.title"], { version: "3.25.0", language: "zh-CN" }, false],
    ["a stale install", "poe1", { localization: stale("zh-CN", "3.25.1") }, "zh-CN", "3.25.1", [false, false, true], ["version.badge.needsReinstall"], { version: "3.25.1", language: "zh-CN" }, true],
    ["a stale install with an update", "poe1", { localization: stale("zh-CN", "3.25.0") }, "zh-CN", "3.25.1", [false, true, true], ["version.badge.update"], { version: "3.25.0", language: "zh-CN" }, true],
    ["an unknown language", "poe1", { localization: { installedLanguage: { value: "zh-CN", state: "unknown" }, patchVersion: { value: "3.25.1", state: "ok" } } }, "zh-CN", "3.25.1", [false, false, false], [], "dash", false],
    ["nothing installed", "poe1", {}, "zh-CN", "3.25.1", [false, false, false], ["version.badge.notInstalled"], "none", false],
    ["no latest version", "poe1", { localization: installed("zh-CN", "3.25.1") }, "zh-CN", null, [false, false, false], ["status.success.install.title"], { version: "3.25.1", language: "zh-CN" }, false],
    ["a partial second-game install", "poe2", partial, "zh-CN", "0.3.1", [true, false, false], ["status.success.install.title"], { version: "0.3.1", language: "zh-CN" }, false],
    ["a partial install behind", "poe2", partial, null, "0.3.2", [false, true, false], ["status.success.install.title", "version.badge.update"], { version: "0.3.1", language: "zh-CN" }, false],
  ];
  it.each(cases)("%s", (_what, game, over, selected, latest, [isCurrent, hasUpdate, needsReinstall], badges, cell, staleNote) => {
    const s = read(over);
    const facts = poeVersionFacts(game, s, selected, latest);
    expect([facts.isCurrent, facts.hasUpdate, facts.needsReinstall]).toEqual([isCurrent, hasUpdate, needsReinstall]);
    const card = poeVersionCard(s, facts);
    expect([card.badges, card.installed, card.stale]).toEqual([badges, cell, staleNote]);
  });

  it("counts changed files of a recorded install as needing a reinstall, except with an update or a task running", () => {
    const s = read({ localization: installed("zh-CN", "3.25.1") });
    expect(poeVersionFacts("poe1", s, "zh-CN", "3.25.1", { hasRecord: true, drift: 2, running: false }).needsReinstall).toBe(true);
    expect(poeVersionFacts("poe1", s, "zh-CN", "3.25.1", { hasRecord: true, drift: 2, running: true }).needsReinstall).toBe(false);
    expect(poeVersionFacts("poe1", s, "zh-CN", "3.26.0", { hasRecord: true, drift: 2, running: false }).needsReinstall).toBe(false);
    expect(poeVersionFacts("poe1", s, "zh-CN", "3.25.1", { hasRecord: false, drift: 2, running: false }).needsReinstall).toBe(false);
  });

  it("tells a folder without localization and when the card offers the recovering restore", () => {
    expect([statusShowsNone(read()), statusShowsNone(read({ localization: installed("zh-TW") })), statusShowsNone(null)]).toEqual([true, false, false]);
    expect(statusShowsNone(read({ mechanism: "bundles2", languageSlotEnabled: false, partialPatchVersion: "0.3.1" }))).toBe(false);
    const failed = (raw: string) => classifyPoeError(classifyFailure(raw, "installing"));
    expect(recoveryOffered("poe1", failed("汉化写入校验失败: x"), false)).toBe(true);
    expect(recoveryOffered("poe1", failed("旧汉化需要先还原: x"), false)).toBe(true);
    expect(recoveryOffered("poe2", failed("汉化写入校验失败: x"), false)).toBe(false);
    expect(recoveryOffered("poe2", failed("汉化写入校验失败: x"), true)).toBe(true);
    expect(recoveryOffered("poe1", failed("汉化包与当前版本不兼容: x"), true)).toBe(false);
    expect(recoveryOffered("poe1", null, true)).toBe(false);
  });
});

describe("failure codes", () => {
  it("maps every prefix to its code, class and card text", () => {
    const cases: Array<[string, string, boolean, boolean, string[]]> = [
      ["汉化计划已过期: plan", "planExpired", true, false, ["poe.error.planExpired"]],
      ["语言表结构不支持: x", "unsupportedLayout", false, false, ["poe.error.incompatible"]],
      ["汉化包与当前版本不兼容: x", "incompatiblePackage", false, false, ["poe.error.incompatible"]],
      ["新版简中包未到: x", "cnUnavailable", false, false, ["poe.cn.pending.body", "poe.cn.pending.tw"]],
      ["游戏压缩格式不支持: x", "unsupportedFormat", false, false, ["poe.error.incompatible"]],
      ["汉化写入校验失败: x", "writeVerification", false, true, ["poe.error.writeVerification"]],
      ["汉化操作进行中: x", "operationBusy", false, false, ["blocker.busyElsewhere"]],
      ["官方客户端安装需要确认: x", "confirmationRequired", false, false, ["poe.unsupported.body"]],
      ["本次汉化安装需要确认: x", "installConfirmationRequired", false, false, ["err.unknown"]],
      ["旧汉化需要先还原: x", "restoreRequired", false, false, ["poe.error.restoreRequired"]],
      ["没有兼容的上一版汉化: x", "noPreviousVersion", false, false, ["poe.error.noPreviousVersion"]],
      ["可用内存不足: x", "insufficientMemory", true, false, ["poe2.error.insufficientMemory"]],
    ];
    for (const [raw, code, retryable, touched, keys] of cases) {
      const classed = classifyPoeError(classifyFailure(raw, "preparing"));
      expect([classed.poeCode, classed.retryable, classed.gameFilesTouched], raw).toEqual([code, retryable, touched]);
      expect(poeErrorText("poe1", classed)?.keys, raw).toEqual(keys);
    }
    expect(poeCodeOf("下载失败")).toBeNull();
    // A plan that expired while writing touched files: no retry.
    expect(classifyPoeError(classifyFailure("汉化计划已过期: x", "installing")).retryable).toBe(false);
    expect(classifyPoeError(classifyFailure("本次汉化安装需要确认: x", "installing")).code).toBe("unknown");
  });

  it("gives the second game's texts", () => {
    const text = (raw: string) => poeErrorText("poe2", classifyPoeError(classifyFailure(raw, null)))?.keys;
    expect(text("官方客户端安装需要确认: epicReadOnly")).toEqual(["poe2.readonly.epic"]);
    expect(text("官方客户端安装需要确认: unrecognizedClient")).toEqual(["poe2.readonly.unrecognized"]);
    expect(text("官方客户端安装需要确认: ggpk")).toEqual(["poe2.readonly.official"]);
    expect(text("汉化操作进行中: Steam is updating")).toEqual(["poe2.error.steamBusy"]);
    expect(text("旧汉化需要先还原: steamVerifyRequired")).toEqual(["poe2.error.steamVerifyRequired"]);
    expect(text("新版简中包未到: x")).toEqual(["poe.cn.pending.body"]);
    expect(poeErrorText("poe2", classifyPoeError(classifyFailure("汉化操作进行中: x", null)))).toEqual({ keys: ["blocker.busyElsewhere"], params: { game: "流放之路 2" } });
  });
});

describe("prepare and apply", () => {
  const request = (over: Partial<Parameters<typeof prepareAndApply>[2]> = {}) => ({ game: "poe1" as const, folder: FOLDER, language: "zh-CN" as const, region: 2, token: null, previousVersion: null, ...over });

  it("applies a plan that needs no confirmation at once", async () => {
    bridge.handlers.set("poe_prepare_language_patch", () => plan());
    bridge.handlers.set("poe_apply_language_patch", () => status({ localization: installed("zh-CN") }));
    const answer = await prepareAndApply(call, new PoePlanMemory(), request(), () => 1_000);
    expect(answer.status).toBe("installed");
    expect(answer.poeStatus?.patchVersion.value).toBe("3.25.1");
    expect(bridge.callsOf("poe_apply_language_patch")).toEqual([{ installPath: FOLDER, planId: "plan-1" }]);
    expect(bridge.callsOf("poe_prepare_language_patch")).toEqual([{ installPath: FOLDER, language: "zh-CN", serverRegionId: 2 }]);
  });

  it("offers a confirmation for each reason, and refuses an irreversible plan without one", async () => {
    const cases: Array<[string, Record<string, unknown>, string | null, boolean, boolean]> = [
      ["mismatch", { confirmationReasons: ["versionMismatch"], skippedFiles: [{ path: "a", reason: "sourceChanged" }, { path: "b", reason: "sourceChanged" }] }, "skipMismatched", false, false],
      ["unverified sources", { confirmationReasons: ["legacyPackageUnverifiedSources"] }, "wholePackage", true, false],
      ["slot skipped", { confirmationReasons: ["languageSlotSkipped"] }, "skipMismatched", false, true],
      ["slot off", { ...secondGameSummary(), languageSlotEnabled: false }, "skipMismatched", false, true],
    ];
    for (const [name, over, mode, legacy, slot] of cases) {
      bridge.handlers.set("poe_prepare_language_patch", () => plan({ requiresIrreversibleConfirmation: true, ...over }));
      const memory = new PoePlanMemory();
      const answer = await prepareAndApply(call, memory, request(), () => 1_000);
      expect([answer.status, answer.confirmationMode, answer.legacyPackageUnverifiedSources, answer.languageSlotSkipped, answer.confirmationToken, answer.writtenCount], name).toEqual([
        "needsConfirmation",
        mode,
        legacy,
        slot,
        "plan-1",
        0,
      ]);
      expect(memory.size(), name).toBe(1);
    }
    expect(bridge.callsOf("poe_apply_language_patch")).toEqual([]);
    bridge.handlers.set("poe_prepare_language_patch", () => plan({ requiresIrreversibleConfirmation: true }));
    await expect(prepareAndApply(call, new PoePlanMemory(), request(), () => 1_000)).rejects.toThrow("本次汉化安装需要确认: unknown confirmation reason");
  });

  it("confirms the remembered plan, prepares again when it expired or does not match", async () => {
    let n = 0;
    bridge.handlers.set("poe_prepare_language_patch", () => plan({ planId: `plan-${++n}`, confirmationReasons: ["versionMismatch"], skippedFiles: [{ path: "x", reason: "sourceChanged" }] }));
    const memory = new PoePlanMemory();
    const offered = await prepareAndApply(call, memory, request(), () => 1_000);
    bridge.handlers.set("poe_apply_language_patch", () => status({ localization: installed("zh-CN"), skippedFiles: [{ path: "x", reason: "sourceChanged" }] }));
    const done = await prepareAndApply(call, memory, request({ token: offered.confirmationToken! }), () => 1_000);
    expect([done.status, done.reason, done.skippedCount, done.mismatchCount]).toEqual(["installed", "versionMismatch", 1, 1]);
    expect(bridge.callsOf("poe_apply_language_patch")).toEqual([{ installPath: FOLDER, planId: "plan-1", confirmIrreversible: true }]);

    // Another region than the plan's: prepared again and asked again.
    const second = await prepareAndApply(call, memory, request(), () => 1_000);
    const again = await prepareAndApply(call, memory, request({ token: second.confirmationToken!, region: 5 }), () => 1_000);
    expect([again.status, again.confirmationToken]).toEqual(["needsConfirmation", "plan-3"]);

    // The plan expired in the back end meanwhile.
    bridge.handlers.set("poe_apply_language_patch", () => {
      throw "汉化计划已过期: plan-3";
    });
    const expired = await prepareAndApply(call, memory, request({ token: "plan-3", region: 5 }), () => 1_000);
    expect([expired.status, expired.confirmationToken]).toEqual(["needsConfirmation", "plan-4"]);
    // Any other failure goes up.
    bridge.handlers.set("poe_apply_language_patch", () => {
      throw "汉化写入校验失败: index";
    });
    await expect(prepareAndApply(call, memory, request({ token: "plan-4", region: 5 }), () => 1_000)).rejects.toBe("汉化写入校验失败: index");
  });

  it("keeps one plan per folder and drops expired ones", () => {
    const memory = new PoePlanMemory();
    const p = (id: string, folder: string, expiresAt: number) => ({ planId: id, folderKey: folder, language: "zh-CN" as const, region: 1, previousVersion: null, expiresAt, skippedFiles: [], confirmationReasons: [], languageSlotEnabled: null, targets: 1, requiresIrreversibleConfirmation: false });
    memory.remember(p("a", "/x", 50), 10);
    memory.remember(p("b", "/x", 60), 10);
    expect(memory.take("a")).toBeNull();
    memory.remember(p("c", "/y", 20), 10);
    memory.remember(p("d", "/z", 99), 20);
    expect([memory.take("c"), memory.take("b")?.planId, memory.size()]).toEqual([null, "b", 1]);
  });

  it("asks the second game's own commands, with its region", async () => {
    bridge.handlers.set("poe2_get_localization_status", answerRecorded("poe2_get_localization_status", "steam"));
    bridge.handlers.set("poe2_prepare_language_patch", answerRecorded("poe2_prepare_language_patch", "plan"));
    bridge.handlers.set("poe2_apply_language_patch", answerRecorded("poe2_apply_language_patch", "appliedSlotOff"));
    expect(await poeAdapter("poe2").readStatus!(call, FOLDER, 31, "0.5.5")).not.toBeNull();
    const memory = new PoePlanMemory();
    const offered = await prepareAndApply(call, memory, request({ game: "poe2", region: 31 }), () => 1_000);
    expect([offered.status, offered.languageSlotSkipped]).toEqual(["needsConfirmation", true]);
    const done = await prepareAndApply(call, memory, request({ game: "poe2", region: 31, token: offered.confirmationToken! }), () => 1_000);
    expect(done.status).toBe("installed");
    const planId = recordedAnswer<{ planId: string }>("poe2_prepare_language_patch", "plan").planId;
    expect(bridge.calls.filter((c) => c.cmd.startsWith("poe2_"))).toEqual([
      { cmd: "poe2_get_localization_status", args: { installPath: FOLDER, serverRegionId: 31, latestVersion: "0.5.5" } },
      { cmd: "poe2_prepare_language_patch", args: { installPath: FOLDER, language: "zh-CN", serverRegionId: 31 } },
      { cmd: "poe2_apply_language_patch", args: { installPath: FOLDER, planId, confirmIrreversible: true } },
    ]);
  });

  it("needs a region for the second game", async () => {
    await expect(prepareAndApply(call, new PoePlanMemory(), request({ game: "poe2", region: null }), () => 1)).rejects.toThrow("新版简中包未到: server region required");
  });
});

describe("the package download and its cancel", () => {
  it("cancels only while a download is in flight, once", async () => {
    let finish!: (v: unknown) => void;
    bridge.handlers.set("poe_download_language_package", () => new Promise((resolve, reject) => (finish = (v) => (v === "cancel" ? reject("poe_cn_download_cancelled") : resolve(v)))));
    bridge.handlers.set("poe_cancel_language_download", () => {
      finish("cancel");
      return true;
    });
    const d = new PoeDownload("poe1", () => undefined);
    expect(await d.requestCancel(call)).toBe(false);
    const run = d.run(call, FOLDER, 2, "op-1");
    await settle();
    expect(await d.requestCancel(call)).toBe(true);
    expect(await d.requestCancel(call)).toBe(false);
    await expect(run).rejects.toBe("poe_cn_download_cancelled");
    expect(bridge.callsOf("poe_cancel_language_download")).toEqual([{ installPath: FOLDER, operationId: "op-1" }]);
    expect(bridge.callsOf("poe_download_language_package")).toEqual([{ installPath: FOLDER, serverRegionId: 2, operationId: "op-1" }]);
  });

  it("writes a failed cancel to the log and closes", async () => {
    bridge.handlers.set("poe2_download_language_package", () => new Promise(() => undefined));
    bridge.handlers.set("poe2_cancel_language_download", () => {
      throw "boom";
    });
    const logged: string[] = [];
    const d = new PoeDownload("poe2", (m) => logged.push(m));
    void d.run(call, FOLDER, 3, "op-2");
    await settle();
    expect(await d.requestCancel(call)).toBe(false);
    expect([logged, d.cancel]).toEqual([["POE download cancellation failed"], "closed"]);
  });
});

describe("progress filters", () => {
  const ctx = (over: Partial<PoeProgressContext> = {}): PoeProgressContext => ({ game: "poe1", folder: FOLDER, task: "install", region: 2, operationId: "op", rollback: false, legacy: false, downloading: true, ...over });
  const dl = (over: Record<string, unknown> = {}) => ({ ...recordedPayload<Record<string, unknown>>("poe://localization-download-progress", "downloading"), installPath: FOLDER, serverRegionId: 2, operationId: "op", bytesDownloaded: 10, totalBytes: 100, cached: false, ...over });
  const loc = (over: Record<string, unknown> = {}) => ({ ...recordedPayload<Record<string, unknown>>("poe://localization-progress", "apply:writingBundle"), installPath: FOLDER, operation: "apply", phase: "writingBundle", completed: 1, total: 4, ...over });

  it("names a folder by one status key, with or without the extended-length prefixes", () => {
    const cases: Array<[string, string]> = [
      ["C:/Games/PoE/", "c:\\games\\poe"],
      ["\\\\?\\C:\\Games\\PoE", "c:\\games\\poe"],
      ["\\\\?\\UNC\\server\\share\\PoE\\", "\\\\server\\share\\poe"],
      ["\\\\server\\share\\PoE", "\\\\server\\share\\poe"],
      ["/games/poe", "\\games\\poe"],
    ];
    for (const [path, key] of cases) expect([path, poeStatusKey(path)]).toEqual([path, key]);
  });

  it("counts download progress only for this operation, region and folder", () => {
    const event = "poe://localization-download-progress";
    const cases: Array<[string, PoeProgressContext, unknown, unknown]> = [
      ["counts", ctx(), dl(), { stage: "downloading", percent: null, fromCache: false, bytes: { done: 10, total: 100 } }],
      ["unknown total", ctx(), dl({ totalBytes: 0, cached: true }), { stage: "downloading", percent: null, fromCache: true, bytes: { done: 10, total: null } }],
      ["other operation", ctx(), dl({ operationId: "x" }), null],
      ["other region", ctx(), dl({ serverRegionId: 5 }), null],
      ["other folder", ctx(), dl({ installPath: "/else" }), null],
      ["no download in flight", ctx({ downloading: false }), dl(), null],
      ["negative bytes", ctx(), dl({ bytesDownloaded: -1 }), null],
      ["fractional bytes", ctx(), dl({ bytesDownloaded: 1.5 }), null],
      ["restore task", ctx({ task: "restore" }), dl(), null],
      ["legacy client", ctx({ legacy: true }), dl(), null],
    ];
    for (const [name, c, raw, want] of cases) expect(mapPoeProgress(c, event, raw), name).toEqual(want);
  });

  it("maps prepare and apply phases and filters operations", () => {
    const event = "poe://localization-progress";
    const cases: Array<[string, PoeProgressContext, unknown, unknown]> = [
      ["writing", ctx(), loc(), { stage: "installing", percent: null, fromCache: false, units: { done: 1, total: 4 } }],
      ["current over completed", ctx(), loc({ phase: "writingIndex", current: 3 }), { stage: "installing", percent: null, fromCache: false, units: { done: 3, total: 4 } }],
      ["insane units", ctx(), loc({ completed: 5 }), { stage: "installing", percent: null, fromCache: false }],
      ["prepare", ctx(), loc({ operation: "prepare", phase: "staging" }), { stage: "preparing", percent: null, fromCache: false, units: { done: 1, total: 4 } }],
      ["verifying", ctx(), loc({ phase: "verifying" }), { stage: "verifying", percent: null, fromCache: false, units: { done: 1, total: 4 } }],
      ["complete has no units", ctx(), loc({ phase: "complete" }), { stage: "complete", percent: null, fromCache: false }],
      ["reset during install", ctx(), loc({ operation: "reset" }), null],
      ["rollback during install", ctx(), loc({ operation: "rollback" }), null],
      ["rollback during rollback", ctx({ rollback: true }), loc({ operation: "rollback" }), { stage: "installing", percent: null, fromCache: false, units: { done: 1, total: 4 } }],
      ["poe1 restore takes the legacy event", ctx({ task: "restore" }), loc({ operation: "reset" }), null],
      ["poe2 restore", ctx({ game: "poe2", task: "restore" }), loc({ operation: "reset", phase: "restoring" }), { stage: "restoring", percent: null, fromCache: false }],
      ["poe2 restore ignores an apply", ctx({ game: "poe2", task: "restore" }), loc(), null],
    ];
    for (const [name, c, raw, want] of cases) expect(mapPoeProgress(c, c.game === "poe2" ? "poe2://localization-progress" : event, raw), name).toEqual(want);
    expect(mapPoeProgress(ctx({ game: "poe2", task: "restore" }), "poe2://localization-progress", loc({ operation: "reset", phase: "x" }))?.stage).toBe("restoring");
    expect(mapPoeProgress(ctx({ task: "restore" }), "poe://progress", { stage: "restoring", percentage: 40 })).toEqual({ stage: "restoring", percent: null, fromCache: false });
    expect(mapPoeProgress(ctx(), "poe://progress", { stage: "installing" })).toBeNull();
  });
});

describe("plan preference and the setup guide", () => {
  const plans = [
    { packId: 1, facts: { language: "zh-CN" as const, method: "zip" as const } },
    { packId: 2, facts: { language: "zh-TW" as const, method: "zip" as const } },
  ];
  it("keeps the player's pack, else the installed language, else Simplified, else Traditional", () => {
    expect(preferPoePlan("poe1", false, read(), plans, 2, true)).toBe(2);
    expect(preferPoePlan("poe1", false, read({ tw: { available: false, reason: null } }), plans, 2, true)).toBe(1);
    expect(preferPoePlan("poe1", false, read({ localization: installed("zh-TW") }), plans, 1, false)).toBe(2);
    expect(preferPoePlan("poe1", false, read({ cn: { available: false, reason: "missingCompatiblePackage" } }), plans, null, false)).toBe(2);
    expect(preferPoePlan("poe1", false, read({ mechanism: "ggpk" }), plans, 1, false)).toBe(1);
  });

  it("remembers acknowledgements across runs and opens once per result", () => {
    const storage = new MapStorage();
    const first = new SetupAcknowledgements(storage);
    expect(first.openFor(FOLDER, "zh-CN", 10)).toBe(true);
    expect(first.openFor(FOLDER + "/", "zh-CN", 10)).toBe(false);
    expect(first.openFor(FOLDER, "zh-CN", 11)).toBe(true);
    first.acknowledge(FOLDER, "zh-CN");
    const second = new SetupAcknowledgements(storage);
    expect([second.isAcknowledged(FOLDER, "zh-CN"), second.isAcknowledged(FOLDER, "zh-TW"), second.openFor(FOLDER, "zh-CN", 10)]).toEqual([true, false, true]);
    storage.setItem(setup_storage_key, "{bad");
    expect(new SetupAcknowledgements(storage).isAcknowledged(FOLDER, "zh-CN")).toBe(false);
  });
});

describe("the flow with the Path of Exile adapters", () => {
  const CATALOG: Record<string, unknown> = {
    "games/poe1/servers/regions": [
      { id: 2, name: "官服", key: "official" },
      { id: 5, name: "Steam", key: "steam" },
    ],
    "games/poe1/localization/platforms": [{ id: 1, name: "Steam" }],
    "games/poe1/localization/languages": [
      { id: 1, name: "简体中文" },
      { id: 2, name: "繁體中文" },
    ],
    "games/poe1/localization/fonts": [{ id: 3, name: "黑体" }],
    "games/poe1/localization/languagePacks/versions/latest?serverRegionId=5": { version: "3.25.1", releaseAt: 100 },
    "games/poe1/localization/languagePacks?serverRegionId=5": [
      { id: 9, serverRegionId: 5, platformId: 1, languageId: 1, fontId: 3, downloadURL: "https://dl.example/cn.zip" },
      { id: 10, serverRegionId: 5, platformId: 1, languageId: 2, fontId: 3, downloadURL: "https://dl.example/tw.zip" },
      { id: 11, serverRegionId: 5, platformId: 1, languageId: 2, fontId: 3, downloadURL: "https://dl.example/tw-engine" },
    ],
  };
  let events: Array<[string, (payload: unknown) => void]>;
  let current: Record<string, unknown>;

  async function ready(): Promise<LocalizationController> {
    const c = createLocalization(poeAdapter("poe1", () => 1_000), {
      get: tableGet(CATALOG),
      invoke: (cmd, args) => invoke(cmd, args),
      signedIn: () => true,
      acquireLock: () => () => {},
      subscribe: (event, handler) => {
        events.push([heardEvent(event), handler]);
        return () => {
          events = events.filter(([, h]) => h !== handler);
        };
      },
      locale: "zh-CN",
    });
    await c.init();
    await c.selectRegion(5);
    await c.setTarget(FOLDER, 5);
    return c;
  }
  const emit = (name: string, payload: unknown) => {
    for (const [event, handler] of events) if (event === name) handler(payload);
  };

  beforeEach(() => {
    events = [];
    current = status();
    bridge.handlers.set("poe_validate_game_path", answerRecorded("poe_validate_game_path", "client"));
    bridge.handlers.set("poe_detect_client_type", answerRecorded("poe_detect_client_type", "bundles2"));
    bridge.handlers.set("poe_get_localization_status", () => current);
  });

  it("downloads first, offers the mismatch, confirms it and records the status's version", async () => {
    const c = await ready();
    expect(c.store.getState().poeStatusState).toBe("ready");
    let finishDownload!: () => void;
    bridge.handlers.set("poe_download_language_package", () => new Promise((resolve) => (finishDownload = () => resolve(recordedAnswer("poe_download_language_package", "downloaded")))));
    bridge.handlers.set("poe_prepare_language_patch", () => plan({ confirmationReasons: ["versionMismatch"], skippedFiles: [{ path: "x", reason: "sourceChanged" }], requiresIrreversibleConfirmation: true }));
    const run = c.install(FOLDER, 5);
    await settle();
    const operationId = (bridge.callsOf("poe_download_language_package")[0] as { operationId: string }).operationId;
    // The download goes by the task's own operation id, and shows as downloading before its first event.
    expect(c.store.getState().task.operationId).toBe(operationId);
    expect(c.store.getState().task.progress).toEqual({ stage: "downloading", percent: null, fromCache: false });
    emit("poe://localization-download-progress", { installPath: FOLDER, serverRegionId: 5, operationId, bytesDownloaded: 5, totalBytes: 10, cached: false });
    emit("poe://localization-download-progress", { installPath: FOLDER, serverRegionId: 5, operationId: "other", bytesDownloaded: 9, totalBytes: 10, cached: false });
    expect(c.store.getState().task.progress).toEqual({ stage: "downloading", percent: null, fromCache: false, bytes: { done: 5, total: 10 } });
    finishDownload();
    await run;
    const offer = c.store.getState().installConfirmation!;
    expect([offer.mismatchCount, offer.confirmationMode, c.store.getState().task.status]).toEqual([1, "skipMismatched", "idle"]);

    bridge.handlers.set("poe_apply_language_patch", () => status({ localization: installed("zh-CN", "3.25.0") }));
    await c.confirmInstall(offer.id);
    expect(c.store.getState().task.status).toBe("success");
    expect(bridge.callsOf("poe_apply_language_patch")).toEqual([{ installPath: FOLDER, planId: "plan-1", confirmIrreversible: true }]);
    expect(bridge.callsOf("save_localization_record")[0]).toMatchObject({ gameKey: "poe1", version: "3.25.0", method: "zip", serverRegionId: 5 });
    // A confirmed run downloads nothing again.
    expect(bridge.callsOf("poe_download_language_package")).toHaveLength(1);
  });

  it("gives every install task a new operation id, and none to the legacy client's", async () => {
    const c = await ready();
    const seen: string[] = [];
    bridge.handlers.set("poe_download_language_package", (args) => {
      seen.push((args as { operationId: string }).operationId);
      seen.push(c.store.getState().task.operationId ?? "none");
      throw "下载失败，HTTP状态码: 503 Service Unavailable";
    });
    await c.install(FOLDER, 5);
    // The failure names the stage it stopped at: the download.
    expect(c.store.getState().task.classed?.stage).toBe("downloading");
    await c.install(FOLDER, 5);
    expect(seen).toHaveLength(4);
    expect([seen[0] === seen[1], seen[2] === seen[3], seen[0] === seen[2]]).toEqual([true, true, false]);

    bridge.handlers.set("poe_detect_client_type", answerRecorded("poe_detect_client_type", "ggpk"));
    current = status({ mechanism: "ggpk" });
    await c.setTarget(FOLDER + "/legacy", 5);
    c.selectPlan(11);
    let during: string | undefined = "unread";
    bridge.handlers.set("poe_execute_chinese3", () => {
      during = c.store.getState().task.operationId;
      return recordedAnswer("poe_execute_chinese3", "applied");
    });
    await c.install(FOLDER + "/legacy", 5);
    expect(during).toBeUndefined();
  });

  it("joins a status read of the same folder, region and version, and reads again when the version changed meanwhile", async () => {
    const c = await ready();
    const held: Array<{ args: Record<string, unknown>; answer: () => void }> = [];
    bridge.handlers.set("poe_get_localization_status", (args) => new Promise((resolve) => held.push({ args: args as Record<string, unknown>, answer: () => resolve(current) })));
    const first = c.readStatus();
    const second = c.readStatus();
    await settle();
    expect(held).toHaveLength(1);
    held[0]!.answer();
    expect(await first).toEqual(await second);
    expect(c.store.getState().poeStatusState).toBe("ready");

    // The region's version moves while the folder is read: that answer is
    // not shown, the folder is read again for the new version.
    const third = c.readStatus();
    await settle();
    c.store.setState((s) => ({ latest: { ...s.latest, 5: { ...s.latest[5]!, version: "3.25.2" } } }));
    current = status({ localization: installed("zh-CN", "3.25.2") });
    held[1]!.answer();
    await settle();
    expect(held.map((h) => h.args.latestVersion)).toEqual(["3.25.1", "3.25.1", "3.25.2"]);
    held[2]!.answer();
    await third;
    expect(c.store.getState().poeStatus?.patchVersion.value).toBe("3.25.2");
  });

  it("asks for the folder's changed files under its own game key", async () => {
    bridge.handlers.set("install_drift", answerRecorded("install_drift", "drifted", () => 3));
    const c = await ready();
    expect(bridge.callsOf("install_drift").at(-1)).toEqual({ gameKey: "poe1", installPath: FOLDER });
    expect(c.store.getState().drift).toBe(3);
  });

  it("ends quietly when the player cancels the download", async () => {
    const c = await ready();
    let refuse!: (e: unknown) => void;
    bridge.handlers.set("poe_download_language_package", () => new Promise((_, reject) => (refuse = reject)));
    bridge.handlers.set("poe_cancel_language_download", () => {
      refuse("poe_cn_download_cancelled");
      return true;
    });
    const run = c.install(FOLDER, 5);
    await settle();
    emit("poe://localization-download-progress", { installPath: FOLDER, serverRegionId: 5, operationId: (bridge.callsOf("poe_download_language_package")[0] as { operationId: string }).operationId, bytesDownloaded: 1, totalBytes: 10 });
    expect(await c.cancelDownload()).toBe(true);
    await run;
    expect([c.store.getState().task.status, bridge.callsOf("poe_prepare_language_patch")]).toEqual(["idle", []]);
  });

  it("classes a failure by its Path of Exile code, and rolls back with the installed language", async () => {
    current = status({ localization: installed("zh-TW", "3.25.1"), rollbackVersions: ["3.24.9"] });
    const c = await ready();
    c.selectPlan(10);
    bridge.handlers.set("poe_prepare_language_patch", () => {
      throw "汉化包与当前版本不兼容: bad package";
    });
    await c.install(FOLDER, 5);
    const classed = c.store.getState().task.classed as ReturnType<typeof classifyPoeError>;
    expect([classed.poeCode, classed.retryable]).toEqual(["incompatiblePackage", false]);
    // Traditional Chinese downloads nothing.
    expect(bridge.callsOf("poe_download_language_package")).toEqual([]);

    bridge.handlers.set("poe_prepare_language_patch", () => plan({ planId: "rb", language: "zh-TW" }));
    bridge.handlers.set("poe_apply_language_patch", () => status({ localization: installed("zh-TW", "3.24.9") }));
    c.store.setState({ task: { status: "idle", error: null } });
    await c.rollback("3.24.9");
    expect(c.store.getState().task.status).toBe("success");
    expect(bridge.callsOf("poe_prepare_language_patch").at(-1)).toEqual({ installPath: FOLDER, language: "zh-TW", serverRegionId: 5, previousVersion: "3.24.9" });
    expect(bridge.callsOf("save_localization_record").at(-1)).toMatchObject({ version: "3.24.9", releaseAt: 0 });
    // A version the status does not list is not rolled back to.
    await c.rollback("1.0.0");
    expect(bridge.callsOf("poe_prepare_language_patch").filter((a) => (a as { previousVersion?: string }).previousVersion === "1.0.0")).toEqual([]);
  });

  it("refreshes the package without installing it, and only for its regions", async () => {
    current = status({ cn: { available: false, reason: "packageNotDownloaded" } });
    const c = await ready();
    bridge.handlers.set("poe_download_language_package", () => {
      current = status();
      return current;
    });
    expect(await c.refreshPackage(9)).toBe(false);
    const s = c.store.getState();
    expect([s.task.status, s.poeStatus?.cn.available, bridge.callsOf("poe_prepare_language_patch"), bridge.callsOf("save_localization_record")]).toEqual(["idle", true, [], []]);
    expect(bridge.callsOf("poe_download_language_package")).toHaveLength(1);
    // A Traditional plan has no package to refresh.
    await c.refreshPackage(10);
    expect(bridge.callsOf("poe_download_language_package")).toHaveLength(1);
  });

  it("installs Traditional Chinese on the legacy client with the one-step engine", async () => {
    bridge.handlers.set("poe_detect_client_type", answerRecorded("poe_detect_client_type", "ggpk"));
    const c = await ready();
    c.selectPlan(9);
    await c.install(FOLDER, 5);
    expect(c.store.getState().task.error).toBe("官方客户端暂不支持简中汉化");
    c.selectPlan(10);
    // A ".zip" plan is not the traditional engine's either.
    await c.install(FOLDER, 5);
    expect(bridge.callsOf("poe_execute_chinese3")).toEqual([]);
    c.selectPlan(11);
    await c.install(FOLDER, 5);
    expect([c.store.getState().task.status, bridge.callsOf("poe_execute_chinese3"), bridge.callsOf("poe_prepare_language_patch")]).toEqual(["success", [{ installPath: FOLDER }], []]);
    expect(bridge.callsOf("save_localization_record").at(-1)).toMatchObject({ method: "traditional", version: "3.25.1" });
  });
  it("prefers the installed language's plan, keeps an allowed choice of the player and drops a refused one", async () => {
    current = status({ localization: installed("zh-TW") });
    const c = await ready();
    // The locale asked for Simplified; the installed Traditional wins.
    expect([c.store.getState().packId, c.store.getState().planSource]).toEqual([10, "default"]);
    c.selectPlan(9);
    await c.readStatus();
    expect([c.store.getState().packId, c.store.getState().planSource]).toEqual([9, "user"]);
    // The status no longer allows Simplified: the installed language's plan comes back.
    current = status({ localization: installed("zh-TW"), cn: { available: false, reason: "missingCompatiblePackage" } });
    await c.readStatus();
    expect([c.store.getState().packId, c.store.getState().planSource]).toEqual([10, "default"]);
    // Loading the plans again applies it as well.
    current = status({ cn: { available: false, reason: "missingCompatiblePackage" } });
    await c.loadPlans(5);
    expect(c.store.getState().packId).toBe(10);
  });

  it("tells which step of a language switch stopped", async () => {
    current = status({ localization: installed("zh-TW") });
    const c = await ready();
    c.selectPlan(9);
    bridge.handlers.set("poe_reset_localization", () => {
      throw "恢复文件失败: locked";
    });
    await c.install(FOLDER, 5);
    let task = c.store.getState().task;
    expect([task.status, task.classed?.poeSwitch]).toEqual(["error", { installed: "zh-TW", selected: "zh-CN", restored: false }]);
    expect(bridge.callsOf("poe_prepare_language_patch")).toEqual([]);

    // The old language went back; the new one failed on its own.
    bridge.handlers.set("poe_reset_localization", answerRecorded("poe_reset_localization", "restored"));
    bridge.handlers.set("poe_prepare_language_patch", () => {
      throw "汉化包与当前版本不兼容: bad";
    });
    c.dismiss();
    await c.install(FOLDER, 5);
    task = c.store.getState().task;
    expect([task.classed?.poeSwitch?.restored, (task.classed as ReturnType<typeof classifyPoeError>).poeCode]).toEqual([true, "incompatiblePackage"]);
    expect(bridge.callsOf("poe_reset_localization")).toEqual([
      { installPath: FOLDER, method: "zip" },
      { installPath: FOLDER, method: "zip" },
    ]);
    // An install with no other language in place switches nothing.
    current = status();
    c.dismiss();
    await c.install(FOLDER, 5);
    expect(c.store.getState().task.classed?.poeSwitch).toBeUndefined();
  });

  it("requires a restore after a write that failed its check, unless the folder holds no localization", async () => {
    current = status({ localization: installed("zh-CN"), rollbackVersions: ["3.25.0"] });
    const c = await ready();
    const failWrite = () => {
      throw "汉化写入校验失败: index";
    };
    bridge.handlers.set("poe_prepare_language_patch", () => plan());
    bridge.handlers.set("poe_apply_language_patch", failWrite);
    await c.install(FOLDER, 5);
    expect([c.store.getState().task.status, c.store.getState().poeRecoveryRequired]).toEqual(["error", true]);
    // Neither an install nor a rollback runs while the folder awaits its restore.
    c.dismiss();
    const prepared = bridge.callsOf("poe_prepare_language_patch").length;
    await c.install(FOLDER, 5);
    await c.rollback("3.25.0");
    expect([bridge.callsOf("poe_prepare_language_patch").length, c.store.getState().task.status]).toEqual([prepared, "idle"]);
    await c.restore();
    expect([c.store.getState().task.status, c.store.getState().poeRecoveryRequired]).toEqual(["success", false]);

    // The failed write already left the game's own files: nothing to recover.
    bridge.handlers.set("poe_apply_language_patch", () => {
      current = status();
      return failWrite();
    });
    c.dismiss();
    await c.install(FOLDER, 5);
    expect([c.store.getState().task.status, c.store.getState().poeRecoveryRequired]).toEqual(["error", false]);
  });
  it("reads no status on a recheck while a task runs", async () => {
    let clock = 0;
    const c = createLocalization(poeAdapter("poe1", () => 1_000), {
      get: tableGet(CATALOG),
      invoke: (cmd, args) => invoke(cmd, args),
      signedIn: () => true,
      acquireLock: () => () => {},
      subscribe: () => () => {},
      now: () => clock,
      every: () => () => {},
      locale: "zh-CN",
    });
    await c.init();
    await c.selectRegion(5);
    await c.setTarget(FOLDER, 5);
    let finish!: () => void;
    bridge.handlers.set("poe_download_language_package", () => new Promise((resolve) => (finish = () => resolve(recordedAnswer("poe_download_language_package", "downloaded")))));
    const run = c.install(FOLDER, 5);
    await settle();
    clock += 60_000;
    const reads = bridge.callsOf("poe_get_localization_status").length;
    await c.recheck();
    expect(bridge.callsOf("poe_get_localization_status")).toHaveLength(reads);
    finish();
    await run;
    clock += 60_000;
    const after = bridge.callsOf("poe_get_localization_status").length;
    await c.recheck();
    expect(bridge.callsOf("poe_get_localization_status").length).toBeGreaterThan(after);
  });
});
