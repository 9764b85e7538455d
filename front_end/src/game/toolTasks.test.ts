import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { CURRENT_CONSENT } from "../flows/consent";
import { invoke } from "../ipc/core";
import { readToolLifecycle, TOOL_LIFECYCLE_KEY } from "../prefs/preferences";
import { installFakeBridge, notBuilt, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { recordedManifest, toolStoreOverBridge } from "../test/toolStoreKit";
import { createToolPrefs } from "./toolPrefs";
import { classifyInstallFailure, type LaunchContext, type ToolStore } from "./tools";
import { answerRecorded } from "../test/wire";

// Install tasks and removals as the automation uses them: automatic
// requests, holds for a launch, idle listeners, and removals that mark the
// tool prepared. The bridge answers as the back end would.

const SHA = "c0".repeat(32);
const TASKS_MANIFEST = recordedManifest([
  { id: "overlay", game: "poe1", name: "Overlay", kind: "runtime", listed: true, install: { package: { size: 4096, version: "2.0.0", sha256: SHA } } },
  { id: "bare", game: "poe1", name: "Bare", kind: "runtime", listed: true, install: {} },
]) as { tools: Array<Record<string, unknown>> };

interface World {
  signedIn: boolean;
  agreed: boolean;
  suspended: boolean;
  updateRunning: boolean;
}

let bridge: FakeBridge;
let world: World;
let tools: ToolStore;
let progress: Array<(payload: unknown) => void>;
let logged: string[];
let agreement: { asked: number; reopened: number; answer: ((agreed: boolean) => void) | null };
let reports: Array<Record<string, unknown>>;
const prefs = createToolPrefs({
  read: () => readToolLifecycle(window.localStorage.getItem(TOOL_LIFECYCLE_KEY)),
  write: (next) => window.localStorage.setItem(TOOL_LIFECYCLE_KEY, JSON.stringify(next)),
});

beforeEach(async () => {
  window.localStorage.clear();
  bridge = installFakeBridge();
  world = { signedIn: true, agreed: true, suspended: false, updateRunning: false };
  progress = [];
  logged = [];
  agreement = { asked: 0, reopened: 0, answer: null };
  reports = [];
  tools = toolStoreOverBridge({
    syncConsent: () => invoke("ext_consent_sync", { version: CURRENT_CONSENT, accepted: true }).then(() => undefined),
    withSignIn: async (action) => {
      if (!world.signedIn) return false;
      await action();
      return true;
    },
    onInstallProgress: (handler) => {
      progress.push(handler);
      return () => void progress.splice(progress.indexOf(handler), 1);
    },
    suspended: () => world.suspended,
    signedIn: () => world.signedIn,
    agreed: () => world.agreed,
    updateRunning: () => world.updateRunning,
    claimPreparation: (id) => void prefs.claimPreparation(id),
    log: (message) => logged.push(message),
    askAgreement: () => {
      agreement.asked += 1;
      return new Promise<boolean>((resolve) => (agreement.answer = resolve));
    },
    reopenAgreement: () => void (agreement.reopened += 1),
    reportError: (op, error, extra) => reports.push({ op, message: (error as Error).message, ...extra }),
  });
  bridge.handlers.set("ext_tools_manifest", () => TASKS_MANIFEST);
  bridge.handlers.set("ext_tools_probe", (args) => (args.ids as string[]).map((id) => ({ id, install: "notInstalled", version: null, needsReinstall: false })));
  await tools.init();
});
afterEach(() => removeFakeBridge());

const setProbe = (install: "installed" | "notInstalled", version: string | null, needsReinstall = false) =>
  tools.store.setState((s) => ({ probes: { ...s.probes, overlay: { id: "overlay", install, version, needsReinstall } } }));

describe("automatic install requests", () => {
  it("start only when nothing stands in the way, and never ask the user", async () => {
    const cases: Array<[string, Partial<World>, { claim?: boolean; canStart?: boolean; beforeInstall?: boolean }, boolean]> = [
      ["all fine", {}, {}, true],
      ["signed out", { signedIn: false }, {}, false],
      ["not agreed", { agreed: false }, {}, false],
      ["suspended", { suspended: true }, {}, false],
      ["claim lost", {}, { claim: false }, false],
      ["cannot start any more", {}, { canStart: false }, false],
      ["cancelled before install", {}, { beforeInstall: false }, false],
    ];
    for (const [name, over, options, installs] of cases) {
      bridge.calls = [];
      Object.assign(world, { signedIn: true, agreed: true, suspended: false }, over);
      setProbe("notInstalled", null);
      bridge.handlers.set("ext_tool_install", () => "2.0.0");
      const ok = await tools.install("overlay", {
        automatic: true,
        claimStart: () => options.claim ?? true,
        canStart: () => options.canStart ?? true,
        beforeInstall: () => options.beforeInstall ?? true,
      });
      expect([ok, bridge.callsOf("ext_tool_install").length], name).toEqual([installs, installs ? 1 : 0]);
      expect(tools.store.getState().tasks.overlay, name).toBeUndefined();
    }
  });

  it("passes the digest of a resumed package, and drops a failed automatic update without showing it", async () => {
    setProbe("installed", "1.0.0");
    bridge.handlers.set("ext_tool_install", NOT_BUILT_INSTALL);
    expect(await tools.install("overlay", { automatic: true, resumeSha256: SHA })).toBe(false);
    expect(bridge.callsOf("ext_tool_install")).toEqual([{ id: "overlay", resumeSha256: SHA }]);
    expect(tools.store.getState().tasks.overlay).toBeUndefined();
    expect(logged).toEqual(["tools.update"]);
    // A tool without a package: nothing at all for the automation.
    expect(await tools.install("bare", { automatic: true })).toBe(false);
    expect(tools.store.getState().tasks.bare).toBeUndefined();
  });

  it("resumes a paused install with the bytes already downloaded", async () => {
    setProbe("notInstalled", null);
    bridge.handlers.set("ext_tool_install", () => {
      progress.forEach((p) => p({ id: "overlay", stage: "download", done: 1500, total: 4096 }));
      throw { kind: "paused" };
    });
    await tools.install("overlay");
    expect(tools.store.getState().tasks.overlay).toMatchObject({ stage: "paused", done: 1500, total: 4096 });
    let startedWith: unknown = null;
    bridge.handlers.set("ext_tool_install", () => {
      startedWith = tools.store.getState().tasks.overlay;
      return "2.0.0";
    });
    expect(await tools.install("overlay", { automatic: true })).toBe(true);
    expect(startedWith).toMatchObject({ stage: "download", done: 1500, automatic: true });
  });

  it("marks held installs as launch preparation and tells idle listeners when any install ends", async () => {
    const idle: string[] = [];
    tools.subscribeIdle((id) => idle.push(id));
    const release = tools.holdForLaunch("overlay");
    const second = tools.holdForLaunch("overlay");
    let during: unknown = null;
    bridge.handlers.set("ext_tool_install", () => {
      during = tools.store.getState().tasks.overlay?.launchPreparation;
      throw "disk gone";
    });
    await tools.install("overlay");
    expect(during).toBe(true);
    release();
    release();
    expect(tools.isHeld("overlay")).toBe(true);
    second();
    expect(tools.isHeld("overlay")).toBe(false);
    world.signedIn = false;
    await tools.install("overlay");
    expect(idle).toEqual(["overlay", "overlay"]);
  });
});

const NOT_BUILT_INSTALL = notBuilt("ext_tool_install");

describe("automatic removals", () => {
  it("answer the reason of a skip and log the ones the front end decided", async () => {
    const uninstalled = () => ({ steps: [{ step: "uninstall", success: true, skipped: false, detail: null, warning: false }] });
    const cases: Array<[string, () => void, (() => unknown) | null, string, unknown[]]> = [
      ["removed", () => setProbe("installed", "1.0.0"), uninstalled, "removed", []],
      ["needs reinstall counts", () => setProbe("notInstalled", null, true), uninstalled, "removed", []],
      ["not installed", () => setProbe("notInstalled", null), uninstalled, "notEligible", [{ id: "overlay", reason: "notEligible" }]],
      ["program update runs", () => (setProbe("installed", "1.0.0"), (world.updateRunning = true)), uninstalled, "frontendBusy", [{ id: "overlay", reason: "frontendBusy" }]],
      ["back end: game runs", () => setProbe("installed", "1.0.0"), () => ({ steps: [{ step: "automaticSkipped", skipped: true, detail: "gameRunning", success: true, warning: false }] }), "gameRunning", []],
      ["back end: unknown reason", () => setProbe("installed", "1.0.0"), () => ({ steps: [{ step: "automaticSkipped", skipped: true, detail: "weird", success: true, warning: false }] }), "skipped", []],
      ["not built", () => setProbe("installed", "1.0.0"), () => NOT_BUILT_INSTALL(), "requestFailed", [{ id: "overlay", reason: "requestFailed" }]],
    ];
    for (const [name, arrange, answer, want, skips] of cases) {
      bridge.calls = [];
      world.updateRunning = false;
      arrange();
      bridge.handlers.set("ext_tools_probe", notBuilt("ext_tools_probe"));
      if (answer) bridge.handlers.set("ext_tool_remove", answer);
      expect(await tools.remove("overlay", true, true), name).toBe(want);
      expect(bridge.callsOf("ext_tool_auto_remove_skip"), name).toEqual(skips);
      // An automatic removal leaves no result on any page.
      expect(tools.store.getState().removals.overlay, name).toBeUndefined();
      for (const call of bridge.callsOf("ext_tool_remove")) expect(call, name).toEqual({ id: "overlay", purge: false, automatic: true });
    }
  });

  it("marks a removed tool as prepared, so automatic preparation leaves it removed", async () => {
    const cases: Array<[string, unknown, boolean]> = [
      ["uninstalled", { steps: [{ step: "uninstall", success: true, skipped: false, detail: null, warning: false }] }, true],
      ["uninstalled with a warning", { steps: [{ step: "uninstall", success: true, skipped: false, detail: null, warning: true }] }, false],
      ["uninstall skipped", { steps: [{ step: "uninstall", success: true, skipped: true, detail: null, warning: false }] }, false],
    ];
    for (const [name, report, prepared] of cases) {
      window.localStorage.clear();
      setProbe("installed", "2.0.0");
      bridge.handlers.set("ext_tool_remove", () => report);
      await tools.remove("overlay", false);
      expect(prefs.prepared("overlay"), name).toBe(prepared);
      expect(prefs.claimPreparation("overlay"), name).toBe(!prepared);
    }
  });
});

describe("launch refusals", () => {
  it("refuse while suspended or removing, and open a game-bound tool only beside its running game", async () => {
    const PBZ_MANIFEST = recordedManifest([...TASKS_MANIFEST.tools, { id: "pbz-helper", game: "pbz", name: "Helper", kind: "runtime", listed: true, install: {} }]);
    bridge.handlers.set("ext_tools_manifest", () => PBZ_MANIFEST);
    await tools.init();
    const here = { facts: null, gameDir: "D:\\PBZ", region: null };
    const cases: Array<[string, () => void, string, string, typeof here, boolean]> = [
      ["plain tool", () => undefined, "overlay", "open", here, true],
      ["suspended", () => (world.suspended = true), "overlay", "open", here, false],
      ["removal runs", () => tools.store.setState({ removals: { bare: { busy: true, report: [], error: null } } }), "overlay", "open", here, false],
      ["pbz running", () => bridge.handlers.set("game_running", () => true), "pbz-helper", "autoOpen", here, true],
      ["pbz not running", () => bridge.handlers.set("game_running", () => false), "pbz-helper", "open", here, false],
      ["pbz running check not built", () => bridge.handlers.set("game_running", () => Promise.reject("Command game_running is not built yet")), "pbz-helper", "open", here, false],
      ["pbz without folder", () => bridge.handlers.set("game_running", () => true), "pbz-helper", "open", { ...here, gameDir: null as unknown as string }, false],
      ["pbz play is not checked", () => bridge.handlers.set("game_running", () => false), "pbz-helper", "play", here, true],
    ];
    for (const [name, arrange, id, action, context, started] of cases) {
      world.suspended = false;
      tools.store.setState({ removals: {}, runs: {} });
      bridge.calls = [];
      bridge.handlers.set("ext_tool_launch", answerRecorded("ext_tool_launch", "handedOff"));
      arrange();
      expect(await tools.launch(id, action, context), name).toBe(started);
      expect(bridge.callsOf("ext_tool_launch").length, name).toBe(started ? 1 : 0);
    }
  });
});

const PAGE: LaunchContext = { facts: { game: "poe1", installs: [] }, gameDir: "/games/poe1", region: "steam" };
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("manual install requests", () => {
  it("wait for the user's agreement, ask again when asked twice, then install and open the tool with the page's facts", async () => {
    world.agreed = false;
    bridge.handlers.set("ext_consent_sync", answerRecorded("ext_consent_sync", "synced"));
    bridge.handlers.set("ext_tool_install", () => "2.0.0");
    bridge.handlers.set("ext_tool_write_facts", answerRecorded("ext_tool_write_facts", "written"));
    bridge.handlers.set("ext_tool_launch", answerRecorded("ext_tool_launch", "running"));
    const first = tools.install("overlay", { context: PAGE });
    await flush();
    expect(tools.store.getState().tasks.overlay?.stage).toBe("waitingAgreement");
    expect(await tools.install("overlay", { context: PAGE })).toBe(false);
    expect([agreement.asked, agreement.reopened]).toEqual([1, 1]);
    expect(bridge.callsOf("ext_tool_install")).toEqual([]);
    world.agreed = true;
    agreement.answer?.(true);
    expect(await first).toBe(true);
    expect(bridge.callsOf("ext_tool_launch")).toEqual([{ id: "overlay", action: "open", gameDir: "/games/poe1", region: "steam" }]);
    expect(tools.store.getState().tasks.overlay).toBeUndefined();
  });

  it("drop the task when the user does not agree, keeping a paused task as it was", async () => {
    world.agreed = false;
    bridge.handlers.set("ext_tool_install", () => "2.0.0");
    const paused = { stage: "paused" as const, done: 1024, total: 4096, updatingTo: null, error: null, launchPreparation: false, pauseRequested: false };
    for (const earlier of [undefined, paused]) {
      tools.store.setState({ tasks: earlier ? { overlay: earlier } : {} });
      const request = tools.install("overlay", { context: PAGE });
      await flush();
      agreement.answer?.(false);
      expect(await request).toBe(false);
      expect(tools.store.getState().tasks.overlay).toEqual(earlier);
    }
    expect(bridge.callsOf("ext_tool_install")).toEqual([]);
  });

  it("open nothing after an install that resumed a package or was held for a game launch", async () => {
    bridge.handlers.set("ext_consent_sync", answerRecorded("ext_consent_sync", "synced"));
    bridge.handlers.set("ext_tool_install", () => "2.0.0");
    expect(await tools.install("overlay", { context: PAGE, resumeSha256: SHA })).toBe(true);
    const release = tools.holdForLaunch("overlay");
    expect(await tools.install("overlay", { context: PAGE })).toBe(true);
    release();
    expect(bridge.callsOf("ext_tool_launch")).toEqual([]);
  });

  it("report a failed install with its kind, the game with its region and the folder", async () => {
    bridge.handlers.set("ext_consent_sync", answerRecorded("ext_consent_sync", "synced"));
    bridge.handlers.set("ext_tool_install", () => {
      throw { kind: "installIncomplete", code: 3010 };
    });
    expect(await tools.install("overlay", { context: PAGE })).toBe(false);
    expect(reports).toEqual([{ op: "tools.prepare", message: "工具 overlay 准备失败", code: "installIncomplete", game: { key: "poe1", region: "steam" }, gameDir: "/games/poe1" }]);
    expect(tools.store.getState().tasks.overlay?.error).toEqual({ kind: "installIncomplete", code: 3010 });
  });
});

describe("install failures", () => {
  it("keep the back end's class, and read anything else as a download failure with its text", () => {
    const cases: Array<[unknown, unknown]> = [
      [{ kind: "paused" }, "paused"],
      [{ kind: "unavailable" }, { kind: "unavailable" }],
      [{ kind: "hashMismatch" }, { kind: "hashMismatch" }],
      [{ kind: "download", raw: "连接超时" }, { kind: "download", raw: "连接超时" }],
      [{ kind: "diskFull", drive: "C:", need: 10, free: 2 }, { kind: "diskFull", drive: "C:", need: 10, free: 2 }],
      [{ kind: "badSignature", raw: "signer" }, { kind: "badSignature", raw: "signer" }],
      [{ kind: "installFailed", code: null, raw: "installer timeout" }, { kind: "installFailed", code: null, raw: "installer timeout" }],
      [{ kind: "installIncomplete", code: -1 }, { kind: "installIncomplete", code: -1 }],
      [{ kind: "diskFull", drive: "C:" }, { kind: "download", raw: '{"kind":"diskFull","drive":"C:"}' }],
      [{ kind: "busy" }, { kind: "busy" }],
      ["Command ext_tool_install is not built yet", { kind: "download", raw: "Command ext_tool_install is not built yet" }],
    ];
    for (const [error, want] of cases) expect(classifyInstallFailure(error), JSON.stringify(error)).toEqual(want);
  });
});
