import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../api/errors";
import { installFakeBridge, notBuilt, removeFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { answerRecorded, heardEvent, heldPayload, recordedAnswer, recordedPayloadWith } from "../test/wire";
import { localizationOver, MapStorage, tableGet } from "../test/localizationKit";
import { checkedTargetFolder, createLocalization, LOCALIZATION_ADAPTERS, versionState, type LocalizationController, type LocalizationDeps } from "./localization";
import { actionBar } from "./localizationActionBar";
import { invoke } from "../ipc/core";
import type { ClassedError } from "./localizationErrors";
import { memoryName } from "./localizationTarget";

// The localization flow of a game as a state machine: the catalogue from a
// table of API paths, the back end through the call layer and the fake
// bridge (commands the back end does not build yet answer as it does), the
// clock from fake timers, and the flow's memory in a storage of its own.

const fail = (status: number) => new ApiError(`请求失败 (${status})`, { status });
const FLOW_CATALOG: Record<string, unknown> = {
  "games/lostark/servers/regions": [
    { id: 1, name: "美服", key: "us" },
    { id: 2, name: "俄服", key: "ru" },
  ],
  "games/lostark/localization/platforms": [{ id: 1, name: "Steam" }],
  "games/lostark/localization/languages": [
    { id: 1, name: "简体中文" },
    { id: 2, name: "繁體中文" },
  ],
  "games/lostark/localization/fonts": [{ id: 3, name: "思源黑体" }],
  "games/lostark/localization/languagePacks/versions/latest?serverRegionId=1": { version: "1.2.0", releaseAt: 100 },
  "games/lostark/localization/languagePacks/versions/latest?serverRegionId=2": { version: "0.9.0" },
  "games/lostark/localization/languagePacks?serverRegionId=1": [
    { id: 9, serverRegionId: 1, platformId: 1, languageId: 1, fontId: 3, downloadURL: "https://dl.example/s.zip" },
    { id: 10, serverRegionId: 1, platformId: 1, languageId: 2, fontId: 3, downloadURL: "https://dl.example/t.zip" },
  ],
  "games/lostark/localization/languagePacks?serverRegionId=2": [{ id: 20, serverRegionId: 2, platformId: 1, languageId: 1, fontId: 3, downloadURL: "https://dl.example/r.zip" }],
};
const LA = "D:\\LOSTARK";

let flowAnswers: Record<string, unknown>;
let bridge: FakeBridge;
let storage: MapStorage;
let lockHeld: boolean;
let events: Array<[string, (payload: unknown) => void]>;
let failures: Array<[string, ClassedError]>;

function flow(extra: Partial<LocalizationDeps> = {}, game = "lostark"): LocalizationController {
  return localizationOver(game, tableGet(() => flowAnswers), {
    acquireLock: () => {
      if (lockHeld) return null;
      lockHeld = true;
      return () => {
        lockHeld = false;
      };
    },
    subscribe: (event, handler) => {
      events.push([heardEvent(event), handler]);
      return () => {
        events = events.filter(([, h]) => h !== handler);
      };
    },
    storage,
    locale: "zh-CN",
    onTaskFailed: (kind, error) => failures.push([kind, error]),
    ...extra,
  });
}

const record = (over: Record<string, unknown> = {}) => ({ ...recordedAnswer<Record<string, unknown>>("find_localization_record_by_path", "found"), serverRegionId: 1, platformId: 1, languageId: 1, fontId: 3, version: "1.2.0", installPath: LA, installedAt: 5, ...over });
// A progress payload of its stage's recorded form, with the test's values.
const emit = (over: { stage: string } & Record<string, unknown>) => {
  const payload = recordedPayloadWith("lostark://progress", over.stage, over);
  for (const [event, handler] of events) if (event === "lostark://progress") handler(heldPayload(event, payload));
};
/** A back-end command that answers only when the test says so. */
function held<T>() {
  let release!: (value: T) => void;
  let refuse!: (error: unknown) => void;
  const promise = new Promise<T>((resolve, reject) => {
    release = resolve;
    refuse = reject;
  });
  return { promise, release, refuse };
}

/** A flow for Lost Ark's region 1 with a checked folder. */
async function readyFlow(extra: Partial<LocalizationDeps> = {}, hint: number | null = 1) {
  const c = flow(extra);
  await c.init();
  await c.selectRegion(1);
  await c.setTarget(LA, hint);
  return c;
}

beforeEach(() => {
  flowAnswers = { ...FLOW_CATALOG };
  bridge = installFakeBridge();
  bridge.handlers.set("lostark_validate_game_path", answerRecorded("lostark_validate_game_path", "found"));
  storage = new MapStorage();
  lockHeld = false;
  events = [];
  failures = [];
});
afterEach(() => {
  vi.useRealTimers();
  removeFakeBridge();
});

describe("localization flow: the folder and its region", () => {
  it("uses only a folder the game's check accepts, and drops an answer overtaken by a newer folder", async () => {
    const cases: Array<[string, () => unknown, string, string | null]> = [
      ["accepted", () => true, "valid", null],
      ["no game files", () => false, "invalid", "path.invalid.missingGameFiles"],
      ["check not built", notBuilt("lostark_validate_game_path"), "invalid", "path.invalid.checkFailed"],
    ];
    for (const [name, answer, status, hint] of cases) {
      bridge.handlers.set("lostark_validate_game_path", answer);
      bridge.handlers.set("find_localization_record_by_path", () => record());
      const c = flow();
      await c.init();
      await c.selectRegion(1);
      await c.setTarget(LA, 1);
      const s = c.store.getState();
      expect([s.target.status, s.installed?.version ?? null], name).toEqual([status, status === "valid" ? "1.2.0" : null]);
      expect(actionBar({ entry: "available", state: s, folder: LA, signedIn: true, gameRunning: false, busyElsewhere: false }).hint, name).toBe(hint ?? "action.ready");
      // Only a folder the check passed is the one the flow works on (and the
      // one a feedback form names).
      expect(checkedTargetFolder(s), name).toBe(status === "valid" ? LA : null);
    }

    // The first folder's check answers after the second folder's: it is dropped.
    const slow = held<boolean>();
    bridge.handlers.set("lostark_validate_game_path", (args) => (args.installPath === "D:\\OLD" ? slow.promise : true));
    const c = flow();
    const first = c.setTarget("D:\\OLD", 1);
    await c.setTarget(LA, 1);
    slow.release(false);
    await first;
    expect([c.store.getState().target.folder, c.store.getState().target.status]).toEqual([LA, "valid"]);

    // While a folder's check is pending, and once no folder is taken, there is none.
    const pending = held<boolean>();
    bridge.handlers.set("lostark_validate_game_path", () => pending.promise);
    const checking = c.setTarget("E:\\NEW", 1);
    expect([c.store.getState().target.status, checkedTargetFolder(c.store.getState())]).toEqual(["checking", null]);
    pending.release(true);
    await checking;
    expect(checkedTargetFolder(c.store.getState())).toBe("E:\\NEW");
    await c.setTarget(null, 1);
    expect(checkedTargetFolder(c.store.getState())).toBeNull();
  });

  it("takes the folder's region from the player's binding, else its record, else the page's reading", async () => {
    const cases: Array<[string, unknown, number | null, [number | null, string | null, string | null], string]> = [
      ["page reading", null, 1, [1, "inferred", null], "action.ready"],
      ["record of this region", record(), 1, [1, "record", "本目录上次安装"], "action.ready"],
      ["record of another region", record({ serverRegionId: 2 }), 1, [2, "record", "本目录上次安装"], "blocker.targetMismatch"],
      ["record of a region the catalogue lacks", record({ serverRegionId: 7 }), 1, [1, "inferred", null], "action.ready"],
      ["nothing known", null, null, [null, null, null], "blocker.confirmTarget"],
    ];
    for (const [name, rec, hint, want, barHint] of cases) {
      bridge.handlers.set("find_localization_record_by_path", () => rec);
      storage = new MapStorage();
      const c = await readyFlow({}, hint);
      const s = c.store.getState();
      expect([s.folderRegion, s.regionSource, s.regionBasis], name).toEqual(want);
      expect(actionBar({ entry: "available", state: s, folder: LA, signedIn: true, gameRunning: false, busyElsewhere: false }).hint, name).toBe(barHint);
    }
  });

  it("remembers a confirmed region for the folder, also in the next run", async () => {
    bridge.handlers.set("find_localization_record_by_path", () => record({ serverRegionId: 2 }));
    const c = await readyFlow();
    expect(c.store.getState().folderRegion).toBe(2);
    c.confirmRegion();
    expect([c.store.getState().folderRegion, c.store.getState().regionSource]).toEqual([1, "asked"]);
    const saved = JSON.parse(storage.getItem(memoryName("lostark"))!) as { version: number; bindings: Record<string, unknown> };
    expect(saved.version).toBe(1);
    expect(saved.bindings["d:\\lostark"]).toEqual({ regionId: 1, regionSource: "asked", packId: null });

    const next = await readyFlow();
    const s = next.store.getState();
    expect([s.folderRegion, s.regionSource]).toEqual([1, "asked"]);
    expect(actionBar({ entry: "available", state: s, folder: LA, signedIn: true, gameRunning: false, busyElsewhere: false }).hint).toBe("action.ready");
  });

  it("gives a folder chosen before the catalogue arrived its region once it is there", async () => {
    bridge.handlers.set("find_localization_record_by_path", () => record({ serverRegionId: 2 }));
    const catalogue = held<unknown>();
    const regions = FLOW_CATALOG["games/lostark/servers/regions"];
    flowAnswers["games/lostark/servers/regions"] = undefined;
    const c = flow({
      get: async <T,>(path: string, query?: Record<string, string | number>) => {
        if (path === "games/lostark/servers/regions") return (await catalogue.promise) as T;
        const key = query ? `${path}?${Object.entries(query).map(([k, v]) => `${k}=${v}`).join("&")}` : path;
        if (flowAnswers[key] === undefined) throw fail(404);
        return flowAnswers[key] as T;
      },
    });
    const init = c.init();
    await c.setTarget(LA, null);
    // Without the catalogue the record's region cannot be told from an unknown one.
    expect(c.store.getState().regionSource).toBe("record");
    catalogue.release(regions);
    await init;
    expect([c.store.getState().folderRegion, c.store.getState().regionBasis]).toEqual([2, "本目录上次安装"]);
  });

  it("offers the plan the player chose for a folder again, else the installed one, else the locale's script", async () => {
    const cases: Array<[string, string, unknown, number, string]> = [
      ["simplified locale", "zh-CN", null, 9, "locale"],
      ["traditional locale", "zh_TW", null, 10, "locale"],
      ["Hong Kong form", "ZH-hk", null, 10, "locale"],
      ["installed plan wins", "zh-CN", record({ languageId: 2 }), 10, "record"],
    ];
    for (const [name, locale, rec, pack, source] of cases) {
      bridge.handlers.set("find_localization_record_by_path", () => rec);
      const c = await readyFlow({ locale });
      expect([c.store.getState().packId, c.store.getState().planSource], name).toEqual([pack, source]);
    }
    bridge.handlers.set("find_localization_record_by_path", answerRecorded("find_localization_record_by_path", "none"));
    const c = await readyFlow();
    c.selectPlan(10);
    await c.setTarget("E:\\OTHER", 1);
    expect(c.store.getState().packId).toBe(9);
    await c.setTarget(LA, 1);
    expect([c.store.getState().packId, c.store.getState().planSource]).toEqual([10, "user"]);
    const again = await readyFlow();
    expect([again.store.getState().packId, again.store.getState().planSource]).toEqual([10, "user"]);
  });

  it("keeps a region chosen during an install waiting until the install ends", async () => {
    const install = held<unknown>();
    bridge.handlers.set("lostark_execute_localization", () => install.promise);
    const c = await readyFlow();
    const running = c.install(LA, 1);
    await c.selectRegion(2);
    expect([c.store.getState().regionId, c.store.getState().pendingRegion, c.store.getState().plans.regionId]).toEqual([1, 2, 1]);
    // Choosing the running region again withdraws the waiting choice.
    await c.selectRegion(1);
    expect(c.store.getState().pendingRegion).toBeNull();
    await c.selectRegion(2);
    install.release(recordedAnswer("lostark_execute_localization", "installed"));
    await running;
    await vi.waitFor(() => expect(c.store.getState().plans.status).toBe("ready"));
    const s = c.store.getState();
    expect([s.regionId, s.pendingRegion, s.plans.regionId, s.plans.list.map((p) => p.packId)]).toEqual([2, null, 2, [20]]);
  });
});

describe("localization flow: maintenance", () => {
  it("holds the plan choice and the install while the region is under maintenance", async () => {
    flowAnswers["games/lostark/localization/languagePacks/versions/latest?serverRegionId=1"] = { version: "1.2.0", maintenance: { active: true, message: "维护到 18:00" } };
    const c = await readyFlow();
    const before = c.store.getState().packId;
    c.selectPlan(10);
    expect([before, c.store.getState().packId]).toEqual([9, 9]);
    const bar = actionBar({ entry: "available", state: c.store.getState(), folder: LA, signedIn: true, gameRunning: false, busyElsewhere: false, maintenance: true });
    expect([bar.canInstall, bar.hint]).toEqual([false, null]);
    // Maintenance found when the install starts: nothing is written.
    await c.install(LA, 1);
    expect([c.store.getState().task.status, bridge.callsOf("lostark_execute_localization").length]).toEqual(["idle", 0]);
  });
});

describe("localization flow: backup and changed files", () => {
  it("asks for the backup and changed files of a checked folder, and reads a failure as none", async () => {
    const cases: Array<[string, () => unknown, () => unknown, boolean, number]> = [
      ["answered", answerRecorded("has_install_backup", "kept"), answerRecorded("install_drift", "drifted", () => 3), true, 3],
      ["nothing", answerRecorded("has_install_backup", "nothingKept"), answerRecorded("install_drift", "none"), false, 0],
      ["not built", notBuilt("has_install_backup"), notBuilt("install_drift"), false, 0],
      ["a count below zero", answerRecorded("has_install_backup", "nothingKept"), answerRecorded("install_drift", "none", () => -2), false, 0],
    ];
    for (const [name, backup, drift, hasBackup, changed] of cases) {
      bridge.handlers.set("has_install_backup", backup);
      bridge.handlers.set("install_drift", drift);
      const c = await readyFlow();
      expect([c.store.getState().hasBackup, c.store.getState().drift], name).toEqual([hasBackup, changed]);
    }
    expect(bridge.callsOf("install_drift")[0]).toEqual({ gameKey: "lostark", installPath: LA });
    // Path of Exile asks under its own game key.
    bridge = installFakeBridge();
    bridge.handlers.set("poe_validate_game_path", answerRecorded("poe_validate_game_path", "client"));
    const poe = flow({}, "poe1");
    await poe.setTarget("C:\\PoE", 1);
    expect(bridge.callsOf("install_drift")).toEqual([{ gameKey: "poe1", installPath: "C:\\PoE" }]);
    // A game that cannot tell changed files is not asked.
    bridge = installFakeBridge();
    bridge.handlers.set("lostark_validate_game_path", answerRecorded("lostark_validate_game_path", "found"));
    const quiet = createLocalization({ ...LOCALIZATION_ADAPTERS.lostark!, detectsDrift: false }, {
      get: tableGet(() => flowAnswers),
      invoke: (cmd, args) => invoke(cmd, args),
      signedIn: () => true,
      acquireLock: () => () => {},
      subscribe: () => () => {},
      storage,
    });
    await quiet.init();
    await quiet.setTarget(LA, 1);
    expect([bridge.callsOf("has_install_backup").length, bridge.callsOf("install_drift").length]).toEqual([1, 0]);
  });

  it("asks again at most every five seconds, and shows changed files as a reinstall", async () => {
    vi.useFakeTimers({ now: 1_000_000 });
    let drift = 0;
    bridge.handlers.set("install_drift", () => drift);
    bridge.handlers.set("find_localization_record_by_path", () => record());
    const c = await readyFlow({ now: () => Date.now() });
    const asked = () => bridge.callsOf("install_drift").length;
    expect(asked()).toBe(1);
    drift = 2;
    await c.recheck();
    expect(asked()).toBe(1);
    vi.advanceTimersByTime(5000);
    await c.recheck();
    expect([asked(), c.store.getState().drift]).toEqual([2, 2]);
    const s = c.store.getState();
    const plan = s.plans.list.find((p) => p.packId === s.packId)!;
    expect(versionState(s.installed, plan, 1, s.latest[1]!, s.drift, false)).toBe("needsReinstall");
    expect(versionState(s.installed, plan, 1, s.latest[1]!, s.drift, true)).toBe("current");
    expect(versionState(s.installed, plan, 1, { ...s.latest[1]!, version: "1.3.0" }, s.drift, false)).toBe("update");
  });
});

describe("localization flow: install tasks", () => {
  it("becomes stalled when a download goes quiet for 30 s and works again with the next event", async () => {
    vi.useFakeTimers({ now: 2_000_000 });
    const install = held<unknown>();
    bridge.handlers.set("lostark_execute_localization", () => install.promise);
    const c = await readyFlow({ now: () => Date.now() });
    const running = c.install(LA, 1);
    await vi.advanceTimersByTimeAsync(0);
    emit({ stage: "downloading", percentage: 50, total_bytes: 100 });
    await vi.advanceTimersByTimeAsync(29_000);
    expect(c.store.getState().task.status).toBe("working");
    await vi.advanceTimersByTimeAsync(1_000);
    expect(c.store.getState().task.status).toBe("stalled");
    emit({ stage: "downloading", percentage: 40, total_bytes: 100, cached: false });
    const t = c.store.getState().task;
    expect([t.status, t.progress?.percent, t.lastEventAt]).toEqual(["working", 45, Date.now()]);
    // A quiet step that is not a download never counts as stalled.
    emit({ stage: "installing" });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(c.store.getState().task.status).toBe("working");
    install.release(recordedAnswer("lostark_execute_localization", "installed"));
    await running;
    expect([c.store.getState().task.status, events]).toEqual(["success", []]);
    expect(lockHeld).toBe(false);
  });

  it("marks an install that goes on after the sign-in it asked for", async () => {
    const cases: Array<["direct" | "afterSignIn" | undefined, boolean | undefined]> = [
      [undefined, undefined],
      ["direct", undefined],
      ["afterSignIn", true],
    ];
    for (const [start, resumed] of cases) {
      const install = held<unknown>();
      bridge.handlers.set("lostark_execute_localization", () => install.promise);
      const c = await readyFlow();
      const running = c.install(LA, 1, start);
      expect(c.store.getState().task.resumedFromLogin, String(start)).toBe(resumed);
      install.release(recordedAnswer("lostark_execute_localization", "installed"));
      await running;
    }
  });

  it("classes a failed install, drops a record the failure voided, and reports it", async () => {
    const cases: Array<[string, () => unknown, string, boolean, boolean]> = [
      ["not built", notBuilt("lostark_execute_localization"), "unknown", true, true],
      ["rolled back", () => { throw "安装没完成，游戏文件已恢复成原版"; }, "install", true, false],
      ["game updated", () => { throw "游戏已经更新过，等汉化适配"; }, "install", false, false],
      ["network", () => { throw "下载请求失败: timeout"; }, "network", true, true],
    ];
    for (const [name, answer, code, retryable, keepsRecord] of cases) {
      bridge = installFakeBridge();
      bridge.handlers.set("lostark_validate_game_path", answerRecorded("lostark_validate_game_path", "found"));
      bridge.handlers.set("find_localization_record_by_path", () => record({ version: "1.1.0" }));
      bridge.handlers.set("lostark_execute_localization", answer);
      failures = [];
      const c = await readyFlow();
      await c.install(LA, 1);
      const s = c.store.getState();
      expect([s.task.status, s.task.kind, s.task.classed?.code, s.task.classed?.retryable, s.installed !== null], name).toEqual(["error", "install", code, retryable, keepsRecord]);
      expect(bridge.callsOf("delete_localization_record"), name).toEqual(keepsRecord ? [] : [{ gameKey: "lostark", serverRegionId: 1, platformId: 1, languageId: 1, fontId: 3 }]);
      expect(failures.map(([kind, e]) => [kind, e.code]), name).toEqual([["install", code]]);
    }
  });

  it("refuses a plan without a download address, and keeps a lost record apart from a failed install", async () => {
    flowAnswers["games/lostark/localization/languagePacks?serverRegionId=1"] = [{ id: 9, serverRegionId: 1, platformId: 1, languageId: 1, fontId: 3 }];
    const c = await readyFlow();
    await c.install(LA, 1);
    const noUrl = c.store.getState().task.classed!;
    expect([noUrl.code, noUrl.httpStatus, noUrl.retryable, bridge.callsOf("lostark_execute_localization").length]).toEqual(["http", 403, false, 0]);

    flowAnswers = { ...FLOW_CATALOG };
    bridge.handlers.set("save_localization_record", notBuilt("save_localization_record"));
    const saved = await readyFlow();
    await saved.install(LA, 1);
    const lost = saved.store.getState().task.classed!;
    expect([lost.code, lost.gameFilesTouched, lost.raw]).toEqual(["record", false, "Command save_localization_record is not built yet"]);
  });

  it("retries only a retryable failure, repeating the same install", async () => {
    let answer = "系统拦下了汉化引擎";
    bridge.handlers.set("lostark_execute_localization", () => {
      if (answer) throw answer;
      return recordedAnswer("lostark_execute_localization", "installed");
    });
    const c = await readyFlow();
    await c.install(LA, 1);
    await c.retry();
    expect([bridge.callsOf("lostark_execute_localization").length, c.store.getState().task.classed?.detail]).toEqual([1, "engineBlocked"]);
    answer = "下载请求失败";
    c.dismiss();
    await c.install(LA, 1);
    answer = "";
    await c.retry();
    expect([bridge.callsOf("lostark_execute_localization").length, c.store.getState().task.status]).toEqual([3, "success"]);
  });
});

describe("localization flow: restore", () => {
  it("puts the originals back, keeps what the back end reports and forgets the install", async () => {
    const cases: Array<[string, () => unknown, unknown]> = [
      ["plain", answerRecorded("lostark_reset_localization", "restored"), { status: "success", restoreKept: 0, restoreNeedsRepairFiles: [] }],
      ["kept and repair", answerRecorded("lostark_reset_localization", "needsRepair", (r) => ({ ...(r as object), kept: 2, stale: 1, needsRepair: 1, needsRepairFiles: ["a.pak"] })), { status: "success", restoreKept: 2, restoreNeedsRepairFiles: ["a.pak"] }],
    ];
    for (const [name, answer, want] of cases) {
      bridge = installFakeBridge();
      bridge.handlers.set("lostark_validate_game_path", answerRecorded("lostark_validate_game_path", "found"));
      let rec: unknown = record();
      bridge.handlers.set("find_localization_record_by_path", () => rec);
      bridge.handlers.set("delete_localization_record", () => {
        rec = null;
        return null;
      });
      bridge.handlers.set("lostark_reset_localization", answer);
      const c = await readyFlow();
      await c.restore();
      const { status, restoreKept, restoreNeedsRepairFiles, kind } = c.store.getState().task;
      expect({ status, restoreKept, restoreNeedsRepairFiles }, name).toEqual(want);
      expect([kind, c.store.getState().installed, bridge.callsOf("lostark_reset_localization")], name).toEqual(["restore", null, [{ installPath: LA }]]);
      expect(bridge.callsOf("delete_localization_record"), name).toEqual([{ gameKey: "lostark", serverRegionId: 1, platformId: 1, languageId: 1, fontId: 3 }]);
    }
  });

  it("restores only with a record or a backup, and classes its failures", async () => {
    const none = await readyFlow();
    await none.restore();
    expect([bridge.callsOf("lostark_reset_localization").length, none.store.getState().task.status]).toEqual([0, "idle"]);

    const cases: Array<[string, string, boolean]> = [
      ["not built", "Command lostark_reset_localization is not built yet", true],
      ["no backup", "未找到备份文件，无法还原", false],
      ["restore failed", "恢复文件失败: a.pak", true],
    ];
    for (const [name, text, retryable] of cases) {
      bridge.handlers.set("has_install_backup", answerRecorded("has_install_backup", "kept"));
      bridge.handlers.set("lostark_reset_localization", () => {
        throw text;
      });
      const c = await readyFlow();
      await c.restore();
      const t = c.store.getState().task;
      expect([t.status, t.kind, t.classed?.retryable, t.classed?.raw], name).toEqual(["error", "restore", retryable, text]);
      const before = bridge.callsOf("lostark_reset_localization").length;
      await c.retry();
      expect(bridge.callsOf("lostark_reset_localization").length - before, name).toBe(retryable ? 1 : 0);
    }
  });

  // What the restore's end reads when the sign-in changed while it ran: the
  // plans under the sign-in of now, once, for the region chosen meanwhile.
  it.each([
    { name: "a sign-in, restored", before: false, after: true, region: null, fails: false, read: ["languagePacks?serverRegionId=1"] },
    { name: "a sign-in, the restore failed", before: false, after: true, region: null, fails: true, read: ["languagePacks?serverRegionId=1"] },
    { name: "a sign-out", before: true, after: false, region: null, fails: false, read: ["languagePacks/public?serverRegionId=1"] },
    { name: "a sign-in and another region", before: false, after: true, region: 2, fails: false, read: ["languagePacks?serverRegionId=2"] },
    { name: "no change", before: false, after: false, region: null, fails: false, read: [] },
  ])("reads the plans at a restore's end after $name", async (c) => {
    flowAnswers["games/lostark/localization/languagePacks/public?serverRegionId=1"] = [{ id: 9, serverRegionId: 1, platformId: 1, languageId: 1, fontId: 3 }];
    bridge.handlers.set("has_install_backup", answerRecorded("has_install_backup", "kept"));
    const restored = held<unknown>();
    bridge.handlers.set("lostark_reset_localization", () => restored.promise);
    let signed = c.before;
    let changed: () => void = () => {};
    const asked: string[] = [];
    const c1 = flow({ signedIn: () => signed, watchSignIn: (fn) => ((changed = fn), () => {}), get: tableGet(() => flowAnswers, { asked }) });
    await c1.init();
    await c1.selectRegion(1);
    await c1.setTarget(LA, 1);
    const restoring = c1.restore();
    await settle();
    expect(c1.store.getState().task.status).toBe("working");
    if (c.after !== c.before) {
      signed = c.after;
      changed();
    }
    if (c.region !== null) await c1.selectRegion(c.region);
    const readsBefore = asked.length;
    if (c.fails) restored.refuse("恢复文件失败: a.pak");
    else restored.release(answerRecorded("lostark_reset_localization", "restored")());
    await restoring;
    for (let i = 0; i < 4; i += 1) await settle();
    // Another region clears the finished task, as choosing it after the task would.
    expect(c1.store.getState().task.status).toBe(c.region !== null ? "idle" : c.fails ? "error" : "success");
    const packReads = (from: number) => asked.slice(from).filter((key) => key.startsWith("games/lostark/localization/languagePacks") && !key.includes("versions"));
    expect(packReads(readsBefore).map((key) => key.replace("games/lostark/localization/", ""))).toEqual(c.read);
    // The mark goes with its read: the next task, with no change while it
    // runs, reads no plans at its end.
    bridge.handlers.set("lostark_reset_localization", answerRecorded("lostark_reset_localization", "restored"));
    const secondBefore = asked.length;
    const resets = bridge.callsOf("lostark_reset_localization").length;
    await c1.restore();
    for (let i = 0; i < 4; i += 1) await settle();
    expect([bridge.callsOf("lostark_reset_localization").length - resets, c1.store.getState().task.status]).toEqual([1, "success"]);
    expect(packReads(secondBefore)).toEqual([]);
  });

  it("leaves no trace when another task holds the lock", async () => {
    bridge.handlers.set("has_install_backup", answerRecorded("has_install_backup", "kept"));
    const c = await readyFlow();
    lockHeld = true;
    await c.restore();
    await c.install(LA, 1);
    expect([c.store.getState().task.status, bridge.callsOf("lostark_reset_localization").length, bridge.callsOf("lostark_execute_localization").length]).toEqual(["idle", 0, 0]);
    const bar = actionBar({ entry: "available", state: c.store.getState(), folder: LA, signedIn: true, gameRunning: false, busyElsewhere: true });
    expect([bar.canInstall, bar.canRestore, bar.hint]).toEqual([false, false, "blocker.busyElsewhere.any"]);
  });
});
