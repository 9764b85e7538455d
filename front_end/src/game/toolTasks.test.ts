import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { invoke } from "../ipc/core";
import { readToolLifecycle, TOOL_LIFECYCLE_KEY } from "../prefs/preferences";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { createToolPrefs } from "./toolPrefs";
import { createToolStore, type ToolStore } from "./tools";

// Install tasks and removals as the automation uses them: automatic
// requests, holds for a launch, idle listeners, and removals that mark the
// tool prepared. The bridge answers as the back end would.

const SHA = "c0".repeat(32);
const TASKS_MANIFEST = {
  tools: [
    { id: "overlay", game: "poe1", name: "Overlay", kind: "runtime", listed: true, install: { package: { size: 4096, version: "2.0.0", sha256: SHA } } },
    { id: "bare", game: "poe1", name: "Bare", kind: "runtime", listed: true, install: {} },
  ],
  resumeTools: [],
};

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
  tools = createToolStore({
    invoke: (cmd, args) => invoke(cmd, args),
    now: () => 0,
    syncConsent: () => invoke("ext_consent_sync", {}).then(() => undefined),
    withSignIn: async (action) => {
      if (!world.signedIn) return false;
      await action();
      return true;
    },
    onInstallProgress: (handler) => {
      progress.push(handler);
      return () => void progress.splice(progress.indexOf(handler), 1);
    },
    setTimer: () => {},
    suspended: () => world.suspended,
    signedIn: () => world.signedIn,
    agreed: () => world.agreed,
    updateRunning: () => world.updateRunning,
    claimPreparation: (id) => void prefs.claimPreparation(id),
    log: (message) => logged.push(message),
  });
  bridge.handlers.set("ext_tools_manifest", () => TASKS_MANIFEST);
  bridge.handlers.set("ext_tools_probe", (args) => (args.ids as string[]).map((id) => ({ id, install: "notInstalled" })));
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

const NOT_BUILT_INSTALL = () => {
  throw "Command ext_tool_install is not built yet";
};

describe("automatic removals", () => {
  it("answer the reason of a skip and log the ones the front end decided", async () => {
    const uninstalled = () => ({ steps: [{ step: "uninstall", success: true }] });
    const cases: Array<[string, () => void, (() => unknown) | null, string, unknown[]]> = [
      ["removed", () => setProbe("installed", "1.0.0"), uninstalled, "removed", []],
      ["needs reinstall counts", () => setProbe("notInstalled", null, true), uninstalled, "removed", []],
      ["not installed", () => setProbe("notInstalled", null), uninstalled, "notEligible", [{ id: "overlay", reason: "notEligible" }]],
      ["program update runs", () => (setProbe("installed", "1.0.0"), (world.updateRunning = true)), uninstalled, "frontendBusy", [{ id: "overlay", reason: "frontendBusy" }]],
      ["back end: game runs", () => setProbe("installed", "1.0.0"), () => ({ steps: [{ step: "automaticSkipped", skipped: true, detail: "gameRunning" }] }), "gameRunning", []],
      ["back end: unknown reason", () => setProbe("installed", "1.0.0"), () => ({ steps: [{ step: "automaticSkipped", skipped: true, detail: "weird" }] }), "skipped", []],
      ["not built", () => setProbe("installed", "1.0.0"), () => NOT_BUILT_INSTALL(), "requestFailed", [{ id: "overlay", reason: "requestFailed" }]],
    ];
    for (const [name, arrange, answer, want, skips] of cases) {
      bridge.calls = [];
      world.updateRunning = false;
      arrange();
      bridge.handlers.set("ext_tools_probe", () => {
        throw "Command ext_tools_probe is not built yet";
      });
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
      ["uninstalled", { steps: [{ step: "uninstall", success: true }] }, true],
      ["uninstalled with a warning", { steps: [{ step: "uninstall", success: true, warning: true }] }, false],
      ["uninstall skipped", { steps: [{ step: "uninstall", success: true, skipped: true }] }, false],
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
    const PBZ_MANIFEST = { tools: [...TASKS_MANIFEST.tools, { id: "pbz-helper", game: "pbz", name: "Helper", kind: "runtime", listed: true, install: {} }], resumeTools: [] };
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
      bridge.handlers.set("ext_tool_launch", () => ({ status: "handedOff" }));
      arrange();
      expect(await tools.launch(id, action, context), name).toBe(started);
      expect(bridge.callsOf("ext_tool_launch").length, name).toBe(started ? 1 : 0);
    }
  });
});
