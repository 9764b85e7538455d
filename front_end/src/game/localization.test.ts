import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ApiError } from "../api/errors";
import { installFakeBridge, notBuilt, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { answerRecorded, heardEvent, heldPayload, keptInvoke, recordedAnswer, recordedEvents, recordedPayload, recordedPayloadWith } from "../test/wire";
import { localizationOver, tableGet } from "../test/localizationKit";
import { catalogRegionId, mapProgress, readInstalled, versionState, entryStatus, LOCALIZATION_ADAPTERS, planLabel, type LocalizationController } from "./localization";
import { actionBar, type ActionBarInputs } from "./localizationActionBar";

// The localization controller of a game: the catalogue from the API service
// (answered here by a table of paths), the install through the call layer
// with the bridge answering as the back end would.

type Answer = unknown | ApiError;
let answers: Record<string, Answer>;
let asked: string[];
let bridge: FakeBridge;
let lockFree: boolean;
let listeners: Array<[string, (payload: unknown) => void]>;

const fail = (status: number) => new ApiError(`请求失败 (${status})`, { status });
const CATALOG: Record<string, Answer> = {
  "games/lostark/servers/regions": [
    { id: 1, name: "美服", key: "us" },
    { id: 2, name: "俄服", code: "ru" },
  ],
  "games/lostark/localization/platforms": [{ id: 1, name: "Steam" }],
  "games/lostark/localization/languages": [{ id: 1, name: "简体中文" }],
  "games/lostark/localization/fonts": [{ id: 3, name: "思源黑体" }],
  "games/lostark/localization/languagePacks/versions/latest?serverRegionId=1": { version: "1.2.0", releaseAt: 100, summary: "修正" },
  "games/lostark/localization/languagePacks/versions/latest?serverRegionId=2": { version: "" },
  "games/lostark/localization/languagePacks?serverRegionId=1": [{ id: 9, serverRegionId: 1, platformId: 1, languageId: 1, fontId: 3, downloadURL: "https://dl.example/p.zip" }],
};

function controller(game = "lostark"): LocalizationController {
  return localizationOver(game, tableGet(() => answers, { asked }), {
    acquireLock: () => (lockFree ? () => {} : null),
    subscribe: (event, handler) => {
      listeners.push([heardEvent(event), handler]);
      return () => {
        listeners = listeners.filter(([, h]) => h !== handler);
      };
    },
  });
}

beforeEach(() => {
  answers = { ...CATALOG };
  asked = [];
  lockFree = true;
  listeners = [];
  bridge = installFakeBridge();
});
afterEach(() => removeFakeBridge());

describe("localization catalogue", () => {
  it("reads the catalogue, or an empty one when the service has none, or its error", async () => {
    const cases: Array<[string, Record<string, Answer>, string, number, string | null]> = [
      ["answer", {}, "ready", 2, null],
      ["all four 404", { "games/lostark/servers/regions": undefined, "games/lostark/localization/platforms": undefined, "games/lostark/localization/languages": undefined, "games/lostark/localization/fonts": undefined }, "ready", 0, null],
      ["one fails", { "games/lostark/localization/fonts": fail(502) }, "error", 0, "请求失败 (502)"],
      ["one 404 alone", { "games/lostark/localization/fonts": undefined }, "error", 0, "请求失败 (404)"],
    ];
    for (const [name, over, status, regions, error] of cases) {
      answers = { ...CATALOG, ...over };
      const c = controller();
      await c.init();
      const s = c.store.getState();
      expect([s.catalog.status, s.catalog.data?.regions.length ?? 0, s.catalog.error], name).toEqual([status, regions, error]);
    }
  });

  it("gives the entry status the panel and the home badges follow", async () => {
    const c = controller();
    const la = LOCALIZATION_ADAPTERS.lostark!;
    const aion = LOCALIZATION_ADAPTERS.aion2!;
    expect(entryStatus(la, c.store.getState(), 1)).toBe("unknown");
    expect(entryStatus(aion, c.store.getState(), 9001)).toBe("pending");
    await c.init();
    const s = c.store.getState();
    const cases: Array<[string, number, string]> = [
      ["published", 1, "available"],
      ["no version", 2, "pending"],
      ["unknown region", 7, "unknown"],
    ];
    for (const [name, region, want] of cases) expect(entryStatus(la, s, region), name).toBe(want);
    expect(entryStatus(aion, { ...s, catalog: { ...s.catalog, data: { regions: [], platforms: [], languages: [], fonts: [] } } }, 9001)).toBe("pending");
    expect(entryStatus(la, { ...s, latest: { 2: { version: "1", releaseAt: 0, summary: "", maintenance: { message: null } } } }, 2)).toBe("available");
    // A catalogue that failed is unknown, never "not open yet", also for a placeholder region.
    const failed = { ...s, catalog: { status: "error" as const, data: null, error: "网络连接中断了" } };
    const loading = { ...s, catalog: { status: "loading" as const, data: null, error: null } };
    const notReady: Array<[string, typeof failed | typeof loading, typeof aion, number, string]> = [
      ["failed, placeholder region", failed, aion, 9001, "unknown"],
      ["failed, catalogue region", failed, la, 1, "unknown"],
      ["loading, placeholder region", loading, aion, 9001, "pending"],
      ["loading, catalogue region", loading, la, 1, "unknown"],
    ];
    for (const [name, state, adapter, region, want] of notReady) expect(entryStatus(adapter, state, region), name).toBe(want);
  });

  it("loads the plans of a region, or says why there are none", async () => {
    const cases: Array<[string, Answer, string, string[], string]> = [
      ["packs", CATALOG["games/lostark/localization/languagePacks?serverRegionId=1"], "ready", ["简体中文 · 思源黑体字体"], "available"],
      ["no packs", [], "ready", [], "noPlans"],
      ["needs sign-in", fail(401), "needsLogin", [], "available"],
      ["failed", fail(500), "error", [], "available"],
    ];
    for (const [name, packs, status, labels, avail] of cases) {
      answers = { ...CATALOG, "games/lostark/localization/languagePacks?serverRegionId=1": packs };
      const c = controller();
      await c.init();
      await c.loadPlans(1);
      const s = c.store.getState();
      expect([s.plans.status, s.plans.list.map((p) => p.label), s.regionAvail[1]], name).toEqual([status, labels, avail]);
    }
  });

  it("maps a local region id to the catalogue region of its client", () => {
    const data = { regions: [{ id: 31, name: "Steam 服", key: null }, { id: 32, name: "PURPLE", key: "purple" }], platforms: [], languages: [], fonts: [] };
    expect([catalogRegionId(data, 9003, "steam"), catalogRegionId(data, 9001, "purple"), catalogRegionId(data, 32, undefined), catalogRegionId(data, 9999, "epic"), catalogRegionId(null, 1, undefined)]).toEqual([31, 32, 32, null, null]);
    expect([planLabel("繁体中文", "思源字体"), planLabel("简体中文", "黑体")]).toEqual(["繁体中文 · 思源字体", "简体中文 · 黑体字体"]);
  });
});

describe("localization install", () => {
  async function ready(game = "lostark") {
    const c = controller(game);
    await c.init();
    await c.loadPlans(1);
    return c;
  }

  it("runs the game's install command and keeps its failure", async () => {
    const cases: Array<[string, () => unknown, unknown]> = [
      ["installed", answerRecorded("lostark_execute_localization", "installed"), { status: "success", error: null }],
      ["not built", notBuilt("lostark_execute_localization"), { status: "error", error: "Command lostark_execute_localization is not built yet" }],
    ];
    for (const [name, answer, task] of cases) {
      bridge.handlers.set("lostark_execute_localization", answer);
      const c = await ready();
      await c.install("D:\\LOSTARK", 1);
      const { status, error } = c.store.getState().task;
      expect({ status, error }, name).toEqual(task);
    }
    expect(bridge.callsOf("lostark_execute_localization")[0]).toEqual({ installPath: "D:\\LOSTARK", downloadUrl: "https://dl.example/p.zip", version: "1.2.0" });
  });

  it("sends each game's install and restore to that game's own command", async () => {
    const installs = [["lostark", "lostark_execute_localization"], ["throneAndLiberty", "tl_execute_localization"]] as const;
    for (const [game, command] of installs) {
      answers = Object.fromEntries(Object.entries(CATALOG).map(([path, answer]) => [path.replace("lostark", game), answer]));
      bridge = installFakeBridge();
      bridge.handlers.set(command, answerRecorded(command, "installed"));
      const c = await ready(game);
      await c.install("D:\\G", 1);
      expect([c.store.getState().task.status, bridge.callsOf(command)], game).toEqual(["success", [{ installPath: "D:\\G", downloadUrl: "https://dl.example/p.zip", version: "1.2.0" }]]);
    }
    const restores = [["lostark", "lostark_reset_localization"], ["throneAndLiberty", "tl_reset_localization"], ["aion2", "aion2_reset_localization"], ["poe2", "poe2_reset_localization"]] as const;
    for (const [game, command] of restores) {
      const seen: unknown[] = [];
      const invoke = keptInvoke(async <T>(cmd: string, args?: Record<string, unknown>) => {
        seen.push([cmd, args]);
        return recordedAnswer<T>(cmd, "restored");
      });
      await LOCALIZATION_ADAPTERS[game]!.reset(invoke, "D:\\G", null);
      expect(seen, game).toEqual([[command, { installPath: "D:\\G" }]]);
    }
  });

  it("does not start while another task holds the lock or without a plan", async () => {
    const c = await ready();
    lockFree = false;
    await c.install("D:\\LOSTARK", 1);
    lockFree = true;
    await c.install("D:\\LOSTARK", 2);
    expect(bridge.callsOf("lostark_execute_localization")).toEqual([]);
    expect(c.store.getState().task.status).toBe("idle");
  });

  it("applies a prepared Path of Exile patch at once, or offers the confirmation it needs", async () => {
    const planOf = (over: Record<string, unknown>) => ({ ...recordedAnswer<Record<string, unknown>>("poe_prepare_language_patch", "plan"), ...over });
    const poeCatalog: Record<string, Answer> = {};
    for (const [k, v] of Object.entries(CATALOG)) poeCatalog[k.replace("lostark", "poe1")] = v;
    const cases: Array<[string, unknown, number, string, boolean]> = [
      ["plain", planOf({ planId: "p1" }), 1, "success", false],
      ["needs confirmation", planOf({ planId: "p2", confirmationReasons: ["versionMismatch"] }), 0, "idle", true],
      ["no plan", planOf({ planId: "" }), 0, "error", false],
    ];
    for (const [name, prepared, applied, status, offered] of cases) {
      answers = poeCatalog;
      bridge = installFakeBridge();
      bridge.handlers.set("poe_prepare_language_patch", () => prepared);
      bridge.handlers.set("poe_get_localization_status", answerRecorded("poe_get_localization_status", "notApplied", (s) => ({ ...(s as object), cn: { available: true, reason: null } })));
      bridge.handlers.set("poe_apply_language_patch", answerRecorded("poe_apply_language_patch", "applied"));
      const c = await ready("poe1");
      await c.install("D:\\PoE", 1);
      expect([bridge.callsOf("poe_apply_language_patch").length, c.store.getState().task.status, c.store.getState().installConfirmation !== null], name).toEqual([applied, status, offered]);
    }
    expect(bridge.callsOf("poe_prepare_language_patch")[0]).toEqual({ installPath: "D:\\PoE", language: "zh-CN", serverRegionId: 1 });
    // The offer's facts come from the plan: the back end's answer of other
    // games never carries them.
    answers = poeCatalog;
    bridge = installFakeBridge();
    bridge.handlers.set("poe_prepare_language_patch", () => planOf({ planId: "p4", confirmationReasons: ["languageSlotSkipped"] }));
    bridge.handlers.set("poe_get_localization_status", answerRecorded("poe_get_localization_status", "notApplied", (s) => ({ ...(s as object), cn: { available: true, reason: null } })));
    const slot = await ready("poe1");
    await slot.install("D:\\PoE", 1);
    expect(slot.store.getState().installConfirmation).toMatchObject({ languageSlotSkipped: true, legacyPackageUnverifiedSources: false });
  });
});

describe("localization action bar", () => {
  it("lets the install run only when everything it needs is there", async () => {
    const c = controller();
    await c.init();
    await c.loadPlans(1);
    const ready = c.store.getState();
    const base: ActionBarInputs = { entry: "available", state: ready, folder: "D:\\LA", signedIn: true, gameRunning: false, busyElsewhere: false };
    const cases: Array<[string, Record<string, unknown>, boolean, string | null]> = [
      ["ready", {}, true, "action.ready"],
      ["pending", { entry: "pending" }, false, null],
      ["unknown", { entry: "unknown" }, false, null],
      ["no folder", { folder: null }, false, "blocker.target"],
      ["signed out asks for sign-in on press", { signedIn: false }, true, null],
      ["plans need sign-in", { state: { ...ready, plans: { status: "needsLogin", regionId: 1, list: [] } } }, false, "plan.signInToSee"],
      ["plans failed", { state: { ...ready, plans: { status: "error", regionId: 1, list: [] } } }, false, "plan.error"],
      ["no plan", { state: { ...ready, plans: { status: "ready", regionId: 1, list: [] }, packId: null } }, false, "blocker.noPack"],
      ["game runs", { gameRunning: true }, false, "launch.running"],
      ["other task", { busyElsewhere: true }, false, "blocker.busyElsewhere.any"],
      ["working", { state: { ...ready, task: { status: "working", error: null } } }, false, null],
    ];
    for (const [name, over, canInstall, hint] of cases) {
      const bar = actionBar({ ...base, ...over } as ActionBarInputs);
      expect([bar.canInstall, bar.hint], name).toEqual([canInstall, hint]);
    }
  });
});

const AION2_PROGRESS = "aion2://progress";

describe("localization progress and install records", () => {
  it("maps the back end's progress events", () => {
    const cases: Array<[unknown, unknown]> = [
      [{ stage: "preparing" }, { stage: "preparing", percent: 0, fromCache: false }],
      [{ stage: "backup" }, { stage: "backup", percent: 5, fromCache: false }],
      [{ stage: "downloading", percentage: 50, total_bytes: 100 }, { stage: "downloading", percent: 45, fromCache: false }],
      [{ stage: "downloading", percentage: 500, total_bytes: 100 }, { stage: "downloading", percent: 80, fromCache: false }],
      [{ stage: "downloading", cached: true }, { stage: "downloading", percent: 80, fromCache: true }],
      [{ stage: "downloading", percentage: 50, total_bytes: 0 }, { stage: "downloading", percent: null, fromCache: false }],
      [{ stage: "downloading", percentage: 50, total_bytes: 2048, bytes_downloaded: 1024 }, { stage: "downloading", percent: 45, fromCache: false, bytes: { done: 1024, total: 2048 } }],
      [{ stage: "downloading", total_bytes: 0, bytes_downloaded: 1024 }, { stage: "downloading", percent: null, fromCache: false, bytes: { done: 1024, total: null } }],
      [{ stage: "downloading", cached: true, bytes_downloaded: 7 }, { stage: "downloading", percent: 80, fromCache: true, bytes: { done: 7, total: null } }],
      [{ stage: "restoring" }, { stage: "restoring", percent: null, fromCache: false }],
      [{ stage: "mystery" }, { stage: "installing", percent: null, fromCache: false }],
      [{ stage: "complete" }, { stage: "complete", percent: 100, fromCache: false }],
      ["nonsense", null],
    ];
    for (const [raw, want] of cases) expect(mapProgress(raw), JSON.stringify(raw)).toEqual(want);
  });

  it("reads every progress payload Aion 2's install writes, as recorded", () => {
    const cases: Array<[string, unknown]> = [
      ["preparing", { stage: "preparing", percent: 0, fromCache: false }],
      ["downloading", { stage: "downloading", percent: 45, fromCache: false, bytes: { done: 1048576, total: 2097152 } }],
      ["fromCache", { stage: "downloading", percent: 80, fromCache: true, bytes: { done: 2097152, total: 2097152 } }],
      ["backup", { stage: "backup", percent: 5, fromCache: false }],
      ["installing", { stage: "installing", percent: null, fromCache: false }],
      ["complete", { stage: "complete", percent: 100, fromCache: false }],
    ];
    expect(cases.map(([name]) => name).sort(), "every recorded payload is read").toEqual(Object.keys(recordedEvents().get(AION2_PROGRESS)?.payloads ?? {}).sort());
    for (const [name, want] of cases) expect(mapProgress(heldPayload(AION2_PROGRESS, recordedPayload(AION2_PROGRESS, name))), name).toEqual(want);
  });

  it("follows the install's progress, saves its record and reads it back", async () => {
    const records: Array<Record<string, unknown>> = [];
    const seen: Array<number | null> = [];
    bridge.handlers.set("save_localization_record", (args) => {
      records.push({ ...args, installedAt: 5 });
      return recordedAnswer("save_localization_record", "saved");
    });
    bridge.handlers.set("find_localization_record_by_path", () => {
      const last = records.at(-1);
      if (!last) return recordedAnswer("find_localization_record_by_path", "none");
      // The service keeps no game key in a record and writes no method it was not given.
      const { gameKey: _game, method, ...saved } = last;
      return { ...recordedAnswer<Record<string, unknown>>("find_localization_record_by_path", "found"), ...saved, ...(method ? { method } : {}) };
    });
    const c = controller();
    await c.init();
    await c.loadPlans(1);
    bridge.handlers.set("lostark_execute_localization", () => {
      for (const [event, handler] of listeners) {
        if (event !== "lostark://progress") continue;
        handler(heldPayload(event, recordedPayloadWith("lostark://progress", "downloading", { percentage: 100, bytes_downloaded: 10, total_bytes: 10 })));
        seen.push(c.store.getState().task.progress?.percent ?? null);
        handler(heldPayload(event, recordedPayload("lostark://progress", "backup")));
        seen.push(c.store.getState().task.progress?.percent ?? null);
      }
      return recordedAnswer("lostark_execute_localization", "installed");
    });
    await c.install("D:\\LOSTARK", 1);
    expect(seen).toEqual([80, 80]);
    expect(listeners).toEqual([]);
    expect(records).toEqual([{ gameKey: "lostark", serverRegionId: 1, platformId: 1, languageId: 1, fontId: 3, version: "1.2.0", installPath: "D:\\LOSTARK", releaseAt: 100, method: null, installedAt: 5 }]);
    const s = c.store.getState();
    expect([s.task.status, s.installed?.version, s.installedFolder]).toEqual(["success", "1.2.0", "D:\\LOSTARK"]);
  });

  it("reads a folder's record, or none when the records service fails", async () => {
    const c = controller();
    const cases: Array<[string, () => unknown, string | null]> = [
      ["record", answerRecorded("find_localization_record_by_path", "found", (r) => ({ ...(r as object), serverRegionId: 1, platformId: 1, languageId: 1, fontId: 3, version: "1.0.0", installPath: "D:\\LA", installedAt: 3 })), "1.0.0"],
      ["none", answerRecorded("find_localization_record_by_path", "none"), null],
      ["failed", () => { throw "获取应用数据目录失败: denied"; }, null],
    ];
    for (const [name, answer, version] of cases) {
      bridge.handlers.set("find_localization_record_by_path", answer);
      await c.readFolder("D:\\LA");
      expect(c.store.getState().installed?.version ?? null, name).toBe(version);
    }
    expect(bridge.callsOf("find_localization_record_by_path")[0]).toEqual({ gameKey: "lostark", installPath: "D:\\LA" });
    // A record in no form the records service writes reads as none.
    expect(readInstalled({ version: 3 })).toBeNull();
  });

  it("tells the version state of the selected plan", () => {
    const pack = { id: 9, serverRegionId: 1, platformId: 1, languageId: 1, fontId: 3 };
    const plan = { packId: 9, pack, label: "", languageName: "", fontName: "" };
    const rec = { serverRegionId: 1, platformId: 1, languageId: 1, fontId: 3, version: "1.0.0", installPath: "D:\\LA", installedAt: 0 };
    const latest = (version: string) => ({ version, releaseAt: 0, summary: "", maintenance: null });
    const cases: Array<[string, Parameters<typeof versionState>, string]> = [
      ["no region", [rec, plan, null, latest("1.0.0")], "none"],
      ["nothing installed", [null, plan, 1, latest("1.0.0")], "notInstalled"],
      ["other region", [{ ...rec, serverRegionId: 2 }, plan, 1, latest("1.0.0")], "notInstalled"],
      ["other plan", [{ ...rec, fontId: 4 }, plan, 1, latest("1.0.0")], "otherPlan"],
      ["update", [rec, plan, 1, latest("1.1.0")], "update"],
      ["current", [rec, plan, 1, latest("1.0.0")], "current"],
    ];
    for (const [name, args, want] of cases) expect(versionState(...args), name).toBe(want);
  });
});
