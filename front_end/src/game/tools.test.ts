import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { invoke } from "../ipc/core";
import { installFakeBridge, notBuilt, removeFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { recordedManifest, recordedTool, toolStoreOverBridge } from "../test/toolStoreKit";
import { pageToolsOfGame, readManifest, toolContext, toolFeatures, toolRegionKey, toolsOfGame, type Removal, type ToolStore, type ToolsState } from "./tools";
import { answerRecorded, recordedAnswer, recordedError, rejectRecorded } from "../test/wire";
import { MemoryStorage } from "../auth/testKit";
import { createConsent } from "../flows/consent";

// The tool store against the call layer, with the bridge answering as the
// back end would: a manifest, the dispatcher's answer for a command that is
// not built, or a failure.

const MANIFEST = recordedManifest(
  [
    { id: "trellan-map", game: "gta6", name: "地图", kind: "content", listed: true, install: { package: { size: 2048, version: "1.6.2", sha256: "ab" } } },
    { id: "trellan-doctor", game: "gta6", name: "电脑体检", kind: "runtime", listed: true, install: { package: { size: 1024, version: "0.3.0" } } },
    { id: "old-tool", game: "gta6", name: "旧工具", kind: "runtime", listed: false, install: {} },
  ],
  { resumeTools: ["trellan-map"] },
);

let bridge: FakeBridge;
let tools: ToolStore;
let timers: Array<() => void>;

beforeEach(() => {
  bridge = installFakeBridge();
  timers = [];
  tools = toolStoreOverBridge({
    now: () => 1_000_000,
    // The program's own consent layer, as the program fills the seam.
    syncConsent: () => createConsent({ invoke, storage: new MemoryStorage(), now: () => new Date(1_000_000) }).ensureConsentSynced(true),
    withSignIn: async (action) => {
      await action();
      return true;
    },
    setTimer: (fn) => timers.push(fn),
  });
});

afterEach(() => removeFakeBridge());

describe("tool icons", () => {
  it("reads each tool's icon once and keeps no icon for one that cannot be read", async () => {
    const png = "data:image/png;base64,iVBORw0KGgo=";
    bridge.handlers.set("ext_tool_icon", (args) => {
      if (args.id === "trellan-map") return png;
      if (args.id === "old-tool") return "https://example.invalid/icon.png";
      throw new Error("清单里没有这个工具");
    });
    await Promise.all([tools.loadIcons(["trellan-map", "trellan-doctor"]), tools.loadIcons(["trellan-map", "old-tool"])]);
    await tools.loadIcons(["trellan-map", "trellan-doctor", "old-tool"]);
    expect(tools.store.getState().icons).toEqual({ "trellan-map": png, "trellan-doctor": null, "old-tool": null });
    expect(bridge.callsOf("ext_tool_icon")).toEqual([{ id: "trellan-map" }, { id: "trellan-doctor" }, { id: "old-tool" }]);
  });
});

describe("tool latest versions", () => {
  it("reads a tool's published version once, again only when the answer is old, and keeps null when there is none", async () => {
    let now = 1_000_000;
    const clocked = toolStoreOverBridge({ now: () => now });
    const answers: Record<string, () => unknown> = {
      "trellan-map": answerRecorded("ext_tool_latest", "version"),
      "trellan-doctor": answerRecorded("ext_tool_latest", "none"),
      "old-tool": rejectRecorded("ext_tool_latest", "unknownTool"),
    };
    bridge.handlers.set("ext_tool_latest", (args) => answers[args.id as string]!());
    const ids = ["trellan-map", "trellan-doctor", "old-tool"];
    // Two pages asking at once share the reads.
    await Promise.all([clocked.loadLatest(ids), clocked.loadLatest(["trellan-map"])]);
    const published = recordedAnswer<string>("ext_tool_latest", "version");
    const versions = () => Object.fromEntries(Object.entries(clocked.store.getState().latest).map(([id, l]) => [id, l.version]));
    expect(versions()).toEqual({ "trellan-map": published, "trellan-doctor": null, "old-tool": null });
    expect(bridge.callsOf("ext_tool_latest")).toEqual(ids.map((id) => ({ id })));
    const cases: Array<[string, number, number]> = [
      ["a minute later", 60_000, 0],
      ["just under half an hour later", 30 * 60_000 - 1, 0],
      ["half an hour later", 30 * 60_000, ids.length],
    ];
    for (const [label, after, asked] of cases) {
      bridge.calls = [];
      now = 1_000_000 + after;
      await clocked.loadLatest(ids);
      expect(bridge.callsOf("ext_tool_latest").length, label).toBe(asked);
    }
  });
});

describe("tool manifest", () => {
  it("loads the manifest and probes every tool, or says the tools are unavailable", async () => {
    const cases: Array<[string, () => unknown, string, string[], string | null]> = [
      ["answer", () => MANIFEST, "ready", ["trellan-map", "trellan-doctor", "old-tool"], null],
      ["not built", notBuilt("ext_tools_manifest"), "unavailable", [], "Command ext_tools_manifest is not built yet"],
    ];
    for (const [name, answer, status, ids, error] of cases) {
      bridge = installFakeBridge();
      bridge.handlers.set("ext_tools_manifest", answer);
      bridge.handlers.set("ext_tools_probe", (args) => (args.ids as string[]).map((id) => ({ id, install: id === "old-tool" ? "installed" : "notInstalled", version: "0.1.0", needsReinstall: false })));
      const store = toolStoreOverBridge();
      await store.init();
      const state = store.store.getState();
      expect([state.manifest, state.tools.map((t) => t.id), state.manifestError], name).toEqual([status, ids, error]);
      expect(bridge.callsOf("ext_tools_manifest"), name).toEqual([{ refresh: true }]);
    }
  });

  it("drops an entry without an id and reads a kind it does not know as a runtime tool", () => {
    // Entries no recorded manifest holds: the reader's own guard, handed to it directly.
    const read = readManifest({ ...MANIFEST, tools: [recordedTool({ id: "odd", kind: "strange" }), { id: "", game: "gta6" }] });
    expect(read.tools.map((tool) => [tool.id, tool.kind])).toEqual([["odd", "runtime"]]);
  });

  it("refuses an answer that is no manifest", () => {
    expect(() => readManifest(["not", "a", "manifest"])).toThrow("工具清单格式不对");
  });

  it("reads a tool's game mod as the record the back end writes, and none for a tool without one", () => {
    const answer = recordedAnswer<{ tools: Array<{ install: { gameMod?: unknown } }> }>("ext_tools_manifest", "loaded");
    const [gameModTool, plainTool] = readManifest(answer).tools;
    expect(gameModTool?.gameMod).toEqual(answer.tools[0]?.install.gameMod);
    expect(gameModTool?.gameMod).toMatchObject({ runtime: expect.any(String), name: expect.any(String), source: expect.any(String) });
    expect(plainTool?.gameMod).toBeNull();
  });

  it("keeps the known tools after a failed refresh and probes them again", async () => {
    bridge.handlers.set("ext_tools_manifest", () => MANIFEST);
    bridge.handlers.set("ext_tools_probe", (args) => (args.ids as string[]).map((id) => ({ id, install: "notInstalled", version: null, needsReinstall: false })));
    await tools.init();
    bridge.handlers.set("ext_tools_manifest", notBuilt("ext_tools_manifest"));
    bridge.handlers.set("ext_tools_probe", notBuilt("ext_tools_probe"));
    await tools.init();
    const state = tools.store.getState();
    expect(state.manifest).toBe("unavailable");
    expect(state.tools.map((t) => t.id)).toEqual(["trellan-map", "trellan-doctor", "old-tool"]);
    expect(bridge.callsOf("ext_tools_probe")).toHaveLength(2);
    // The failed probe leaves the earlier probes as they were.
    expect(state.probes["trellan-map"]?.install).toBe("notInstalled");
  });

  it("lists a game's listed or installed tools as home entries", async () => {
    bridge.handlers.set("ext_tools_manifest", () => MANIFEST);
    bridge.handlers.set("ext_tools_probe", (args) => (args.ids as string[]).map((id) => ({ id, install: "notInstalled", version: null, needsReinstall: false })));
    await tools.init();
    expect(toolsOfGame(tools.store.getState(), "gta6").map((t) => t.id)).toEqual(["trellan-map", "trellan-doctor"]);
    expect(toolFeatures(tools.store.getState(), "gta6")).toEqual([
      { key: "ext:trellan-map", kind: "content", name: "地图", icon: null, status: "available" },
      { key: "ext:trellan-doctor", kind: "runtime", name: "电脑体检", icon: null, status: "available" },
    ]);
    expect(toolFeatures(tools.store.getState(), "pbz")).toEqual([]);
  });
});

describe("the tools a game page shows", () => {
  // A delisted tool with a package, in the back end's form; the rows give its
  // probe and its removal, and say whether it has a card and with what package.
  const [delisted] = readManifest(
    recordedManifest([{ id: "old-map", game: "gta6", name: "旧地图", kind: "runtime", listed: false, install: { package: { size: 2048, version: "1.0.0" } } }]),
  ).tools;
  const removal = (over: Partial<Removal>): Removal => ({ busy: false, report: recordedAnswer<{ steps: Removal["report"] }>("ext_tool_remove", "removed").steps, error: null, automatic: false, ...over });
  it.each<[string, "installed" | "notInstalled", Removal | null, "none" | "as listed" | "delisted, no package"]>([
    ["installed, no removal", "installed", null, "as listed"],
    ["installed, its removal running", "installed", removal({ busy: true, report: [] }), "as listed"],
    ["not installed, no removal", "notInstalled", null, "none"],
    ["taken out by the player's removal", "notInstalled", removal({}), "delisted, no package"],
    ["gone while the player's removal runs", "notInstalled", removal({ busy: true, report: [] }), "delisted, no package"],
    ["not installed after the player's removal failed", "notInstalled", removal({ report: [], error: "工具移除未完整完成" }), "delisted, no package"],
    ["taken out by an automatic removal", "notInstalled", removal({ busy: true, automatic: true }), "none"],
  ])("a delisted tool %s", (_label, install, removed, card) => {
    const state: Pick<ToolsState, "tools" | "probes" | "removals"> = {
      tools: [delisted!],
      probes: { "old-map": { id: "old-map", install, version: install === "installed" ? "1.0.0" : null, needsReinstall: false } },
      removals: removed ? { "old-map": removed } : {},
    };
    const shown = pageToolsOfGame(state, "gta6");
    const expected = { none: [], "as listed": [delisted], "delisted, no package": [{ ...delisted, listed: false, package: null }] }[card];
    expect(shown).toEqual(expected);
    expect(pageToolsOfGame(state, "pbz")).toEqual([]);
    // The home card and the feedback dialog still know only listed or installed tools.
    expect(toolsOfGame(state, "gta6")).toEqual(install === "installed" ? [delisted] : []);
  });
});

describe("tool install", () => {
  beforeEach(async () => {
    bridge.handlers.set("ext_tools_manifest", () => MANIFEST);
    bridge.handlers.set("ext_tools_probe", (args) => (args.ids as string[]).map((id) => ({ id, install: "notInstalled", version: null, needsReinstall: false })));
    await tools.init();
  });

  it("installs, or keeps the failure the back end gave", async () => {
    const cases: Array<[string, Record<string, () => unknown>, string, unknown]> = [
      ["installed", { ext_tool_install: answerRecorded("ext_tool_install", "installed") }, "installed", undefined],
      ["not built", { ext_tool_install: notBuilt("ext_tool_install") }, "notInstalled", { stage: "failed", error: { kind: "download", raw: "Command ext_tool_install is not built yet" } }],
      ["paused", { ext_tool_install: rejectRecorded("ext_tool_install", "paused") }, "notInstalled", { stage: "paused", error: null }],
      ["busy", { ext_tool_install: rejectRecorded("ext_tool_install", "busy") }, "notInstalled", { stage: "failed", error: { kind: "busy" } }],
      ["agreement not synced", { ext_consent_sync: notBuilt("ext_consent_sync") }, "notInstalled", { stage: "failed", error: { kind: "consentSync", raw: "Command ext_consent_sync is not built yet" } }],
      ["agreement not stored", { ext_consent_sync: rejectRecorded("ext_consent_sync", "notWritten") }, "notInstalled", { stage: "failed", error: { kind: "consentSync", raw: recordedError("ext_consent_sync", "notWritten") } }],
    ];
    for (const [name, handlers, install, task] of cases) {
      bridge.handlers.delete("ext_tool_install");
      bridge.handlers.delete("ext_consent_sync");
      for (const [cmd, handler] of Object.entries(handlers)) bridge.handlers.set(cmd, handler);
      tools.store.setState({ probes: { "trellan-map": { id: "trellan-map", install: "notInstalled", version: null, needsReinstall: false } }, tasks: {} });
      const ok = await tools.install("trellan-map");
      const state = tools.store.getState();
      expect([ok, state.probes["trellan-map"]?.install], name).toEqual([install === "installed", install]);
      const got = state.tasks["trellan-map"];
      expect(got === undefined ? undefined : { stage: got.stage, error: got.error }, name).toEqual(task);
    }
  });

  it("asks a download or check in flight to pause, once at a time, and nothing else", async () => {
    let answer: (value: unknown) => void = () => {};
    bridge.handlers.set("ext_tool_install_pause", () => new Promise((resolve) => (answer = resolve)));
    const task = (stage: string) => ({ "trellan-map": { ...tools.store.getState().tasks["trellan-map"], stage, pauseRequested: false } }) as never;
    tools.store.setState({ tasks: task("download") });
    const pausing = tools.pause("trellan-map");
    await tools.pause("trellan-map");
    expect(tools.store.getState().tasks["trellan-map"]).toMatchObject({ pauseRequested: true });
    answer(recordedAnswer("ext_tool_install_pause", "notInstalling"));
    await pausing;
    expect(tools.store.getState().tasks["trellan-map"]).toMatchObject({ stage: "download", pauseRequested: false });
    tools.store.setState({ tasks: task("install") });
    await tools.pause("trellan-map");
    expect(bridge.callsOf("ext_tool_install_pause")).toEqual([{ id: "trellan-map" }]);
  });

  it("fails a tool without a package as unavailable without asking the back end", async () => {
    expect(await tools.install("old-tool")).toBe(false);
    expect(tools.store.getState().tasks["old-tool"]).toMatchObject({ stage: "failed", error: { kind: "unavailable" } });
    expect(bridge.callsOf("ext_tool_install")).toEqual([]);
  });
});

describe("tool launch", () => {
  it("turns the launch answer into the run", async () => {
    const cases: Array<[string, () => unknown, boolean, unknown]> = [
      ["running", answerRecorded("ext_tool_launch", "running"), true, { status: "launching", running: true, error: null }],
      ["handed off", answerRecorded("ext_tool_launch", "handedOff"), true, { status: "launching", running: false, error: null }],
      ["spawn failed", () => ({ ...recordedAnswer<object>("ext_tool_launch", "spawnFailed"), osCode: 5 }), false, { status: "failed", running: false, error: { kind: "spawnFailed", osCode: 5 } }],
      ["exited early", () => ({ ...recordedAnswer<object>("ext_tool_launch", "exitedEarly"), exitCode: 3 }), false, { status: "failed", running: false, error: { kind: "exitedEarly", exitCode: 3 } }],
      ["not built", notBuilt("ext_tool_launch"), false, { status: "idle", running: false, error: null }],
    ];
    for (const [name, answer, started, run] of cases) {
      tools.store.setState({ runs: {} });
      bridge.handlers.set("ext_tool_launch", answer);
      expect(await tools.launch("trellan-map", "open", { facts: { game: "gta6", installs: [] }, gameDir: "D:\\GTA6", region: null }), name).toBe(started);
      const got = tools.store.getState().runs["trellan-map"];
      expect({ status: got?.status, running: got?.running, error: got?.error }, name).toEqual(run);
    }
    expect(bridge.callsOf("ext_tool_write_facts")[0]).toEqual({ id: "trellan-map", facts: { game: "gta6", installs: [] } });
    expect(bridge.callsOf("ext_tool_launch")[0]).toEqual({ id: "trellan-map", action: "open", gameDir: "D:\\GTA6", region: null });
  });

  it("refuses a second launch while one is in flight, and settles after 3 seconds", async () => {
    bridge.handlers.set("ext_tool_launch", answerRecorded("ext_tool_launch", "handedOff"));
    bridge.handlers.set("ext_tools_running", answerRecorded("ext_tools_running", "none"));
    expect(await tools.launch("trellan-map", "open", { facts: null, gameDir: null, region: null })).toBe(true);
    expect(await tools.launch("trellan-map", "open", { facts: null, gameDir: null, region: null })).toBe(false);
    expect(bridge.callsOf("ext_tool_launch")).toHaveLength(1);
    timers.forEach((fn) => fn());
    await settle();
    expect(tools.store.getState().runs["trellan-map"]?.status).toBe("idle");
    expect(bridge.callsOf("ext_tools_running")).toEqual([{ ids: ["trellan-map"] }]);
  });
});

describe("tool facts of a game page", () => {
  it("names the region the way tools know it", () => {
    const cases: Array<[string, { id: number; key?: string; client?: string }, string | null]> = [
      ["throneAndLiberty", { id: 1 }, "intl"],
      ["throneAndLiberty", { id: 2 }, "ru"],
      ["poe1", { id: 2 }, "official"],
      ["poe1", { id: 5 }, "steam"],
      ["aion2", { id: 9001, client: "purple" }, "purple"],
      ["lostark", { id: 1, key: "us" }, "us"],
      ["lostark", { id: 4, key: "Not A Key" }, null],
      ["gta6", { id: 9041 }, null],
    ];
    for (const [game, region, want] of cases) expect(toolRegionKey(game, region), `${game} ${region.id}`).toBe(want);
  });

  it("hands the chosen folder, or no install without one", () => {
    expect(toolContext("gta6", null, null)).toEqual({ facts: { game: "gta6", installs: [] }, gameDir: null, region: null });
    expect(toolContext("aion2", "steam", { path: "D:\\AION2", source: "steam", platform: "Steam" })).toEqual({
      facts: {
        game: "aion2",
        installs: [{ dir: "D:\\AION2", dirSource: "steam", current: true, region: { value: "steam", source: "steam", verified: true }, channel: { value: "Steam", source: "steam", verified: true } }],
      },
      gameDir: "D:\\AION2",
      region: "steam",
    });
  });
});

// A removal's steps as the back end reports them; every one of them skipped.
const stepsOf = (name: string) => recordedAnswer<{ steps: Array<Record<string, unknown>> }>("ext_tool_remove", name).steps;
const allSkipped = () => ({ steps: stepsOf("removed").map((step) => ({ ...step, success: true, skipped: true })) });

describe("tool removal", () => {
  beforeEach(async () => {
    bridge.handlers.set("ext_tools_manifest", () => MANIFEST);
    bridge.handlers.set("ext_tools_probe", (args) => (args.ids as string[]).map((id) => ({ id, install: "installed", version: "1.0.0", needsReinstall: false })));
    await tools.init();
  });

  it("removes an installed tool and keeps the back end's report", async () => {
    const cases: Array<[string, () => unknown, string, string, number]> = [
      ["removed", answerRecorded("ext_tool_remove", "removed"), "removed", "notInstalled", stepsOf("removed").length],
      ["all skipped", allSkipped, "skipped", "installed", stepsOf("removed").length],
      ["uninstall failed", answerRecorded("ext_tool_remove", "uninstallFailed"), "failed", "installed", stepsOf("uninstallFailed").length],
      ["not built", notBuilt("ext_tool_remove"), "failed", "installed", 0],
    ];
    for (const [name, answer, want, install, steps] of cases) {
      bridge.handlers.set("ext_tools_probe", notBuilt("ext_tools_probe"));
      tools.store.setState({ probes: { "trellan-map": { id: "trellan-map", install: "installed", version: "1.0.0", needsReinstall: false } }, removals: {} });
      bridge.handlers.set("ext_tool_remove", answer);
      expect(await tools.remove("trellan-map", true), name).toBe(want);
      const s = tools.store.getState();
      expect([s.probes["trellan-map"]?.install, s.removals["trellan-map"]?.busy, s.removals["trellan-map"]?.report.length], name).toEqual([install, false, steps]);
    }
    // Purge is asked only for tools that allow it.
    expect(bridge.callsOf("ext_tool_remove")[0]).toEqual({ id: "trellan-map", purge: false, automatic: false });
  });

  it("asks the back end to purge a tool's data only when the user removes a tool that allows it", async () => {
    bridge.handlers.set("ext_tools_manifest", () =>
      recordedManifest([
        { id: "purging", game: "gta6", name: "P", kind: "runtime", listed: false, install: { purgeOnUninstall: true } },
        { id: "keeping", game: "gta6", name: "K", kind: "runtime", listed: false, install: {} },
      ]),
    );
    const store = toolStoreOverBridge();
    await store.init();
    bridge.handlers.set("ext_tool_remove", allSkipped);
    // [tool, purge asked, automatic, purge sent]
    const cases: Array<[string, boolean, boolean, boolean]> = [
      ["purging", true, false, true],
      ["purging", false, false, false],
      ["purging", true, true, false],
      ["purging", false, true, false],
      ["keeping", true, false, false],
      ["keeping", true, true, false],
    ];
    for (const [id, purge, automatic, sent] of cases) {
      const name = `${id} purge=${purge} automatic=${automatic}`;
      store.store.setState({ probes: { [id]: { id, install: "installed", version: "1.0.0", needsReinstall: false } }, removals: {} });
      const before = bridge.callsOf("ext_tool_remove").length;
      await store.remove(id, purge, automatic);
      const calls = bridge.callsOf("ext_tool_remove");
      expect(calls.length, name).toBe(before + 1);
      expect(calls[calls.length - 1], name).toEqual({ id, purge: sent, automatic });
    }
  });

  it("skips a tool that is not installed", async () => {
    tools.store.setState({ probes: { "trellan-map": { id: "trellan-map", install: "notInstalled", version: null, needsReinstall: false } } });
    expect(await tools.remove("trellan-map", false)).toBe("skipped");
    expect(bridge.callsOf("ext_tool_remove")).toEqual([]);
  });
});

describe("a removal's result", () => {
  const context = { facts: null, gameDir: "D:\\GTA6", region: null };
  const removalOf = (id: string) => tools.store.getState().removals[id];
  beforeEach(async () => {
    bridge.handlers.set("ext_tools_manifest", () => MANIFEST);
    // Every tool installed, in the back end's probe form.
    bridge.handlers.set("ext_tools_probe", answerRecorded("ext_tools_probe", "probes", (probes: Array<Record<string, unknown>>) => ["trellan-map", "trellan-doctor"].map((id) => ({ ...probes[0]!, id }))));
    bridge.handlers.set("ext_tool_remove", answerRecorded("ext_tool_remove", "uninstallFailed"));
    await tools.init();
  });

  it("goes with its page, as do the page's failed runs but a failed play", async () => {
    for (const id of ["trellan-map", "trellan-doctor"]) expect(await tools.remove(id, false), id).toBe("failed");
    bridge.handlers.set("ext_tool_launch", answerRecorded("ext_tool_launch", "exitedEarly"));
    await tools.launch("trellan-map", "open", context);
    await tools.launch("trellan-doctor", "play", context);
    // Opening dropped each one's result; the failed removals are run again to leave one behind.
    for (const id of ["trellan-map", "trellan-doctor"]) await tools.remove(id, false);
    const left = () => ["trellan-map", "trellan-doctor"].map((id) => [removalOf(id) !== undefined, tools.store.getState().runs[id]?.status]);
    expect(left()).toEqual([[true, "failed"], [true, "failed"]]);
    tools.clearPageResults(["trellan-map"]);
    expect(left()).toEqual([[false, "idle"], [true, "failed"]]);
    tools.clearPageResults(["trellan-doctor"]);
    expect(left()).toEqual([[false, "idle"], [false, "failed"]]);
  });

  it("goes when the tool is opened again, however the removal ended", async () => {
    const cases: Array<[string, () => unknown]> = [
      ["uninstall failed", answerRecorded("ext_tool_remove", "uninstallFailed")],
      ["refused", rejectRecorded("ext_tool_remove", "incomplete")],
      ["removed, then installed again", answerRecorded("ext_tool_remove", "removed")],
    ];
    bridge.handlers.set("ext_tool_install", answerRecorded("ext_tool_install", "installed"));
    bridge.handlers.set("ext_tool_launch", answerRecorded("ext_tool_launch", "running"));
    for (const [name, answer] of cases) {
      // The settle timers never fire here: each row starts with no run in flight.
      tools.store.setState({ removals: {}, runs: {} });
      bridge.handlers.set("ext_tool_remove", answerRecorded("ext_tool_remove", "uninstallFailed"));
      await tools.remove("trellan-doctor", false);
      bridge.handlers.set("ext_tool_remove", answer);
      await tools.remove("trellan-map", false);
      expect([removalOf("trellan-map")?.busy, removalOf("trellan-doctor")?.busy], name).toEqual([false, false]);
      if (tools.store.getState().probes["trellan-map"]?.install !== "installed") expect(await tools.install("trellan-map"), name).toBe(true);
      expect(await tools.launch("trellan-map", "open", context), name).toBe(true);
      // The other tool's result is its own.
      expect([removalOf("trellan-map"), removalOf("trellan-doctor")?.busy], name).toEqual([undefined, false]);
    }
  });

  it("stays while its removal still runs", async () => {
    let endRemoval: (answer: unknown) => void = () => {};
    bridge.handlers.set("ext_tool_remove", () => new Promise((resolve) => (endRemoval = resolve)));
    const removal = tools.remove("trellan-map", false);
    tools.clearPageResults(["trellan-map"]);
    tools.dismissRemoval("trellan-map");
    expect(await tools.launch("trellan-map", "open", context)).toBe(false);
    expect(removalOf("trellan-map")?.busy).toBe(true);
    endRemoval(recordedAnswer("ext_tool_remove", "uninstallFailed"));
    expect(await removal).toBe("failed");
    expect(removalOf("trellan-map")?.busy).toBe(false);
  });
});

describe("tool list refresh", () => {
  it("reads the list again only when it is older than asked", async () => {
    let now = 0;
    bridge.handlers.set("ext_tools_manifest", () => MANIFEST);
    const store = toolStoreOverBridge({ now: () => now });
    const cases: Array<[string, number, () => Promise<void>, number]> = [
      ["never read", 0, () => store.refreshIfStale(), 1],
      ["4 minutes, before a launch", 4 * 60_000, () => store.refreshIfOlder(5 * 60_000), 1],
      ["5 minutes, before a launch", 5 * 60_000, () => store.refreshIfOlder(5 * 60_000), 2],
      ["29 minutes later", 34 * 60_000, () => store.refreshIfStale(), 2],
      ["30 minutes later", 35 * 60_000, () => store.refreshIfStale(), 3],
    ];
    for (const [name, at, refresh, reads] of cases) {
      now = at;
      await refresh();
      expect(bridge.callsOf("ext_tools_manifest").length, name).toBe(reads);
    }
  });
});
