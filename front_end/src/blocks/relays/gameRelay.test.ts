import { describe, expect, it, vi } from "vitest";
import { BlockActionError } from "../bridgeHost";
import { checkGameArgs, mergeFolderHistory, pathIdentity } from "./gameChecks";
import { buildGameRelay, currentInstallId, firstOpenSearchKey, type FolderMemory, type GameRelayOptions, type GamePrompts } from "./gameRelay";
import { windowGamePrompts } from "../frameHost";
import { createHostChoices } from "../HostChoice";
import { createClosePrompts } from "../GameClosePrompt";
import { keepCall, recordedAnswer, recordedError } from "../../test/wire";

type Answer = Record<string, unknown>;
// The game host's recorded answer `name`, with the fields a test sets.
const recorded = (name: string, fields: Answer = {}): Answer => ({ ...recordedAnswer<Answer>("block_preview_game", name), ...fields });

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
function rig(
  answers: Record<string, (args: Record<string, unknown>) => unknown>,
  prompts: Partial<GamePrompts> = {},
  extra: Partial<GameRelayOptions> = {},
) {
  const calls: Array<{ name: string; args: Record<string, unknown>; settings: unknown }> = [];
  const commands: Array<{ command: string; args: Record<string, unknown> }> = [];
  let memory: FolderMemory = { selectedVersionId: null, current: null, remembered: {}, history: [] };
  let revision = 0;
  // The state of a page whose versions may be searched for on the disks.
  const scanning = (over: Record<string, unknown> = {}) => ({
    ...recordedAnswer<Answer>("block_preview_game", "stateFolderScan"),
    revision: ++revision,
    versions: [{ versionId: "pc", label: "电脑版" }],
    selection: { versionId: "pc", directory: "/g", installId: "id-1", installState: "ready", canLaunch: true },
    running: [],
    ...over,
  });
  const state = (over: Record<string, unknown> = {}) => ({
    ...recordedAnswer<Answer>("block_preview_game", "stateReady"),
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
      chooseFolder: () => Promise.resolve("use"),
      chooseVersion: () => Promise.resolve("use"),
      ...prompts,
    },
    memory: { read: () => structuredClone(memory), write: (next) => (memory = next) },
    call: async (command, args) => {
      commands.push({ command, args });
      keepCall(command, JSON.parse(JSON.stringify(args)));
      if (command !== "block_preview_game") return null;
      const request = args.request as { name: string; args: Record<string, unknown> };
      calls.push({ name: request.name, args: request.args, settings: args.settings });
      const answer = answers[request.name] ?? (() => state());
      return answer(request.args);
    },
    pollMs: 1,
    ...extra,
  });
  return { relay, calls, commands, state, scanning, setMemory: (m: FolderMemory) => (memory = m), memory: () => memory };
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
    const r = rig({ "game.launch": () => recorded("launched") });
    r.setMemory({ selectedVersionId: "pc", current: { directory: "/g", versionId: "pc" }, remembered: {}, history: [] });
    const answer = await r.relay.actions["game.launch"]({ versionId: "pc", installId: "id-1" }, new AbortController().signal);
    expect(answer).toEqual(recorded("launched"));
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
        "host.stop-target": () => recorded("stopTarget", { versionId: "pc", directory: "/g", canSignal: false }),
        "game.stop": () => recorded("stopped"),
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
        "host.stop-target": () => recorded("stopTarget", { versionId: "pc", directory: "/g", canSignal: undefined }),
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
      "game.selectversion": () => recorded("picked", { versionId: "fixture-a", directory: "/a", installId: "id-a" }),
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

// A storage that keeps its items in a map.
function memoryStorage() {
  const items = new Map<string, string>();
  return { items, getItem: (key: string) => items.get(key) ?? null, setItem: (key: string, value: string) => void items.set(key, value) };
}

describe("automatic folder search", () => {
  const missing = { versionId: "pc", directory: null, installId: null, installState: "missing", canLaunch: false };
  const found = (folders: Array<Record<string, unknown>>, timedOut = false) => () =>
    recorded("found", { folders, timedOut, rejectedRemembered: [] });

  it("the first open of a page without a folder searches once and takes the one folder found", async () => {
    const storage = memoryStorage();
    let picked = false;
    const r = rig(
      {
        "game.state": () => (picked ? r.scanning() : r.scanning({ selection: missing })),
        "host.find-directory": found([{ directory: "/found/GTA6", versionId: "pc" }]),
        "game.pickdirectory": (args) => {
          picked = true;
          return { versionId: args.versionId, directory: args.directory, installId: "id-found", installState: "ready", canLaunch: true };
        },
      },
      {},
      { game: "auto-first", firstOpenStorage: storage },
    );
    await expect(r.relay.autoSearch("firstOpen")).resolves.toBe("idle");
    const find = r.calls.find((c) => c.name === "host.find-directory");
    expect(find?.args).toEqual({ scanId: expect.any(String), automatic: true });
    expect(r.calls.find((c) => c.name === "game.pickdirectory")?.args).toEqual({ directory: "/found/GTA6", versionId: "pc" });
    expect(r.memory().current).toEqual({ directory: "/found/GTA6", versionId: "pc" });
    expect(r.memory().history).toEqual(["/found/GTA6"]);
    expect(storage.items.get(firstOpenSearchKey("auto-first"))).toBe("1");
    expect(r.calls.at(-1)?.name).toBe("game.state");

    // Once done, a later first open of the game does not search again.
    const before = r.calls.length;
    await expect(r.relay.autoSearch("firstOpen")).resolves.toBe("skipped");
    expect(r.calls.slice(before).some((c) => c.name === "host.find-directory")).toBe(false);
    r.relay.close();
  });

  it.each([
    ["the game has no folder search", false, { selection: missing }, null],
    ["a folder is selected", true, {}, null],
    ["an operation is pending", true, { selection: missing, lastOperation: { state: "pending" } }, null],
    [
      "a folder is remembered",
      true,
      { selection: missing },
      { selectedVersionId: "pc", current: null, remembered: { pc: "/old" }, history: [] },
    ],
  ])("the first open does not search when %s", async (name, searchable, over, memory) => {
    const r = rig(
      { "game.state": () => (searchable ? r.scanning(over) : r.state(over)) },
      {},
      { game: `auto-skip-${name}`, firstOpenStorage: memoryStorage() },
    );
    if (memory) r.setMemory(memory as FolderMemory);
    await expect(r.relay.autoSearch("firstOpen")).resolves.toBe("skipped");
    expect(r.calls.some((c) => c.name === "host.find-directory")).toBe(false);
    r.relay.close();
  });

  it("after a rescan every folder is offered, and a declined one is not taken", async () => {
    const offered: string[] = [];
    const r = rig(
      {
        "game.state": () => r.scanning({ selection: missing }),
        "host.rescan": () => r.scanning({ selection: missing }),
        "host.find-directory": found([{ directory: "/one", versionId: "pc" }], true),
      },
      { chooseFolder: (path) => (offered.push(path), Promise.resolve("next")) },
      { game: "auto-rescan", firstOpenStorage: memoryStorage() },
    );
    await r.relay.actions["game.rescan"]({}, new AbortController().signal);
    await vi.waitFor(() => expect(r.relay.autoSearchStatus.getState().status).toBe("incomplete"));
    expect(offered).toEqual(["/one"]);
    expect(r.calls.some((c) => c.name === "game.pickdirectory")).toBe(false);
    r.relay.close();
  });

  it("picking a folder by hand cancels the automatic search and its native scan", async () => {
    let finish: (value: unknown) => void = () => undefined;
    const r = rig(
      {
        "game.state": () => r.scanning({ selection: missing }),
        "host.find-directory": () => new Promise((resolve) => (finish = resolve)),
      },
      { pickFolder: () => Promise.resolve(null) },
      { game: "auto-cancel", firstOpenStorage: memoryStorage() },
    );
    const running = r.relay.autoSearch("firstOpen");
    await vi.waitFor(() => expect(r.calls.some((c) => c.name === "host.find-directory")).toBe(true));
    const picking = r.relay.actions["game.pickdirectory"]({}, new AbortController().signal);
    // The native scan is cancelled at once; the back end then answers the
    // search that was waiting in the relay's line.
    const scanId = r.calls.find((c) => c.name === "host.find-directory")?.args.scanId;
    await vi.waitFor(() =>
      expect(r.commands.find((c) => c.command === "cancel_game_folder_scan")?.args).toEqual({ scanId }),
    );
    finish(recorded("found", { folders: [{ directory: "/late", versionId: "pc", confirm: false }] }));
    await expect(picking).rejects.toEqual(new BlockActionError("cancelled", "The player cancelled the platform action"));
    await running;
    expect(r.calls.some((c) => c.name === "game.pickdirectory")).toBe(false);
    r.relay.close();
  });
});

describe("window prompts of the game relay", () => {
  it("the folder picker is the window's folder dialog", async () => {
    const asked: unknown[] = [];
    const answers: unknown[] = ["/home/p/Games/GTA6", null, ""];
    const prompts = windowGamePrompts("gta6", { confirm: () => true }, (args) => (asked.push(args), Promise.resolve(answers.shift())));
    await expect(prompts.pickFolder(null)).resolves.toBe("/home/p/Games/GTA6");
    await expect(prompts.pickFolder("/x")).resolves.toBeNull();
    await expect(prompts.pickFolder("/x")).resolves.toBeNull();
    expect(asked).toEqual([{ directory: true }, { directory: true }, { directory: true }]);
    const failing = windowGamePrompts("gta6", { confirm: () => true }, () => Promise.reject(new Error("no window")));
    await expect(failing.pickFolder(null)).rejects.toEqual(new BlockActionError("unavailable", "Action is not available"));
  });

  it("the close question is the program's own dialog, named by the game's name", async () => {
    const asked: string[] = [];
    const prompts = createClosePrompts();
    const abort = new AbortController();
    const window = windowGamePrompts("gta6", { confirm: (q?: string) => (asked.push(q ?? ""), true) }, () => Promise.resolve(null), { prompts, signal: abort.signal });
    const kinds: Array<["normal" | "forceTimeout" | "forceNoWindow", boolean]> = [
      ["normal", true],
      ["forceTimeout", false],
      ["forceNoWindow", true],
    ];
    for (const [kind, yes] of kinds) {
      const answer = window.closePrompt(kind);
      expect(prompts.store.getState().open, kind).toMatchObject({ game: "GTA6", kind });
      prompts.answer(yes);
      await expect(answer, kind).resolves.toBe(yes);
    }
    // The page going away withdraws an open question as a no.
    const pending = window.closePrompt("normal");
    abort.abort();
    await expect(pending).resolves.toBe(false);
    expect(prompts.store.getState().open).toBeNull();
    // The web view's own dialog is never used for it.
    expect(asked).toEqual([]);
  });

  it("a found folder or version is used, passed over or the search stopped, by the player's three-way answer", async () => {
    const questions: string[] = [];
    const choices = createHostChoices();
    const abort = new AbortController();
    const prompts = windowGamePrompts("gta6", { confirm: (q?: string) => (questions.push(q ?? "") , true) }, () => Promise.resolve(null), { choices, signal: abort.signal });
    const cases: Array<[string, () => Promise<unknown>, string, string, "use" | "next" | "cancel"]> = [
      ["folder used", () => prompts.chooseFolder("/a"), "要使用这个游戏文件夹吗？/a", "game.folder.use", "use"],
      ["folder passed over", () => prompts.chooseFolder("/b"), "要使用这个游戏文件夹吗？/b", "game.folder.use", "next"],
      ["folder search stopped", () => prompts.chooseFolder("/c"), "要使用这个游戏文件夹吗？/c", "game.folder.use", "cancel"],
      ["version used", () => prompts.chooseVersion("电脑版"), "把这个目录设为「电脑版」？", "game.block.chooseVersion.use", "use"],
      ["version search stopped", () => prompts.chooseVersion("电脑版"), "把这个目录设为「电脑版」？", "game.block.chooseVersion.use", "cancel"],
    ];
    for (const [label, ask, message, useKey, answer] of cases) {
      const pending = ask();
      expect(choices.store.getState().open, label).toMatchObject({ message, useKey });
      choices.answer(answer);
      await expect(pending, label).resolves.toBe(answer);
    }
    // The page going away stops the search.
    const pending = prompts.chooseFolder("/d");
    abort.abort();
    await expect(pending).resolves.toBe("cancel");
    // The web view's OK/Cancel cannot ask three ways: it is never used here.
    expect(questions).toEqual([]);
  });

  it("a folder holding several versions offers each, and the player can stop there", async () => {
    const versions = [
      { versionId: "pc", label: "电脑版" },
      { versionId: "enhanced", label: "增强版" },
    ];
    const cases: Array<[string, Array<"use" | "next" | "cancel">, string | null]> = [
      ["the second taken", ["next", "use"], "enhanced"],
      ["stopped at the first", ["cancel"], null],
      ["none taken", ["next", "next"], null],
    ];
    for (const [label, answers, taken] of cases) {
      const offered: string[] = [];
      const r = rig(
        {
          "game.state": () => r.state({ versions }),
          "host.inspect-directory": () => [{ versionId: "pc" }, { versionId: "enhanced" }],
          "game.pickdirectory": (args) => ({ versionId: args.versionId, directory: args.directory, installId: "id-2", installState: "ready", canLaunch: true }),
        },
        {
          pickFolder: () => Promise.resolve("/picked/GTA6"),
          chooseVersion: (version) => (offered.push(version), Promise.resolve(answers.shift()!)),
        },
      );
      const picking = r.relay.actions["game.pickdirectory"]({}, new AbortController().signal);
      if (taken) await expect(picking, label).resolves.toMatchObject({ revision: expect.any(Number) });
      else await expect(picking, label).rejects.toMatchObject({ code: "cancelled" });
      expect(r.calls.find((c) => c.name === "game.pickdirectory")?.args.versionId ?? null, label).toBe(taken);
      expect(offered, label).toEqual(taken === "enhanced" ? ["电脑版", "增强版"] : label === "none taken" ? ["电脑版", "增强版"] : ["电脑版"]);
      r.relay.close();
    }
  });

  it("names the game, not its key, when a picked folder holds none of its files or its version is unknown", async () => {
    const questions: string[] = [];
    const r = rig(
      {
        "host.inspect-directory": () => [],
        "host.stop-target": () => ({ versionId: "unknown", directory: "/g" }),
        "game.stop": () => ({}),
        "game.state": () => r.state({ running: [{ sessionId: "s1", installId: "id-1", origin: "launched", canStop: true }] }),
      },
      {
        pickFolder: () => Promise.resolve("/picked/empty"),
        confirm: (message) => (questions.push(message), Promise.resolve(false)),
      },
    );
    await expect(r.relay.actions["game.pickdirectory"]({}, new AbortController().signal)).rejects.toMatchObject({ code: "failed" });
    await expect(r.relay.actions["game.stop"]({ sessionId: "s1" }, new AbortController().signal)).rejects.toMatchObject({ code: "cancelled" });
    expect(questions).toEqual(["这个目录里没有找到GTA6的游戏文件，请重新选择游戏的安装目录。", "关闭「GTA6」？\n/g"]);
    r.relay.close();
  });

  it("a folder picked by hand goes through the host's check before it is taken", async () => {
    const r = rig(
      {
        "host.inspect-directory": () => recordedAnswer<Answer[]>("block_preview_game", "inspected").map((v) => ({ ...v, versionId: "pc" })),
        "game.pickdirectory": (args) => recorded("picked", { versionId: "pc", directory: args.directory, installId: "id-2" }),
      },
      windowGamePrompts("gta6", { confirm: () => true }, () => Promise.resolve("/picked/GTA6")),
      { game: "hand-picked" },
    );
    await r.relay.actions["game.pickdirectory"]({}, new AbortController().signal);
    expect(r.calls.map((c) => c.name)).toEqual(["game.state", "host.inspect-directory", "game.pickdirectory", "game.state"]);
    expect(r.calls[1].args).toEqual({ directory: "/picked/GTA6", versionId: null });
    expect(r.memory().current).toEqual({ directory: "/picked/GTA6", versionId: "pc" });
    r.relay.close();
  });
});

describe("a folder picked after the page's own search", () => {
  const inspected = () => recordedAnswer<Answer[]>("block_preview_game", "inspected").map((v) => ({ ...v, versionId: "pc" }));
  // A page that ran its own search, then picks a folder by hand while the
  // state holds `during`; the back end takes the folder with `take`.
  function searchedPage(during: Record<string, unknown>, take: (args: Answer) => unknown) {
    let searched = false;
    let asked = 0;
    const r = rig(
      {
        "game.state": () => r.state(searched ? during : {}),
        "host.find-directory": () => {
          searched = true;
          return recorded("found", { folders: [{ directory: "/found/GTA6", versionId: "pc" }], rejectedRemembered: [] });
        },
        "host.inspect-directory": inspected,
        "host.select-found-directory": take,
      },
      { pickFolder: () => (asked++, Promise.resolve("/picked/GTA6")) },
    );
    return { r, asked: () => asked };
  }
  const taken = (args: Answer) => recorded("foundSelected", { versionId: "pc", directory: args.directory, installId: "id-2" });

  it("is taken as a found folder is, with the folder and the version chosen", async () => {
    const { r } = searchedPage({}, taken);
    const signal = new AbortController().signal;
    await r.relay.actions["game.findfolders"]({ searchId: "s1", versionId: "pc" }, signal);
    r.calls.length = 0;
    await r.relay.actions["game.pickdirectory"]({}, signal);
    expect(r.calls.map((c) => c.name)).toEqual(["game.state", "host.inspect-directory", "host.select-found-directory", "game.state"]);
    expect(r.calls[2].args).toEqual({ directory: "/picked/GTA6", versionId: "pc" });
    expect(r.memory().current).toEqual({ directory: "/picked/GTA6", versionId: "pc" });
    r.relay.close();
  });

  it("is refused while the game runs or its state is unsure, before the player is asked", async () => {
    const cases: Array<[string, Record<string, unknown>]> = [
      ["the game runs", { running: recordedAnswer<Answer>("block_preview_game", "stateRunning").running }],
      ["its state is unsure", { observation: "unknown" }],
    ];
    for (const [label, during] of cases) {
      const { r, asked } = searchedPage(during, taken);
      const signal = new AbortController().signal;
      await r.relay.actions["game.findfolders"]({ searchId: "s1", versionId: "pc" }, signal);
      r.calls.length = 0;
      await expect(r.relay.actions["game.pickdirectory"]({}, signal), label).rejects.toMatchObject({
        code: "busy",
        message: "Game is running or its state could not be verified",
      });
      expect(r.calls.map((c) => c.name), label).toEqual(["game.state"]);
      expect(asked(), label).toBe(0);
      r.relay.close();
    }
  });

  it("keeps the back end's refusal of a folder while the game started meanwhile", async () => {
    const { r } = searchedPage({}, () => {
      throw recordedError("block_preview_game", "gameRunning");
    });
    const signal = new AbortController().signal;
    await r.relay.actions["game.findfolders"]({ searchId: "s1", versionId: "pc" }, signal);
    await expect(r.relay.actions["game.pickdirectory"]({}, signal)).rejects.toMatchObject(recordedError<Answer>("block_preview_game", "gameRunning"));
    expect(r.memory().current).toBeNull();
    r.relay.close();
  });
});
