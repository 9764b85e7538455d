import { describe, expect, it } from "vitest";
import type { RuntimeRecord } from "../game/launch";
import { readTool, type Probe, type Tool } from "../game/tools";
import { heldToRecords, recordedAnswer, recordedError } from "../test/wire";
import { createRuntimeRecords } from "../game/runtimeRecords";
import { toolStoreOverBridge } from "../test/toolStoreKit";
import { createRuntimeNoticeController, runtimeNoticeCandidates, type RuntimeNoticeInputs, type RuntimeRecordAt } from "./runtimeNoticeController";

// A tool as the store reads it from the catalogue's answer the back end
// writes: a game-mod tool keeps its install's game mod, another has none.
type RecordedTool = Record<string, unknown> & { install: Record<string, unknown> };
const recordedGameModTool = () => recordedAnswer<{ tools: RecordedTool[] }>("ext_tools_manifest", "loaded").tools[0]!;
const tool = (id: string, game: string, gameMod: boolean): Tool => {
  const raw = recordedGameModTool();
  const install = gameMod ? raw.install : { ...raw.install, gameMod: undefined };
  return readTool({ ...raw, id, game, name: `Tool ${id}`, install })!;
};
const probe = (id: string, install: Probe["install"] = "installed"): Probe => ({ id, install, version: "1.0.0", needsReinstall: false });
const waiting = (reason: string): RuntimeRecord => ({ state: "waiting", detail: { reason } });
const at = (game: string, root: string, record: RuntimeRecord): RuntimeRecordAt => ({ game, root, record });

describe("runtime notice candidates", () => {
  const tools = [tool("plain", "lostark", false), tool("first", "lostark", true), tool("second", "lostark", true), tool("gone", "poe1", true)];
  const probes = { plain: probe("plain"), first: probe("first"), second: probe("second"), gone: probe("gone", "notInstalled") };
  const cases: { name: string; records: RuntimeRecordAt[]; toolIds: string[] }[] = [
    { name: "waiting for the game names the first installed game-mod tool", records: [at("lostark", "/g/la", waiting("gameRunning"))], toolIds: ["first"] },
    { name: "waiting for another reason never", records: [at("lostark", "/g/la", waiting("consent"))], toolIds: [] },
    { name: "placed never", records: [at("lostark", "/g/la", { state: "placed", detail: null })], toolIds: [] },
    { name: "no installed game-mod tool", records: [at("poe1", "/g/poe", waiting("gameRunning"))], toolIds: [] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(runtimeNoticeCandidates({ records: c.records, tools, probes }).map((x) => x.toolId)).toEqual(c.toolIds);
    });
  }
});

/** The program's tool store over the test's back end: the icons are the store's. */
function withToolStore(fake: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>, inputs: RuntimeNoticeInputs) {
  // Every fake answer is held to the back end's recorded forms.
  const invoke = (cmd: string, args?: Record<string, unknown>) => heldToRecords(cmd, () => fake(cmd, args));
  const tools = toolStoreOverBridge({ invoke: (cmd, args) => invoke(cmd, args) as Promise<never> });
  return {
    tools,
    deps: {
      invoke,
      read: () => ({ ...inputs, icons: tools.store.getState().icons }),
      loadIcons: (ids: readonly string[]) => tools.loadIcons(ids),
    },
  };
}

/** A back end whose answers the test sets, recording every call. */
function scene(inputs: RuntimeNoticeInputs) {
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  const state = { running: true, fullscreen: false, showFails: false, icon: null as string | null };
  const { tools, deps } = withToolStore(async (cmd, args) => {
      calls.push({ cmd, args });
      if (cmd === "game_running") return state.running;
      if (cmd === "is_exclusive_fullscreen") return state.fullscreen;
      if (cmd === "ext_tool_icon") {
        if (state.icon === null) throw new Error(recordedError<string>("ext_tool_icon", "unknownTool"));
        return state.icon;
      }
      if (cmd === "runtime_notice_show") {
        if (state.showFails) throw new Error(recordedError<string>("runtime_notice_show", "invalid"));
        return recordedAnswer("runtime_notice_show", "shown");
      }
      throw new Error(`unexpected ${cmd}`);
  }, inputs);
  const controller = createRuntimeNoticeController(deps);
  const shows = () => calls.filter((c) => c.cmd === "runtime_notice_show");
  return { calls, state, controller, shows, tools };
}
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("runtime notice controller", () => {
  const inputs: RuntimeNoticeInputs = {
    records: [at("lostark", "D:/Games/LostArk", waiting("gameRunning"))],
    tools: [tool("trellan-map", "lostark", true)],
    probes: { "trellan-map": probe("trellan-map") },
  };

  it("asks for the notice once per game while the game runs outside exclusive full screen", async () => {
    const s = scene(inputs);
    s.controller.start();
    await settle();
    expect(s.calls.map((c) => c.cmd)).toEqual(["game_running", "is_exclusive_fullscreen", "ext_tool_icon", "game_running", "runtime_notice_show"]);
    expect(s.shows()[0].args).toEqual({ game: "lostark", name: "Tool trellan-map", icon: null });
    s.controller.reconcile();
    s.controller.process({ state: "started", game: "lostark", installRoot: "D:/Games/LostArk" });
    await settle();
    expect(s.shows()).toHaveLength(1);
  });

  it("holds back during an exclusive-fullscreen run and may show on a later run", async () => {
    const s = scene(inputs);
    s.state.fullscreen = true;
    s.controller.start();
    await settle();
    expect(s.shows()).toHaveLength(0);
    // The same run again: its key is used.
    s.controller.reconcile();
    await settle();
    expect(s.calls.filter((c) => c.cmd === "is_exclusive_fullscreen")).toHaveLength(1);
    // Seen stopped, then started: a new run.
    s.state.fullscreen = false;
    s.state.running = false;
    s.controller.process({ state: "stopped", game: "lostark", installRoot: "D:/Games/LostArk" });
    await settle();
    s.state.running = true;
    s.controller.process({ state: "started", game: "lostark", installRoot: "D:/Games/LostArk" });
    await settle();
    expect(s.shows()).toHaveLength(1);
  });

  it("a game that stopped before the second look shows nothing", async () => {
    const s = scene(inputs);
    let looks = 0;
    const controller = createRuntimeNoticeController(
      withToolStore(async (cmd, args) => {
        s.calls.push({ cmd, args });
        if (cmd === "game_running") return ++looks === 1;
        if (cmd === "ext_tool_icon") return recordedAnswer("ext_tool_icon", "none");
        return recordedAnswer(cmd, "windowed");
      }, inputs).deps,
    );
    controller.start();
    await settle();
    expect(s.calls.map((c) => c.cmd)).toEqual(["game_running", "is_exclusive_fullscreen", "ext_tool_icon", "game_running"]);
  });

  it("a failed show lets a later check try again", async () => {
    const s = scene(inputs);
    s.state.showFails = true;
    s.controller.start();
    await settle();
    expect(s.shows()).toHaveLength(1);
    s.state.showFails = false;
    s.state.running = false;
    s.controller.process({ state: "stopped", game: "lostark", installRoot: "D:/Games/LostArk" });
    await settle();
    s.state.running = true;
    s.controller.process({ state: "started", game: "lostark", installRoot: "D:/Games/LostArk" });
    await settle();
    expect(s.shows()).toHaveLength(2);
  });

  it("asks nothing once stopped, nor for a game without a candidate", async () => {
    const s = scene({ ...inputs, records: [at("lostark", "D:/Games/LostArk", waiting("consent"))] });
    s.controller.start();
    await settle();
    expect(s.calls).toHaveLength(0);
    const t = scene(inputs);
    t.controller.start();
    t.controller.stop();
    await settle();
    expect(t.shows()).toHaveLength(0);
  });

  it("names the tool's icon, read once per tool, and none when it cannot be read", async () => {
    const png = "data:image/png;base64,iVBORw0KGgo=";
    const cases: { name: string; icon: string | null; shown: string | null }[] = [
      { name: "an icon", icon: png, shown: png },
      { name: "no icon", icon: null, shown: null },
    ];
    for (const c of cases) {
      const s = scene(inputs);
      s.state.icon = c.icon;
      s.state.showFails = true;
      s.controller.start();
      await settle();
      expect(s.shows()[0]?.args, c.name).toEqual({ game: "lostark", name: "Tool trellan-map", icon: c.shown });
      // A failed show is tried again on a later run, with the icon already known.
      s.state.showFails = false;
      s.state.running = false;
      s.controller.process({ state: "stopped", game: "lostark", installRoot: "D:/Games/LostArk" });
      await settle();
      s.state.running = true;
      s.controller.process({ state: "started", game: "lostark", installRoot: "D:/Games/LostArk" });
      await settle();
      expect(s.shows()[1]?.args, c.name).toEqual({ game: "lostark", name: "Tool trellan-map", icon: c.shown });
      expect(s.calls.filter((x) => x.cmd === "ext_tool_icon"), c.name).toEqual([{ cmd: "ext_tool_icon", args: { id: "trellan-map" } }]);
    }
  });

  it("names the icon the tool store already holds, without reading it again", async () => {
    const png = "data:image/png;base64,iVBORw0KGgo=";
    const s = scene(inputs);
    s.state.icon = png;
    // The game page had the store read its tools' icons.
    await s.tools.loadIcons(["trellan-map"]);
    expect(s.tools.store.getState().icons).toEqual({ "trellan-map": png });
    s.controller.start();
    await settle();
    expect(s.shows()[0]?.args).toEqual({ game: "lostark", name: "Tool trellan-map", icon: png });
    expect(s.calls.filter((x) => x.cmd === "ext_tool_icon")).toHaveLength(1);
  });

  it("takes its candidates from the game page's status reads as from the runtime's events", async () => {
    const answers: Record<string, unknown> = {};
    const calls: string[] = [];
    const records = createRuntimeRecords({
      invoke: async (cmd, args) =>
        heldToRecords(cmd, () => {
          calls.push(cmd);
          if (cmd === "runtime_status") return answers[`${String(args?.game)} ${String(args?.root)}`] ?? null;
          throw new Error(`unexpected ${cmd}`);
        }),
    });
    const controller = createRuntimeNoticeController({
      invoke: async (cmd) =>
        heldToRecords(cmd, () => {
          calls.push(cmd);
          if (cmd === "game_running") return true;
          return cmd === "is_exclusive_fullscreen" ? recordedAnswer(cmd, "windowed") : null;
        }),
      read: () => ({ records: records.records(), tools: inputs.tools, probes: inputs.probes }),
      loadIcons: async () => {},
    });
    records.subscribe(() => controller.reconcile());
    controller.start();
    await settle();
    expect(calls).toEqual([]);
    answers["lostark D:/Games/LostArk"] = { state: "waiting", detail: { reason: "gameRunning" } };
    await records.read("lostark", "D:/Games/LostArk");
    await settle();
    expect(calls.filter((c) => c === "runtime_notice_show")).toHaveLength(1);
  });
});
