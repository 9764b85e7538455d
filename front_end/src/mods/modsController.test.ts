// The mods controller of one folder over the fake bridge: the commands it
// sends, what the back end's reports, refusals and progress events make of
// its jobs and errors, and the dialogs it asks before acting.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { invoke } from "../ipc/core";
import { onEvent } from "../ipc/event";
import { installFakeBridge, removeFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { modsFailure, modsReport, modsRow } from "../test/modsWire";
import { recordedAnswer, recordedError, recordedPayload } from "../test/wire";
import { createModsController, rebuildJobs, reasonText, type CatalogItemFacts, type ModsController, type StatusReport } from "./modsController";

const ROOT = "D:\\Games\\VevidovORO";
let bridge: FakeBridge;
let nextEventId = 1;
let consent = true;
let catalog: CatalogItemFacts[] = [];

type Fields = Record<string, unknown>;
const row = modsRow;
const answer = (rows: unknown[], extra: Record<string, unknown> = {}) => modsReport(rows, { opId: "900", ...extra });

/** A progress event of this folder as the back end sends it, with `over` applied. */
const progress = (over: Fields): Fields => ({ ...recordedPayload<Fields>("mods://progress", "downloading"), game: "pbz", root: ROOT, ...over });

function deliver(event: string, payload: unknown): void {
  for (const args of bridge.callsOf("shell:event_listen") as { event: string; handler: number }[]) {
    if (args.event === event) bridge.runCallback(args.handler, { event, id: 0, payload });
  }
}

function controller(): ModsController {
  return createModsController({
    invoke: (c, a) => invoke(c, a),
    listen: (event, handler) => onEvent(event, handler),
    game: "pbz",
    root: ROOT,
    consentGranted: () => consent,
    catalog: () => catalog,
    sameFolder: (a, b) => a.toLowerCase() === b.toLowerCase(),
  });
}

/** A command whose answer the test gives later. */
function held(cmd: string) {
  const gate: { resolve: (v: unknown) => void; reject: (e: unknown) => void } = { resolve: () => {}, reject: () => {} };
  bridge.handlers.set(cmd, () => new Promise((resolve, reject) => Object.assign(gate, { resolve, reject })));
  return gate;
}

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.handlers.set("shell:event_listen", () => nextEventId++);
  consent = true;
  catalog = [
    { id: "lantern-lights", name: "灯笼光效" },
    { id: "tide-core", name: "潮汐核心" },
    { id: "tide-hud", name: "潮汐界面", dependencies: [{ kind: "required", modId: "tide-core" }] },
    { id: "tide-map", name: "潮汐地图", dependencies: [{ kind: "required", modId: "tide-hud" }] },
  ];
});
afterEach(() => removeFakeBridge());

describe("status", () => {
  it("reads the folder's report and marks a failed read unavailable", async () => {
    bridge.handlers.set("mods_status", () => answer([row("tide-core")]));
    const mods = controller();
    await mods.readStatus();
    expect(bridge.callsOf("mods_status")).toEqual([{ game: "pbz", root: ROOT }]);
    expect(mods.store.getState().status).toBe("ready");
    expect(mods.store.getState().report?.rows[0]?.installedVersion).toBe("1.0.0");
    bridge.handlers.set("mods_status", () => {
      throw { ...recordedError<Fields>("mods_status", "gameRootMissing"), message: "读不到" };
    });
    await mods.readStatus();
    expect(mods.store.getState().status).toBe("failed");
  });

  it("waits for the running operation and merges the reads asked meanwhile into one", async () => {
    bridge.handlers.set("mods_status", () => answer([]));
    const install = held("mods_install");
    const mods = controller();
    mods.request({ kind: "install", id: "lantern-lights" });
    void mods.readStatus();
    void mods.readStatus();
    await settle();
    expect(bridge.callsOf("mods_status")).toHaveLength(0);
    install.resolve(answer([row("lantern-lights")]));
    await mods.idle();
    expect(bridge.callsOf("mods_status")).toHaveLength(1);
  });

  it("drops a read that a reconnect overtook", async () => {
    const read = held("mods_status");
    const mods = controller();
    const pending = mods.readStatus();
    mods.disconnect();
    read.resolve(answer([row("tide-core")]));
    await pending;
    expect(mods.store.getState().report).toBeNull();
  });
});

describe("jobs from a report", () => {
  const report = (lastFailure: StatusReport["lastFailure"], rows: StatusReport["rows"] = []): StatusReport => ({ opId: "1", rows, lastFailure, changedModIds: [] });
  it.each([
    { rollback: "pending" as const, phase: "recovering" },
    { rollback: "clean" as const, phase: "failed" },
    { rollback: "partial" as const, phase: "partial" },
  ])("marks a failure with rollback $rollback as $phase", ({ rollback, phase }) => {
    const jobs = rebuildJobs({ "tide-core": { phase: "queued" } }, report({ opId: "77", modIds: ["tide-hud"], rollback, reason: "failed", relatedModIds: [] }));
    expect(jobs).toEqual({ "tide-hud": { phase, failureId: "77" } });
  });

  it("keeps the retry of the same failure and queues installs that wait for the game", () => {
    const waiting = { ...row("tide-map"), pendingAction: "install", reason: "gameRunning", state: "pending" } as StatusReport["rows"][number];
    const jobs = rebuildJobs(
      { "tide-hud": { phase: "failed", retryAction: { kind: "install", id: "tide-hud" }, raw: "坏了", failureId: "77" } },
      report({ opId: "77", modIds: ["tide-hud"], rollback: "partial", reason: "failed", relatedModIds: [] }, [waiting]),
    );
    expect(jobs["tide-hud"]).toEqual({ phase: "partial", retryAction: { kind: "install", id: "tide-hud" }, raw: "坏了", failureId: "77" });
    expect(jobs["tide-map"]).toEqual({ phase: "queued" });
  });
});

describe("operations", () => {
  it("installs with progress of the running operation only and notes the mods installed with it", async () => {
    bridge.handlers.set("mods_status", () => answer([]));
    const mods = controller();
    await mods.connect();
    await mods.readStatus();
    const install = held("mods_install");
    expect(mods.request({ kind: "install", id: "tide-hud" })).toBe(true);
    await settle();
    expect(bridge.callsOf("mods_install")).toEqual([{ game: "pbz", root: ROOT, modIds: ["tide-hud"], replace: [] }]);
    expect(mods.store.getState().jobs["tide-hud"]).toEqual({ phase: "starting", operation: "install" });
    deliver("mods://progress", progress({ root: ROOT.toUpperCase(), opId: "41", modId: "tide-hud", stage: "downloading", received: 333, total: 1000 }));
    expect(mods.store.getState().jobs["tide-hud"]).toMatchObject({ phase: "downloading", percent: 33 });
    deliver("mods://progress", progress({ root: ROOT, opId: "12", modId: "tide-hud", stage: "verifying", received: 0, total: null }));
    deliver("mods://progress", progress({ root: "E:\\Other", opId: "41", modId: "tide-hud", stage: "verifying", received: 0, total: null }));
    expect(mods.store.getState().jobs["tide-hud"]).toMatchObject({ phase: "downloading", percent: 33 });
    deliver("mods://progress", progress({ root: ROOT, opId: "41", modId: "tide-core", stage: "installing", received: 0, total: null }));
    expect(mods.store.getState().jobs["tide-core"]).toMatchObject({ phase: "installing" });
    install.resolve(answer([row("tide-core"), row("tide-hud")], { changedModIds: ["tide-core", "tide-hud"] }));
    await mods.idle();
    const s = mods.store.getState();
    expect(s.jobs).toEqual({});
    expect(s.running).toBeNull();
    expect(s.notices["tide-hud"]).toBe("一起装了「潮汐核心」");
    deliver("mods://progress", progress({ root: ROOT, opId: "41", modId: "tide-hud", stage: "downloading", received: 1, total: 2 }));
    expect(mods.store.getState().jobs).toEqual({});
  });

  // A download's percent is the floor of received over total: it reaches
  // 100 only with the last byte, and a total the back end does not know
  // (null, or none yet) gives no percent.
  it.each([
    { received: 0, total: 1048576, percent: 0 },
    { received: 1, total: 1048576, percent: 0 },
    { received: 2, total: 3, percent: 66 },
    { received: 999, total: 1000, percent: 99 },
    { received: 1048575, total: 1048576, percent: 99 },
    { received: 1048576, total: 1048576, percent: 100 },
    { received: 1100, total: 1000, percent: 100 },
    { received: 5, total: null, percent: undefined },
    { received: 5, total: 0, percent: undefined },
  ])("shows $received of $total bytes downloaded as $percent %", async ({ received, total, percent }) => {
    held("mods_install");
    const mods = controller();
    await mods.connect();
    expect(mods.request({ kind: "install", id: "tide-hud" })).toBe(true);
    await settle();
    deliver("mods://progress", progress({ opId: "41", modId: "tide-hud", stage: "downloading", received, total }));
    const job = mods.store.getState().jobs["tide-hud"]!;
    expect([job.phase, job.percent]).toEqual(["downloading", percent]);
  });

  it("runs one operation at a time", async () => {
    held("mods_install");
    const mods = controller();
    expect(mods.request({ kind: "install", id: "tide-core" })).toBe(true);
    expect(mods.request({ kind: "update", id: "lantern-lights" })).toBe(false);
    await settle();
    expect(bridge.calls.filter((c) => c.cmd.startsWith("mods_"))).toHaveLength(1);
  });

  it("refuses install, update, override and enabling without the agreement, but lets a mod be switched off", async () => {
    consent = false;
    bridge.handlers.set("mods_set_enabled", () => answer([row("lantern-lights", { desiredEnabled: false })]));
    const mods = controller();
    for (const action of [{ kind: "install", id: "a" }, { kind: "update", id: "a" }, { kind: "override", id: "a" }, { kind: "enable", id: "a", enabled: true }] as const) {
      expect(mods.request(action)).toBe(false);
    }
    expect(mods.request({ kind: "enable", id: "lantern-lights", enabled: false })).toBe(true);
    await mods.idle();
    expect(bridge.calls.filter((c) => c.cmd.startsWith("mods_")).map((c) => c.cmd)).toEqual(["mods_set_enabled"]);
  });

  it("keeps a failed install's rollback state, retry and raw text, then reads the status again", async () => {
    bridge.handlers.set("mods_install", () => {
      throw { ...recordedError<Fields>("mods_install", "gameRunning"), opId: "55", reason: "failed", osCode: 32, message: "写入失败; Mod 回滚待恢复: 游戏正在运行" };
    });
    const failureReport = answer([], { lastFailure: modsFailure({ opId: "55", modIds: ["tide-core"], rollback: "pending", reason: "failed" }) });
    bridge.handlers.set("mods_status", () => failureReport);
    const mods = controller();
    mods.request({ kind: "install", id: "tide-core" });
    await mods.idle();
    const s = mods.store.getState();
    expect(s.errors["tide-core"]).toEqual({ opId: "55", reason: "failed", relatedModIds: [], osCode: 32 });
    expect(s.jobs["tide-core"]).toEqual({ phase: "recovering", retryAction: { kind: "install", id: "tide-core" }, raw: "写入失败; Mod 回滚待恢复: 游戏正在运行", failureId: "55" });
    expect(bridge.callsOf("mods_status")).toHaveLength(1);
    // While the rollback waits for the game, nothing else runs.
    expect(mods.request({ kind: "install", id: "lantern-lights" })).toBe(false);
  });

  it("asks for a replacement when the back end reports a conflict, and sends the replaced ids", async () => {
    bridge.handlers.set("mods_install", () => {
      throw { ...recordedError<Fields>("mods_install", "conflict"), opId: "60", rollback: "clean", relatedModIds: ["lantern-lights"], message: "conflict" };
    });
    const mods = controller();
    mods.request({ kind: "install", id: "tide-core" });
    await mods.idle();
    const dialog = mods.store.getState().dialog!;
    expect(dialog.title).toBe("改用「潮汐核心」？");
    expect(dialog.choices).toHaveLength(1);
    bridge.handlers.set("mods_install", () => answer([row("tide-core")]));
    mods.choose(dialog.choices[0]!);
    await mods.idle();
    expect(bridge.callsOf("mods_install").at(-1)).toEqual({ game: "pbz", root: ROOT, modIds: ["tide-core"], replace: ["lantern-lights"] });
  });

  it("offers no replacement for a conflict with the legacy collector mod", async () => {
    bridge.handlers.set("mods_status", () => answer([row("tide-core", { installedVersion: null, state: "notInstalled", reason: "conflict", relatedModIds: ["trellan-overlay-mod"] })]));
    const mods = controller();
    await mods.readStatus();
    mods.request({ kind: "install", id: "tide-core" });
    const dialog = mods.store.getState().dialog!;
    expect(dialog.choices).toEqual([]);
    expect(dialog.body).toBe(reasonText("conflict", ["trellan-overlay-mod"], () => null));
    expect(bridge.callsOf("mods_install")).toHaveLength(0);
  });

  it("asks whether to remove the mods that need the one removed; choosing all sends cascade true", async () => {
    bridge.handlers.set("mods_status", () => answer([row("tide-core"), row("tide-hud"), row("tide-map")]));
    bridge.handlers.set("mods_remove", () => answer([]));
    const mods = controller();
    await mods.readStatus();
    mods.request({ kind: "remove", id: "tide-core" });
    const dialog = mods.store.getState().dialog!;
    expect(dialog.title).toBe("「潮汐核心」还被其他 Mod 使用");
    expect(dialog.choices.map((c) => c.action)).toEqual([
      { kind: "remove", id: "tide-core", cascade: "only" },
      { kind: "remove", id: "tide-core", cascade: "all" },
    ]);
    mods.choose(dialog.choices[1]!);
    await mods.idle();
    expect(bridge.callsOf("mods_remove")).toEqual([{ game: "pbz", root: ROOT, modId: "tide-core", cascade: true }]);
  });

  it("confirms remove-all with the count of installed mods", async () => {
    bridge.handlers.set("mods_status", () => answer([row("tide-core"), row("lantern-lights", { desiredEnabled: false })]));
    bridge.handlers.set("mods_remove_all", () => answer([]));
    const mods = controller();
    await mods.readStatus();
    mods.request({ kind: "removeAll" });
    const dialog = mods.store.getState().dialog!;
    expect(dialog.body).toContain("会移除Lanternhall装的 2 个 Mod");
    expect(bridge.callsOf("mods_remove_all")).toHaveLength(0);
    mods.choose(null);
    expect(mods.store.getState().dialog).toBeNull();
    mods.request({ kind: "removeAll" });
    mods.choose(mods.store.getState().dialog!.choices[0]!);
    await mods.idle();
    expect(bridge.callsOf("mods_remove_all")).toEqual([{ game: "pbz", root: ROOT }]);
  });
});

describe("failure record", () => {
  it("dismisses the last failure unless its rollback waits, and drops a consent failure once the agreement is accepted", async () => {
    let report = answer([row("tide-core", { reason: "consent", state: "blocked" })], { lastFailure: modsFailure({ opId: "70", modIds: ["tide-core"], rollback: "clean", reason: "consent" }) });
    bridge.handlers.set("mods_status", () => report);
    bridge.handlers.set("mods_dismiss_failure", () => recordedAnswer("mods_dismiss_failure", "dismissed"));
    const mods = controller();
    await mods.afterConsent();
    expect(bridge.callsOf("mods_dismiss_failure")).toHaveLength(0);
    expect(mods.store.getState().errors["tide-core"]?.reason).toBe("consent");
    report = answer([row("tide-core")], { lastFailure: modsFailure({ opId: "70", modIds: ["tide-core"], rollback: "clean", reason: "consent" }) });
    await mods.afterConsent();
    expect(bridge.callsOf("mods_dismiss_failure")).toEqual([{ game: "pbz", root: ROOT, opId: "70" }]);
  });

  it("never dismisses a failure whose rollback is pending", async () => {
    bridge.handlers.set("mods_status", () => answer([], { lastFailure: modsFailure({ opId: "80", modIds: ["tide-core"], rollback: "pending", reason: "failed" }) }));
    const mods = controller();
    await mods.readStatus();
    await mods.dismissFailure();
    expect(bridge.callsOf("mods_dismiss_failure")).toHaveLength(0);
    expect(mods.store.getState().jobs["tide-core"]?.phase).toBe("recovering");
  });
});

describe("events", () => {
  it("reads again on the folder's file and runtime events only", async () => {
    bridge.handlers.set("mods_status", () => answer([]));
    const mods = controller();
    await mods.connect();
    deliver("game-files-changed", { game: "pbz", root: ROOT });
    await mods.idle();
    deliver("game-runtime-state", { ...recordedPayload<object>("game-runtime-state", "placed"), game: "pbz", root: "E:\\Elsewhere" });
    deliver("game-runtime-state", { ...recordedPayload<object>("game-runtime-state", "placed"), game: "gta6", root: ROOT });
    await mods.idle();
    expect(bridge.callsOf("mods_status")).toHaveLength(1);
    mods.disconnect();
    deliver("game-runtime-state", { ...recordedPayload<object>("game-runtime-state", "placed"), game: "pbz", root: ROOT });
    await mods.idle();
    expect(bridge.callsOf("mods_status")).toHaveLength(1);
  });

  it("fails to connect when a listener cannot be set up", async () => {
    bridge.handlers.set("shell:event_listen", () => {
      throw "no events";
    });
    await expect(controller().connect()).rejects.toBe("no events");
  });
});

describe("the command of each action", () => {
  it("sends update, the override after its confirmation, and switch-all-off with the folder", async () => {
    bridge.handlers.set("mods_status", () => answer([row("tide-core"), row("lantern-lights")]));
    for (const cmd of ["mods_update", "mods_override_unverified", "mods_disable_all"]) {
      bridge.handlers.set(cmd, () => answer([row("tide-core"), row("lantern-lights", { desiredEnabled: false })]));
    }
    const mods = controller();
    await mods.readStatus();
    expect(mods.request({ kind: "update", id: "tide-core" })).toBe(true);
    await mods.idle();
    expect(mods.request({ kind: "override", id: "lantern-lights" })).toBe(true);
    expect(bridge.callsOf("mods_override_unverified")).toHaveLength(0);
    mods.choose(mods.store.getState().dialog!.choices[0]!);
    await mods.idle();
    expect(mods.request({ kind: "disableAll" })).toBe(true);
    await mods.idle();
    expect(bridge.calls.filter((c) => ["mods_update", "mods_override_unverified", "mods_disable_all"].includes(c.cmd))).toEqual([
      { cmd: "mods_update", args: { game: "pbz", root: ROOT, modId: "tide-core", replace: [] } },
      { cmd: "mods_override_unverified", args: { game: "pbz", root: ROOT, modId: "lantern-lights", replace: [] } },
      { cmd: "mods_disable_all", args: { game: "pbz", root: ROOT } },
    ]);
  });
});
