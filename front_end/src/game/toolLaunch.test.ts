import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { invoke } from "../ipc/core";
import { installFakeBridge, notBuilt, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { recordedManifest, toolStoreOverBridge } from "../test/toolStoreKit";
import { createToolLaunch, recordOf } from "./toolLaunch";
import { answerRecorded, recordedAnswer } from "../test/wire";

// Starting GTA6 through its launch tool, with the bridge answering as the
// back end would.

const DOCTOR = { id: "trellan-doctor", game: "gta6", name: "电脑体检", kind: "runtime", listed: true, install: { package: { size: 10, version: "0.3.0" } } };
const DOCTOR_MANIFEST = () => recordedManifest([DOCTOR]);

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(() => removeFakeBridge());

function setup(signedIn = true) {
  const tools = toolStoreOverBridge({
    withSignIn: async (action) => {
      await action();
      return true;
    },
  });
  const launch = createToolLaunch({
    tools,
    invoke: (cmd, args) => invoke(cmd, args),
    withSignIn: async (action) => {
      if (!signedIn) return false;
      await action();
      return true;
    },
    stoppingTools: () => false,
    wait: () => new Promise(() => {}),
  });
  return { tools, launch };
}

describe("tool launch of a game", () => {
  it("ends in the stage the back end's answers lead to", async () => {
    const cases: Array<[string, Record<string, () => unknown>, boolean, { stage: string; invalidFolder: boolean }, number]> = [
      ["tool ready, game starts", { ext_tools_probe: () => [{ id: "trellan-doctor", install: "installed", version: "0.3.0", needsReinstall: false }], ext_tool_launch: answerRecorded("ext_tool_launch", "handedOff") }, true, { stage: "idle", invalidFolder: false }, 1],
      ["tool missing, install not built", { ext_tools_probe: () => [{ id: "trellan-doctor", install: "notInstalled", version: null, needsReinstall: false }], ext_tool_install: notBuilt("ext_tool_install") }, true, { stage: "failed", invalidFolder: false }, 0],
      ["tools not built at all", { ext_tools_manifest: notBuilt("ext_tools_manifest"), ext_tools_probe: notBuilt("ext_tools_probe"), ext_tool_install: notBuilt("ext_tool_install") }, true, { stage: "failed", invalidFolder: false }, 0],
      ["tool too old after install", { ext_tools_probe: () => [{ id: "trellan-doctor", install: "installed", version: "0.1.0", needsReinstall: false }], ext_tool_install: () => "0.1.5" }, true, { stage: "failed", invalidFolder: false }, 0],
      ["invalid folder", { ext_tools_probe: () => [{ id: "trellan-doctor", install: "installed", version: "0.3.0", needsReinstall: false }], game_folder_check: answerRecorded("game_folder_check", "invalid") }, true, { stage: "idle", invalidFolder: true }, 0],
      ["game already runs", { ext_tools_probe: () => [{ id: "trellan-doctor", install: "installed", version: "0.3.0", needsReinstall: false }], game_running: answerRecorded("game_running", "running") }, true, { stage: "idle", invalidFolder: false }, 0],
      ["tool fails itself", { ext_tools_probe: () => [{ id: "trellan-doctor", install: "installed", version: "0.3.0", needsReinstall: false }], ext_tool_launch: () => ({ ...recordedAnswer<object>("ext_tool_launch", "spawnFailed"), osCode: 2 }) }, true, { stage: "idle", invalidFolder: false }, 1],
      ["launch command fails", { ext_tools_probe: () => [{ id: "trellan-doctor", install: "installed", version: "0.3.0", needsReinstall: false }], ext_tool_launch: notBuilt("ext_tool_launch") }, true, { stage: "failed", invalidFolder: false }, 1],
      ["sign-in declined", { ext_tools_probe: () => [{ id: "trellan-doctor", install: "installed", version: "0.3.0", needsReinstall: false }] }, false, { stage: "idle", invalidFolder: false }, 0],
    ];
    for (const [name, handlers, signedIn, want, launches] of cases) {
      bridge = installFakeBridge();
      bridge.handlers.set("ext_tools_manifest", DOCTOR_MANIFEST);
      bridge.handlers.set("game_folder_check", answerRecorded("game_folder_check", "valid"));
      bridge.handlers.set("game_running", answerRecorded("game_running", "notRunning"));
      for (const [cmd, handler] of Object.entries(handlers)) bridge.handlers.set(cmd, handler);
      const { tools, launch } = setup(signedIn);
      await tools.init();
      await launch.start("gta6", "D:\\GTA6", { facts: { game: "gta6", installs: [] }, gameDir: "D:\\GTA6", region: null });
      const record = recordOf(launch.store.getState(), "gta6");
      expect({ stage: record.stage, invalidFolder: record.invalidFolder }, name).toEqual(want);
      expect(bridge.callsOf("ext_tool_launch").length, name).toBe(launches);
    }
    expect(bridge.callsOf("ext_tool_launch")).toEqual([]);
  });

  it("asks the tool to play with the game folder", async () => {
    bridge.handlers.set("ext_tools_manifest", DOCTOR_MANIFEST);
    bridge.handlers.set("ext_tools_probe", () => [{ id: "trellan-doctor", install: "installed", version: "0.2.0", needsReinstall: false }]);
    bridge.handlers.set("game_folder_check", answerRecorded("game_folder_check", "valid"));
    bridge.handlers.set("ext_tool_launch", answerRecorded("ext_tool_launch", "running"));
    const { tools, launch } = setup();
    await tools.init();
    await launch.start("gta6", "D:\\GTA6", { facts: null, gameDir: null, region: null });
    expect(bridge.callsOf("ext_tool_launch")).toEqual([{ id: "trellan-doctor", action: "play", gameDir: "D:\\GTA6", region: null }]);
    expect(bridge.callsOf("ext_tool_install")).toEqual([]);
  });

  it("holds the tool while the launch prepares it and lets go on every way out", async () => {
    const installed = () => [{ id: "trellan-doctor", install: "installed", version: "0.3.0", needsReinstall: false }];
    const missing = () => [{ id: "trellan-doctor", install: "notInstalled", version: null, needsReinstall: false }];
    const cases: Array<[string, Record<string, (args: Record<string, unknown>) => unknown>, boolean]> = [
      ["installed and started", { ext_tools_probe: installed, ext_tool_launch: answerRecorded("ext_tool_launch", "running") }, true],
      ["installed, launch not built", { ext_tools_probe: installed, ext_tool_launch: notBuilt("ext_tool_launch") }, true],
      ["missing, install not built", { ext_tools_probe: missing, ext_tool_install: notBuilt("ext_tool_install") }, true],
      ["missing, installed then started", { ext_tools_probe: missing, ext_tool_install: () => "0.3.0", ext_tool_launch: answerRecorded("ext_tool_launch", "handedOff") }, true],
      ["folder invalid before the hold", { ext_tools_probe: installed, game_folder_check: answerRecorded("game_folder_check", "invalid") }, false],
    ];
    for (const [name, handlers, holds] of cases) {
      bridge = installFakeBridge();
      bridge.handlers.set("ext_tools_manifest", DOCTOR_MANIFEST);
      bridge.handlers.set("game_folder_check", answerRecorded("game_folder_check", "valid"));
      bridge.handlers.set("game_running", answerRecorded("game_running", "notRunning"));
      const { tools, launch } = setup();
      const seen: Array<[string, boolean, boolean | undefined]> = [];
      for (const [cmd, handler] of Object.entries(handlers)) {
        bridge.handlers.set(cmd, (args) => {
          seen.push([cmd, tools.isHeld("trellan-doctor"), tools.store.getState().tasks["trellan-doctor"]?.launchPreparation]);
          return handler(args);
        });
      }
      const began: string[] = [];
      const held = createToolLaunch({
        tools,
        invoke: (cmd, args) => invoke(cmd, args),
        withSignIn: async (action) => {
          await action();
          return true;
        },
        stoppingTools: () => false,
        wait: () => new Promise(() => {}),
        beginLaunch: (game) => began.push(game),
      });
      void launch;
      await tools.init();
      await held.start("gta6", "D:\\GTA6", { facts: null, gameDir: null, region: null });
      const during = seen.filter(([cmd]) => cmd === "ext_tool_install" || cmd === "ext_tool_launch");
      expect(during.length > 0, name).toBe(holds);
      expect(during.every(([, h]) => h === holds), name).toBe(true);
      expect(during.filter(([cmd]) => cmd === "ext_tool_install").every(([, , prep]) => prep === true), name).toBe(true);
      expect(tools.isHeld("trellan-doctor"), name).toBe(false);
      expect(began, name).toEqual(["gta6"]);
    }
  });

  it("waits through a paused preparation and starts once the player resumed it", async () => {
    bridge.handlers.set("ext_tools_manifest", DOCTOR_MANIFEST);
    bridge.handlers.set("ext_tools_probe", () => [{ id: "trellan-doctor", install: "notInstalled", version: null, needsReinstall: false }]);
    bridge.handlers.set("game_folder_check", answerRecorded("game_folder_check", "valid"));
    bridge.handlers.set("game_running", answerRecorded("game_running", "notRunning"));
    bridge.handlers.set("ext_tool_launch", answerRecorded("ext_tool_launch", "handedOff"));
    bridge.handlers.set("ext_tool_install", () => {
      throw { kind: "paused" };
    });
    const { tools, launch } = setup();
    await tools.init();
    const started = launch.start("gta6", "D:\\GTA6", { facts: null, gameDir: null, region: null });
    for (let i = 0; i < 40; i += 1) await Promise.resolve();
    expect([recordOf(launch.store.getState(), "gta6").stage, tools.store.getState().tasks["trellan-doctor"]?.stage]).toEqual(["preparing", "paused"]);
    expect([bridge.callsOf("ext_tool_launch").length, tools.isHeld("trellan-doctor")]).toEqual([0, true]);
    // The player resumes from the tool card.
    bridge.handlers.set("ext_tool_install", () => "0.3.0");
    expect(await tools.install("trellan-doctor")).toBe(true);
    await started;
    expect(bridge.callsOf("ext_tool_launch")).toEqual([{ id: "trellan-doctor", action: "play", gameDir: "D:\\GTA6", region: null }]);
    expect([recordOf(launch.store.getState(), "gta6").stage, tools.isHeld("trellan-doctor")]).toEqual(["idle", false]);
  });

  it("is ignored while a removal runs, the launch tool's or another's, and starts once it ended", async () => {
    const SAVES = { id: "trellan-saves", game: "gta6", name: "存档管家", kind: "runtime", listed: true, install: { package: { size: 10, version: "1.0.0" } } };
    // Both tools installed, in the back end's probe form.
    const installedProbes = answerRecorded("ext_tools_probe", "probes", (probes: Array<Record<string, unknown>>) =>
      ["trellan-doctor", "trellan-saves"].map((id) => ({ ...probes[0]!, id, version: id === "trellan-doctor" ? "0.3.0" : "1.0.0" })),
    );
    for (const removed of ["trellan-doctor", "trellan-saves"]) {
      bridge = installFakeBridge();
      bridge.handlers.set("ext_tools_manifest", () => recordedManifest([DOCTOR, SAVES]));
      bridge.handlers.set("ext_tools_probe", installedProbes);
      bridge.handlers.set("game_folder_check", answerRecorded("game_folder_check", "valid"));
      bridge.handlers.set("game_running", answerRecorded("game_running", "notRunning"));
      bridge.handlers.set("ext_tool_launch", answerRecorded("ext_tool_launch", "handedOff"));
      let endRemoval: (answer: unknown) => void = () => {};
      bridge.handlers.set("ext_tool_remove", () => new Promise((resolve) => (endRemoval = resolve)));
      const { tools, launch } = setup();
      await tools.init();
      const removal = tools.remove(removed, false);
      await launch.start("gta6", "D:\\GTA6", { facts: null, gameDir: "D:\\GTA6", region: null });
      expect(recordOf(launch.store.getState(), "gta6"), removed).toEqual({ root: null, token: 0, stage: "idle", invalidFolder: false });
      expect(["game_folder_check", "ext_tool_install", "ext_tool_launch"].map((cmd) => bridge.callsOf(cmd).length), removed).toEqual([0, 0, 0]);
      // The removal failed and the tool stays: the next press starts the game.
      endRemoval(recordedAnswer("ext_tool_remove", "uninstallFailed"));
      expect(await removal, removed).toBe("failed");
      await launch.start("gta6", "D:\\GTA6", { facts: null, gameDir: "D:\\GTA6", region: null });
      expect(bridge.callsOf("ext_tool_launch"), removed).toEqual([{ id: "trellan-doctor", action: "play", gameDir: "D:\\GTA6", region: null }]);
      expect(recordOf(launch.store.getState(), "gta6").stage, removed).toBe("idle");
    }
  });

  it("does nothing without a folder or for a game without a launch tool", async () => {
    const { launch } = setup();
    await launch.start("gta6", null, { facts: null, gameDir: null, region: null });
    await launch.start("lostark", "D:\\LA", { facts: null, gameDir: null, region: null });
    expect(launch.store.getState()).toEqual({});
    expect(bridge.calls).toEqual([]);
  });
});
