import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CURRENT_CONSENT } from "../flows/consent";
import { createQuitFlow } from "../flows/quit";
import { invoke } from "../ipc/core";
import { readToolLifecycle, TOOL_LIFECYCLE_KEY } from "../prefs/preferences";
import { installFakeBridge, notBuilt, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import {
  createToolAutomation,
  openBlocker,
  prepareBlocker,
  readGameProcess,
  sameFolder,
  updateBlocker,
  type ToolAutomation,
  type ToolFacts,
  type WatchedInstall,
} from "./toolAutomation";
import { pageContextOf } from "./toolAutomationPage";
import { createToolPrefs } from "./toolPrefs";
import { recordedManifest, toolStoreOverBridge } from "../test/toolStoreKit";
import { readTool, toolContext, type Tool, type ToolStore } from "./tools";
import { answerRecorded } from "../test/wire";

// The tool automation on fake timers, with the real tool store, the real
// stored preferences and the bridge answering as the back end would.

const SHA_NEW = "a1".repeat(32);
const AUTO_MANIFEST = recordedManifest([
  { id: "overlay", game: "poe1", name: "Overlay", kind: "runtime", listed: true, install: { package: { size: 100, version: "2.0.0", sha256: SHA_NEW } } },
  { id: "filter", game: "poe1", name: "Filter", kind: "content", listed: true, install: { package: { size: 10, version: "1.0.0", sha256: "b2".repeat(32) } } },
  { id: "companion", game: "aion2", name: "Companion", kind: "runtime", listed: true, install: { package: { size: 10, version: "1.0.0", sha256: "c3".repeat(32) } } },
]) as { tools: Array<Record<string, unknown>>; resumeTools: string[] };
const POE: WatchedInstall = { game: "poe1", region: "official", installRoot: "D:\\Games\\PoE\\", source: "steam", platform: "Steam" };

interface Setting {
  signedIn: boolean;
  agreed: boolean;
  suspended: boolean;
}

let bridge: FakeBridge;
let setting: Setting;
let suspensionListeners: Set<() => void>;
const openStored = () =>
  createToolPrefs({
    read: () => readToolLifecycle(window.localStorage.getItem(TOOL_LIFECYCLE_KEY)),
    write: (next) => window.localStorage.setItem(TOOL_LIFECYCLE_KEY, JSON.stringify(next)),
  });

async function drain(): Promise<void> {
  for (let i = 0; i < 40; i += 1) await Promise.resolve();
}

function answerProbes(installed: Record<string, string>): void {
  bridge.handlers.set("ext_tools_probe", (args) =>
    (args.ids as string[]).map((id) => (installed[id] ? { id, install: "installed", version: installed[id], needsReinstall: false } : { id, install: "notInstalled", version: null, needsReinstall: false })),
  );
}

/** A running program: its tool store loaded, the automation started and the Path of Exile install watched. */
async function boot(installed: Record<string, string>, watched: WatchedInstall[] = [POE]): Promise<{ tools: ToolStore; automation: ToolAutomation }> {
  answerProbes(installed);
  const prefs = openStored();
  const tools = toolStoreOverBridge({
    now: () => Date.now(),
    withSignIn: async (action) => {
      await action();
      return true;
    },
    setTimer: (fn, ms) => setTimeout(fn, ms),
    suspended: () => setting.suspended,
    signedIn: () => setting.signedIn,
    agreed: () => setting.agreed,
    claimPreparation: (id) => void prefs.claimPreparation(id),
  });
  const automation = createToolAutomation({
    tools,
    prefs,
    invoke: (cmd, args) => invoke(cmd, args),
    signedIn: () => setting.signedIn,
    agreed: () => setting.agreed,
    syncConsent: () => invoke("ext_consent_sync", { version: CURRENT_CONSENT, accepted: true }).then(() => undefined),
    suspension: {
      isSuspended: () => setting.suspended,
      setSuspended: (value) => {
        setting.suspended = value;
        suspensionListeners.forEach((changed) => changed());
      },
      subscribe: (changed) => {
        suspensionListeners.add(changed);
        return () => void suspensionListeners.delete(changed);
      },
    },
    watchChanges: () => () => {},
    now: () => Date.now(),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (handle) => clearTimeout(handle as number),
  });
  await tools.init();
  automation.start();
  automation.watches(watched);
  await drain();
  return { tools, automation };
}

const launchesOf = (id: string) => bridge.callsOf("ext_tool_launch").filter((c) => (c as { id: string }).id === id);
const process = (pid: number, state = "running", installRoot = "d:/games/poe") => ({ game: "poe1", pid, state, installRoot });

beforeEach(() => {
  vi.useFakeTimers();
  window.localStorage.clear();
  bridge = installFakeBridge();
  setting = { signedIn: true, agreed: true, suspended: false };
  suspensionListeners = new Set();
  bridge.handlers.set("ext_tools_manifest", () => AUTO_MANIFEST);
  bridge.handlers.set("ext_tool_launch", answerRecorded("ext_tool_launch", "running"));
  bridge.handlers.set("network_metered", answerRecorded("network_metered", "metered", () => false));
  bridge.handlers.set("game_running", () => false);
  bridge.handlers.set("ext_tools_running", answerRecorded("ext_tools_running", "none"));
});
afterEach(() => {
  vi.useRealTimers();
  removeFakeBridge();
});

describe("game process events", () => {
  it("accept process ids from 1 to 4294967295 only", () => {
    const cases: Array<[unknown, boolean]> = [
      [1, true],
      [4294967295, true],
      [0, false],
      [4294967296, false],
      [12.5, false],
      ["77", false],
      [-3, false],
    ];
    for (const [pid, ok] of cases) expect(readGameProcess({ game: "poe1", pid, state: "running", installRoot: "D:\\PoE" }) !== null, String(pid)).toBe(ok);
  });

  it("compare folders without case, separator kind or a trailing separator", () => {
    const cases: Array<[string, string, boolean]> = [
      ["D:\\Games\\PoE\\", "d:/games/poe", true],
      ["D:\\Games\\PoE", "D:\\GAMES\\POE\\\\", true],
      ["D:\\Games\\PoE", "D:\\Games\\PoE2", false],
      ["D:\\Games\\PoE", "E:\\Games\\PoE", false],
    ];
    for (const [a, b, same] of cases) expect(sameFolder(a, b), `${a} ${b}`).toBe(same);
  });
});

describe("opening tools with their game", () => {
  it("opens a runtime tool once per game process, and again for a new process", async () => {
    // Handed off: the tool does not report itself running, so only the marks keep it from opening twice.
    bridge.handlers.set("ext_tool_launch", answerRecorded("ext_tool_launch", "handedOff"));
    const { automation } = await boot({ overlay: "2.0.0", filter: "1.0.0" });
    automation.event(process(4242));
    await drain();
    await automation.reconcile();
    automation.event(process(4242));
    await drain();
    expect(launchesOf("overlay")).toEqual([
      {
        id: "overlay",
        action: "autoOpen",
        gameDir: "D:\\Games\\PoE\\",
        region: "official",
        gamePid: 4242,
      },
    ]);
    // Content tools never open on their own.
    expect(launchesOf("filter")).toEqual([]);
    automation.event(process(4242, "exited"));
    automation.event(process(5150, "running", "D:\\GAMES\\PoE"));
    await drain();
    expect(launchesOf("overlay").map((c) => (c as { gamePid: number }).gamePid)).toEqual([4242, 5150]);
    expect(bridge.callsOf("ext_tool_write_facts")[0]).toEqual({
      id: "overlay",
      facts: { game: "poe1", installs: [{ dir: "D:\\Games\\PoE\\", dirSource: "steam", current: true, region: { value: "official", source: "steam", verified: true }, channel: { value: "Steam", source: "steam", verified: true } }] },
    });
  });

  it("opens nothing for an unwatched folder, a tool switched off, or one already running", async () => {
    const cases: Array<[string, () => void, unknown]> = [
      ["other folder", () => undefined, process(1, "running", "D:\\Other\\PoE")],
      ["autoOpen off", () => openStored().setAutoOpen("overlay", false), process(2)],
      ["no agreement", () => (setting.agreed = false), process(3)],
      ["tool already runs", () => bridge.handlers.set("ext_tools_running", answerRecorded("ext_tools_running", "running", () => ["overlay"])), process(4)],
    ];
    for (const [name, arrange, event] of cases) {
      bridge.calls = [];
      window.localStorage.clear();
      setting.agreed = true;
      bridge.handlers.set("ext_tools_running", answerRecorded("ext_tools_running", "none"));
      arrange();
      const { tools, automation } = await boot({ overlay: "2.0.0" });
      await tools.pollRunning(["overlay"]);
      automation.event(event);
      await drain();
      expect(launchesOf("overlay"), name).toEqual([]);
      automation.stop();
    }
  });

  it("treats a back end that cannot sync the agreement or launch as nothing done, and tries again on the next reconcile", async () => {
    bridge.handlers.set("ext_consent_sync", notBuilt("ext_consent_sync"));
    const { automation } = await boot({ overlay: "2.0.0" });
    automation.event(process(10));
    await drain();
    expect(launchesOf("overlay")).toEqual([]);
    bridge.handlers.delete("ext_consent_sync");
    bridge.handlers.set("ext_tool_launch", notBuilt("ext_tool_launch"));
    await automation.reconcile();
    await drain();
    expect(launchesOf("overlay")).toHaveLength(1);
  });
});

describe("automatic updates", () => {
  it("wait 10 s after the game was first seen, and never run twice for one digest, even after a restart", async () => {
    bridge.handlers.set("ext_tool_install", notBuilt("ext_tool_install"));
    const { automation } = await boot({ overlay: "1.0.0" });
    expect(bridge.callsOf("ext_tool_install")).toEqual([]);
    await vi.advanceTimersByTimeAsync(10_001);
    await drain();
    expect(bridge.callsOf("ext_tool_install")).toEqual([{ id: "overlay" }]);
    expect(openStored().attempted("overlay", SHA_NEW)).toBe(true);
    automation.stop();
    // The next start of the program: same stored preferences, same package.
    const again = await boot({ overlay: "1.0.0" });
    await vi.advanceTimersByTimeAsync(20_000);
    await again.automation.reconcile();
    await drain();
    expect(bridge.callsOf("ext_tool_install")).toEqual([{ id: "overlay" }]);
  });

  it("hold while the game runs, while a launch is held, and on a metered network", async () => {
    const cases: Array<[string, (a: ToolAutomation) => void, number, boolean]> = [
      ["game runs", (a) => a.event(process(77)), 10_001, false],
      ["game ran and exited", (a) => (a.event(process(77)), a.event(process(77, "exited"))), 10_001, true],
      ["launch begun", (a) => a.beginLaunch("poe1"), 30_000, false],
      ["launch hold ran out", (a) => a.beginLaunch("poe1"), 61_000, true],
      ["launch ended by its process", (a) => (a.beginLaunch("poe1"), a.event(process(78)), a.event(process(78, "exited"))), 10_001, true],
      ["metered", () => bridge.handlers.set("network_metered", answerRecorded("network_metered", "metered", () => true)), 10_001, false],
      ["metered unknown", () => bridge.handlers.set("network_metered", () => Promise.reject("Command network_metered is not built yet")), 10_001, false],
    ];
    for (const [name, arrange, wait, updates] of cases) {
      window.localStorage.clear();
      bridge.calls = [];
      bridge.handlers.set("network_metered", answerRecorded("network_metered", "metered", () => false));
      bridge.handlers.set("ext_tool_install", () => "2.0.0");
      const { automation } = await boot({ overlay: "1.0.0" });
      arrange(automation);
      await vi.advanceTimersByTimeAsync(wait);
      await automation.reconcile();
      await drain();
      expect(bridge.callsOf("ext_tool_install").length, name).toBe(updates ? 1 : 0);
      automation.stop();
    }
  });

  it("checks the game runtime at once, after 15 s and after 60 s once a tool was updated", async () => {
    bridge.handlers.set("ext_tool_install", () => "2.0.0");
    await boot({ overlay: "1.0.0" });
    await vi.advanceTimersByTimeAsync(10_001);
    await drain();
    const checks = () => bridge.callsOf("runtime_check").length;
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(checks()).toBe(2);
    await vi.advanceTimersByTimeAsync(45_000);
    expect(checks()).toBe(3);
    expect(bridge.callsOf("runtime_check")[0]).toEqual({ game: "poe1", root: "D:\\Games\\PoE\\" });
  });
});

describe("automatic preparation", () => {
  it("prepares a missing runtime tool of a running game or of the page on screen, once", async () => {
    bridge.handlers.set("ext_tool_install", notBuilt("ext_tool_install"));
    const { automation } = await boot({});
    expect(bridge.callsOf("ext_tool_install")).toEqual([]);
    automation.page({ game: "aion2", region: "purple", folder: null });
    await drain();
    expect(bridge.callsOf("ext_tool_install")).toEqual([]);
    automation.page({ game: "aion2", region: "purple", folder: { path: "D:\\AION2", source: "steam", platform: "Steam" } });
    automation.event(process(9));
    await drain();
    const ids = () => bridge.callsOf("ext_tool_install").map((c) => (c as { id: string }).id).sort();
    expect(ids()).toEqual(["companion", "overlay"]);
    // Claimed before it started: a failed preparation is not repeated.
    await automation.reconcile();
    await drain();
    expect(bridge.callsOf("ext_tool_install")).toHaveLength(2);
  });

  it("does not bring back a tool the user removed", async () => {
    bridge.handlers.set("ext_tool_remove", answerRecorded("ext_tool_remove", "removed"));
    bridge.handlers.set("ext_tool_install", () => "2.0.0");
    const first = await boot({ overlay: "2.0.0" });
    expect(await first.tools.remove("overlay", false)).toBe("removed");
    answerProbes({});
    first.automation.page({ game: "poe1", region: "official", folder: null });
    first.automation.event(process(12));
    await drain();
    expect(bridge.callsOf("ext_tool_install")).toEqual([]);
  });

  it("drops work started before stop, and clears the watch list", async () => {
    let answerMetered: (value: boolean) => void = () => {};
    bridge.handlers.set("network_metered", () => new Promise<boolean>((resolve) => (answerMetered = resolve)));
    bridge.handlers.set("ext_tool_install", () => "2.0.0");
    const { automation } = await boot({});
    automation.event(process(30));
    await drain();
    automation.stop();
    answerMetered(false);
    await drain();
    expect(bridge.callsOf("ext_tool_install")).toEqual([]);
    expect(bridge.callsOf("lifecycle_watch").at(-1)).toEqual({ installs: [] });
  });
});

describe("suspension", () => {
  it("does nothing while suspended, and catches up when resumed", async () => {
    const { automation } = await boot({ overlay: "2.0.0" });
    automation.suspend();
    automation.event(process(61));
    await drain();
    expect([automation.isSuspended(), launchesOf("overlay").length]).toEqual([true, 0]);
    automation.resume();
    await drain();
    expect([automation.isSuspended(), launchesOf("overlay").length]).toEqual([false, 1]);
  });
});

describe("quitting", () => {
  it("suspends the automation while the quit runs, and resumes it when the quit fails", async () => {
    let finishQuit: (ok: boolean) => void = () => {};
    bridge.handlers.set("quit_app", () => new Promise((resolve, reject) => (finishQuit = (ok) => (ok ? resolve(null) : reject("quit refused")))));
    const { automation } = await boot({ overlay: "2.0.0" });
    const quit = createQuitFlow({
      invoke: (cmd, args) => invoke(cmd, args ?? {}),
      gameTaskLockHeld: () => false,
      setAutomationSuspended: (value) => (value ? automation.suspend() : automation.resume()),
      toastStateFailed: () => undefined,
    });
    const quitting = quit.quit();
    automation.event(process(88));
    await drain();
    expect([automation.isSuspended(), launchesOf("overlay").length]).toEqual([true, 0]);
    finishQuit(false);
    expect(await quitting).toBe(false);
    await drain();
    expect([automation.isSuspended(), launchesOf("overlay").length]).toEqual([false, 1]);
  });
});

describe("watched installs", () => {
  it("are sent one call at a time, the newest list after the call before", async () => {
    let finish: () => void = () => {};
    bridge.handlers.set("lifecycle_watch", () => new Promise<null>((resolve) => (finish = () => resolve(null))));
    const { automation } = await boot({}, []);
    automation.watches([POE]);
    automation.watches([POE, { ...POE, installRoot: "E:\\PoE" }]);
    automation.watches([{ ...POE, installRoot: "F:\\PoE" }]);
    await drain();
    expect(bridge.callsOf("lifecycle_watch")).toEqual([{ installs: [{ game: "poe1", region: "official", installRoot: "D:\\Games\\PoE\\" }] }]);
    finish();
    await drain();
    expect(bridge.callsOf("lifecycle_watch").at(-1)).toEqual({ installs: [{ game: "poe1", region: "official", installRoot: "F:\\PoE" }] });
    expect(bridge.callsOf("lifecycle_watch")).toHaveLength(2);
  });
});

describe("interrupted installs", () => {
  it("resume with the package digest, waiting while the game runs", async () => {
    AUTO_MANIFEST.resumeTools = ["overlay"];
    try {
      let running = true;
      bridge.handlers.set("game_running", () => running);
      bridge.handlers.set("ext_tool_install", () => "2.0.0");
      await boot({});
      expect(bridge.callsOf("ext_tool_install")).toEqual([]);
      expect(bridge.callsOf("game_running")[0]).toEqual({ gameKey: "poe1", installPath: "D:\\Games\\PoE\\", forToolUpdate: true });
      running = false;
      await vi.advanceTimersByTimeAsync(10_000);
      await drain();
      expect(bridge.callsOf("ext_tool_install")).toEqual([{ id: "overlay", resumeSha256: SHA_NEW }]);
    } finally {
      AUTO_MANIFEST.resumeTools = [];
    }
  });

  it("finish an interrupted update once the game is ready, claiming its digest", async () => {
    AUTO_MANIFEST.resumeTools = ["overlay"];
    try {
      bridge.handlers.set("ext_tool_install", () => "2.0.0");
      const { automation } = await boot({ overlay: "1.0.0" });
      expect(bridge.callsOf("ext_tool_install")).toEqual([]);
      await vi.advanceTimersByTimeAsync(10_001);
      await automation.reconcile();
      await drain();
      expect(bridge.callsOf("ext_tool_install")).toEqual([{ id: "overlay", resumeSha256: SHA_NEW }]);
      expect(openStored().attempted("overlay", SHA_NEW)).toBe(true);
    } finally {
      AUTO_MANIFEST.resumeTools = [];
    }
  });
});

describe("eligibility", () => {
  const tool = readTool(AUTO_MANIFEST.tools[0]) as Tool;
  const base: ToolFacts = {
    tool,
    probe: { id: "overlay", install: "installed", version: "1.0.0", needsReinstall: false },
    manifestReady: true,
    signedIn: true,
    agreed: true,
    autoPrepare: true,
    autoOpen: true,
    prepared: false,
    attempted: false,
    toolRunning: false,
    gameRunning: false,
    launchHeld: false,
    gameReady: true,
    paused: false,
    installing: false,
    resuming: false,
  };

  it("of an update names the first thing in its way", () => {
    const cases: Array<[string, Partial<ToolFacts>, string | null]> = [
      ["eligible", {}, null],
      ["manifest not loaded", { manifestReady: false }, "manifest"],
      ["content tool", { tool: { ...tool, kind: "content" } }, "kind"],
      ["up to date", { probe: { ...base.probe!, version: "2.0.0" } }, "noUpdate"],
      ["delisted", { tool: { ...tool, listed: false } }, "noUpdate"],
      ["signed out", { signedIn: false }, "signedOut"],
      ["autoOpen off", { autoOpen: false }, "autoOpenOff"],
      ["digest tried", { attempted: true }, "attempted"],
      ["tool runs", { toolRunning: true }, "toolRunning"],
      ["game runs", { gameRunning: true, gameReady: false }, "gameRunning"],
      ["launch held", { launchHeld: true, gameReady: false }, "launchHeld"],
      ["just seen", { gameReady: false }, "gameNotReady"],
      ["paused", { paused: true }, "paused"],
      ["installing", { installing: true }, "installing"],
      ["to be resumed", { resuming: true }, "resuming"],
    ];
    for (const [name, over, want] of cases) expect(updateBlocker({ ...base, ...over }), name).toBe(want);
  });

  it("of a preparation and of opening", () => {
    const missing = { probe: { id: "overlay", install: "notInstalled" as const, version: null, needsReinstall: false } };
    const prep: Array<[string, Partial<ToolFacts>, string | null]> = [
      ["eligible", missing, null],
      ["installed", {}, "installed"],
      ["probe unknown", { probe: undefined }, "installed"],
      ["autoPrepare off", { ...missing, autoPrepare: false }, "autoPrepareOff"],
      ["prepared before", { ...missing, prepared: true }, "prepared"],
      ["no package", { ...missing, tool: { ...tool, package: null } }, "package"],
      ["not agreed", { ...missing, agreed: false }, "agreement"],
    ];
    for (const [name, over, want] of prep) expect(prepareBlocker({ ...base, ...over }), name).toBe(want);
    const open: Array<[string, Partial<ToolFacts>, string | null]> = [
      ["eligible", {}, null],
      ["not installed", missing, "notInstalled"],
      ["autoOpen off", { autoOpen: false }, "autoOpenOff"],
      ["not agreed", { agreed: false }, "agreement"],
    ];
    for (const [name, over, want] of open) expect(openBlocker({ ...base, ...over }), name).toBe(want);
  });
});

describe("the game page on screen", () => {
  it("hands its found folder, or none", () => {
    expect(pageContextOf("aion2", toolContext("aion2", "purple", null))).toEqual({ game: "aion2", region: "purple", folder: null });
    expect(pageContextOf("aion2", toolContext("aion2", "steam", { path: "D:\\AION2", source: "steam", platform: "Steam" }))).toEqual({
      game: "aion2",
      region: "steam",
      folder: { path: "D:\\AION2", source: "steam", platform: "Steam" },
    });
  });
});
