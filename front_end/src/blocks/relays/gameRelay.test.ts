import { describe, expect, it } from "vitest";
import { BlockActionError } from "../bridgeHost";
import { checkGameArgs, mergeFolderHistory, pathIdentity } from "./gameChecks";
import { buildGameRelay, currentInstallId, type FolderMemory, type GamePrompts } from "./gameRelay";

const ok = (name: string, args: unknown) => () => checkGameArgs(name, args);

describe("game action arguments", () => {
  it.each([
    ["game.state", {}],
    ["game.pickdirectory", { versionId: "fixture-a" }],
    ["game.findfolders", { searchId: "s", versionId: "pc", depth: "deep" }],
    ["game.setlaunchoptions", { versionId: "pc", installId: "i", modsEnabled: true }],
    ["game.setlaunchoptions", { versionId: "pc", installId: "i", launchOptions: { Fps_Cap: 60, hdr: true, mode: "x" } }],
    ["game.compatibility", { versionId: "pc", installId: "i", mode: "managed", skipSavedLaunchOptions: true }],
    ["game.launch", { versionId: "pc", installId: "i", skipSavedLaunchOptions: true, withoutMods: true, compatibilityPlanId: "p" }],
    ["game.launch", { versionId: "pc", installId: "i", scope: "s", revision: "r" }],
    ["game.stop", { sessionId: "s" }],
  ])("%s accepts %j", (name, args) => {
    expect(ok(name, args)()).toEqual(args);
  });

  it.each([
    ["game.state", { x: 1 }],
    ["game.selectversion", { versionId: "Bad_Version" }],
    ["game.selectversion", { versionId: "-a" }],
    ["game.selectversion", {}],
    ["game.setlaunchoptions", { versionId: "pc", installId: "i" }],
    ["game.setlaunchoptions", { versionId: "pc", installId: "i", launchOptions: { "bad key": 1 } }],
    ["game.setlaunchoptions", { versionId: "pc", installId: "i", launchOptions: { a: Number.NaN } }],
    ["game.setlaunchoptions", { versionId: "pc", installId: "i", launchOptions: { a: "x".repeat(257) } }],
    ["game.setlaunchoptions", { versionId: "pc", installId: "i", launchOptions: { a: null } }],
    ["game.compatibility", { versionId: "pc", installId: "i", mode: "vanilla", skipSavedLaunchOptions: true }],
    ["game.compatibility", { versionId: "pc", installId: "i", mode: "managed", skipSavedLaunchOptions: true, launchOptions: {} }],
    ["game.launch", { versionId: "pc", installId: "i", skipSavedLaunchOptions: true }],
    ["game.launch", { versionId: "pc", installId: "i", scope: "s" }],
    ["game.launch", { versionId: "pc", installId: "" }],
    ["game.launch", { versionId: "pc", installId: "x".repeat(129) }],
    ["game.findfolders", { searchId: "s", versionId: "pc", depth: "slow" }],
    ["game.nope", {}],
  ])("%s refuses %j", (name, args) => {
    expect(ok(name, args)).toThrowError(new BlockActionError("invalid_params", "Invalid game action arguments"));
  });

  it("refuses arguments that are not a plain object", () => {
    for (const args of [null, [], "x", 3]) {
      expect(ok("game.state", args)).toThrowError("Game arguments must be an object");
    }
  });

  it("launch options hold at most 128 entries", () => {
    const options = Object.fromEntries(Array.from({ length: 129 }, (_, i) => [`o${i}`, true]));
    expect(ok("game.setlaunchoptions", { versionId: "pc", installId: "i", launchOptions: options })).toThrow();
    delete options.o128;
    expect(ok("game.setlaunchoptions", { versionId: "pc", installId: "i", launchOptions: options })).not.toThrow();
  });

  it("folder history keeps the first of each path identity, at most 128", () => {
    expect(pathIdentity("D:/Games/GTA6\\\\")).toBe("d:\\games\\gta6");
    expect(mergeFolderHistory(["D:/G", "", 3], ["d:\\g\\", "E:\\x"])).toEqual(["D:/G", "E:\\x"]);
    expect(mergeFolderHistory(Array.from({ length: 200 }, (_, i) => `/p${i}`))).toHaveLength(128);
  });
});

// A relay over a recording back end that answers from a script.
function rig(answers: Record<string, (args: Record<string, unknown>) => unknown>, prompts: Partial<GamePrompts> = {}) {
  const calls: Array<{ name: string; args: Record<string, unknown>; settings: unknown }> = [];
  let memory: FolderMemory = { selectedVersionId: null, current: null, remembered: {}, history: [] };
  let revision = 0;
  const state = (over: Record<string, unknown> = {}) => ({
    revision: ++revision,
    versions: [{ versionId: "pc", label: "电脑版" }],
    selection: { versionId: "pc", directory: "/g", installId: "id-1", installState: "ready", canLaunch: true },
    running: [],
    observation: "known",
    lastOperation: null,
    ...over,
  });
  const relay = buildGameRelay({
    game: "gta6",
    identity: { generation: 3, pageSha256: "e".repeat(64) },
    currentCheck: () => Promise.resolve(true),
    prompts: {
      pickFolder: () => Promise.resolve(null),
      confirm: () => Promise.resolve(true),
      closePrompt: () => Promise.resolve(true),
      ...prompts,
    },
    memory: { read: () => structuredClone(memory), write: (next) => (memory = next) },
    call: async (command, args) => {
      if (command !== "block_preview_game") return null;
      const request = args.request as { name: string; args: Record<string, unknown> };
      calls.push({ name: request.name, args: request.args, settings: args.settings });
      const answer = answers[request.name] ?? (() => state());
      return answer(request.args);
    },
    pollMs: 1,
  });
  return { relay, calls, state, setMemory: (m: FolderMemory) => (memory = m), memory: () => memory };
}

describe("game relay", () => {
  it("publishes newer states only and the selected installation", async () => {
    const r = rig({ "game.state": () => ({ ...r.state(), revision: 5 }) });
    const heard: unknown[] = [];
    r.relay.events["game.changed"]((value) => heard.push(value));
    await r.relay.actions["game.state"]({}, new AbortController().signal);
    await r.relay.actions["game.state"]({}, new AbortController().signal);
    expect(heard).toHaveLength(1);
    expect(currentInstallId("gta6")).toBe("id-1");
    r.relay.close();
    expect(currentInstallId("gta6")).toBeNull();
  });

  it("launch refusals come from the held state before anything is relayed", async () => {
    const cases: Array<[Record<string, unknown>, Record<string, unknown>, string, string]> = [
      [{ versionId: "other", installId: "id-1" }, {}, "invalid_params", "Version is not registered for this game"],
      [{ versionId: "pc", installId: "id-2" }, {}, "invalid_params", "Installation selection changed"],
      [{ versionId: "pc", installId: "id-1" }, { lastOperation: { state: "pending" } }, "busy", "Another game operation is pending"],
      [
        { versionId: "pc", installId: "id-1" },
        { selection: { versionId: "pc", directory: null, installId: null, installState: "missing", canLaunch: false } },
        "not_installed",
        "No verified installation",
      ],
      [
        { versionId: "pc", installId: "id-1" },
        {
          selection: { versionId: "pc", directory: "/g", installId: "id-1", installState: "ready", canLaunch: false },
          running: [{ sessionId: "s", installId: "id-1", origin: "platform", canStop: true }],
        },
        "busy",
        "Game is already running",
      ],
    ];
    for (const [args, over, code, message] of cases) {
      const r = rig({ "game.state": () => r.state(over) });
      await expect(r.relay.actions["game.launch"](args, new AbortController().signal)).rejects.toEqual(
        new BlockActionError(code, message),
      );
      expect(r.calls.map((c) => c.name)).toEqual(["game.state"]);
      r.relay.close();
    }
  });

  it("relays a launch with the settings and refreshes the state", async () => {
    const r = rig({ "game.launch": () => ({ operationId: "o".repeat(32) }) });
    r.setMemory({ selectedVersionId: "pc", current: { directory: "/g", versionId: "pc" }, remembered: {}, history: [] });
    const answer = await r.relay.actions["game.launch"]({ versionId: "pc", installId: "id-1" }, new AbortController().signal);
    expect(answer).toEqual({ operationId: "o".repeat(32) });
    expect(r.calls.map((c) => c.name)).toEqual(["game.state", "game.launch", "game.state"]);
    expect(r.calls[1].settings).toEqual({ selectedVersionId: "pc", current: { directory: "/g", versionId: "pc" }, remembered: {} });
    r.relay.close();
  });

  it("a stop whose target cannot be signalled asks the player and forces", async () => {
    const asked: string[] = [];
    const r = rig(
      {
        "game.state": () =>
          r.state({ running: [{ sessionId: "s1", installId: "id-1", origin: "platform", canStop: true, canClose: true }] }),
        "host.stop-target": () => ({ versionId: "pc", directory: "/g", canSignal: false }),
        "game.stop": () => ({ operationId: "op" }),
      },
      { closePrompt: (kind) => (asked.push(kind), Promise.resolve(true)) },
    );
    await r.relay.actions["game.stop"]({ sessionId: "s1" }, new AbortController().signal);
    const stop = r.calls.find((c) => c.name === "game.stop");
    expect(stop?.args).toEqual({ sessionId: "s1", forceOnly: true });
    await expect(r.relay.actions["game.close"]({ sessionId: "nope" }, new AbortController().signal)).rejects.toEqual(
      new BlockActionError("invalid_params", "Unknown game session"),
    );
    r.relay.close();
  });

  it("an observed game without close is not the page's to stop; a declined confirmation cancels", async () => {
    const r = rig(
      {
        "game.state": () =>
          r.state({
            running: [
              { sessionId: "seen", installId: null, origin: "observed", canStop: false },
              { sessionId: "mine", installId: "id-1", origin: "platform", canStop: true },
            ],
          }),
        "host.stop-target": () => ({ versionId: "pc", directory: "/g" }),
      },
      { confirm: () => Promise.resolve(false) },
    );
    await expect(r.relay.actions["game.stop"]({ sessionId: "seen" }, new AbortController().signal)).rejects.toEqual(
      new BlockActionError("not_permitted", "This observed game cannot be stopped"),
    );
    await expect(r.relay.actions["game.stop"]({ sessionId: "mine" }, new AbortController().signal)).rejects.toEqual(
      new BlockActionError("cancelled", "The player cancelled the platform action"),
    );
    expect(r.calls.some((c) => c.name === "game.stop")).toBe(false);
    r.relay.close();
  });

  it("set launch options forwards only the given keys; relayed errors keep their fields", async () => {
    const r = rig({
      "game.setlaunchoptions": () => {
        throw { code: "unavailable", message: "运行组件缺文件", reason: "runtime_files_missing" };
      },
    });
    await expect(
      r.relay.actions["game.setlaunchoptions"]({ versionId: "pc", installId: "i", gentleAltF4: true }, new AbortController().signal),
    ).rejects.toEqual(new BlockActionError("unavailable", "运行组件缺文件", "runtime_files_missing"));
    expect(r.calls[0].args).toEqual({ versionId: "pc", installId: "i", gentleAltF4: true });
    r.relay.close();
  });

  it("an answer that returns after the settings changed is void", async () => {
    let release: () => void = () => undefined;
    const r = rig({
      "game.launchoptions": () => new Promise((resolve) => (release = () => resolve({ options: [] }))),
    });
    const pending = r.relay.actions["game.launchoptions"]({ versionId: "pc", installId: "i" }, new AbortController().signal);
    await new Promise((resolve) => setTimeout(resolve, 0));
    r.setMemory({ ...r.memory(), selectedVersionId: "other" });
    release();
    await expect(pending).rejects.toEqual(new BlockActionError("unavailable", "The block or its selection is no longer current"));
    r.relay.close();
  });

  it("selecting a version stores the answer and keeps the previous folder remembered", async () => {
    const r = rig({
      "game.state": () =>
        r.state({ versions: [{ versionId: "pc", label: "电脑版" }, { versionId: "fixture-a", label: "A" }] }),
      "game.selectversion": () => ({ versionId: "fixture-a", directory: "/a", installId: "id-a", installState: "ready", canLaunch: true }),
    });
    r.setMemory({ selectedVersionId: "pc", current: { directory: "/g", versionId: "pc" }, remembered: {}, history: [] });
    await r.relay.actions["game.selectversion"]({ versionId: "fixture-a" }, new AbortController().signal);
    expect(r.memory()).toEqual({
      selectedVersionId: "fixture-a",
      current: { directory: "/a", versionId: "fixture-a" },
      remembered: { pc: "/g" },
      history: ["/a", "/g"],
    });
    await expect(r.relay.actions["game.selectversion"]({ versionId: "zzz" }, new AbortController().signal)).rejects.toEqual(
      new BlockActionError("invalid_params", "Version is not registered for this game"),
    );
    r.relay.close();
  });
});
