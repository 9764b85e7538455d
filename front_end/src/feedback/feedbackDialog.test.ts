import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { WireAnswer, WirePayload } from "../ipc/wireForms";
import { installFakeBridge, removeFakeBridge } from "../test/fakeBridge";
import { recordedManifest, toolStoreOverBridge } from "../test/toolStoreKit";
import { answerRecorded, heldPayload, heldToRecords, recordedAnswer, recordedPayload } from "../test/wire";
import { clipDescription, createFeedbackController, feedbackOptionsFrom, partsOf, type FeedbackDeps, type FeedbackOptions, type ProgressPayload } from "./feedbackDialog";

type SendAnswer = WireAnswer<"feedback_send">;
type Preview = WireAnswer<"feedback_prepare">;
type Progress = WirePayload<"feedback-progress">;

/** The send's answer the back end recorded as `name`, for the send `localId`. */
const sendAnswer = (name: "sent" | "queued", edit: Partial<SendAnswer> = {}): SendAnswer => ({ ...recordedAnswer<SendAnswer>("feedback_send", name), ...edit });
const preview = (accountIncluded: boolean): Preview => ({ ...recordedAnswer<Preview>("feedback_prepare", "preview"), accountIncluded });
const progress = (localId: string, stage: "collecting" | "uploading"): Progress => ({ ...recordedPayload<Progress>("feedback-progress", stage), localId });

const OPTIONS: FeedbackOptions = {
  games: [
    { id: "pbz", name: "影之刃零", localization: false, voice: false },
    { id: "aion2", name: "永恒之塔2", localization: true, voice: true },
    { id: "poe2", name: "流放之路 2", localization: true, voice: false },
  ],
  tools: [
    { id: "poe-helper", game: "poe2", name: "助手", installed: true },
    { id: "poe-missing", game: "poe2", name: "未装", installed: false },
  ],
};

interface Harness {
  deps: FeedbackDeps;
  calls: { cmd: string; args?: Record<string, unknown> }[];
  handlers: Map<string, (args?: Record<string, unknown>) => unknown>;
  progress: ((payload: ProgressPayload) => void) | null;
  unlistened: number;
  account: number | null;
}

function harness(): Harness {
  const h: Harness = {
    calls: [],
    handlers: new Map(),
    progress: null,
    unlistened: 0,
    account: null,
    deps: undefined as unknown as FeedbackDeps,
  };
  h.handlers.set("feature_flags", answerRecorded("feature_flags", "flags", (flags: Record<string, unknown>) => ({ ...flags, feedback: true })));
  h.handlers.set("feedback_list", () => recordedAnswer("feedback_list", "empty"));
  h.handlers.set("feedback_prepare", () => preview(false));
  h.deps = {
    invoke: async (cmd, args) => {
      h.calls.push({ cmd, args });
      const handler = h.handlers.get(cmd);
      return handler ? heldToRecords(cmd, () => handler(args), args) : null;
    },
    listenProgress: async (handler) => {
      h.progress = (payload) => handler(heldPayload("feedback-progress", payload));
      return () => {
        h.unlistened += 1;
        h.progress = null;
      };
    },
    copy: vi.fn(async () => {}),
    options: () => OPTIONS,
    signedInAccount: () => h.account,
    language: () => "zh-CN",
  };
  return h;
}

async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

describe("feedback dialog", () => {
  let h: Harness;
  let c: ReturnType<typeof createFeedbackController>;

  beforeEach(async () => {
    h = harness();
    c = createFeedbackController(h.deps);
    await c.refreshFlags();
  });

  it("is offered only while the feedback flag is exactly true", async () => {
    expect(c.store.getState().enabled).toBe(true);
    c.open("pbz");
    expect(c.store.getState().open).toBe(true);
    h.handlers.set("feature_flags", answerRecorded("feature_flags", "flags", (flags: Record<string, unknown>) => ({ ...flags, feedback: false })));
    await c.refreshFlags();
    expect(c.store.getState()).toMatchObject({ enabled: false, open: false });
    c.open("pbz");
    expect(c.store.getState().open).toBe(false);
  });

  it.each([
    ["a failed call", "boom"],
    ["a program without the flags command", "Command feature_flags is not built yet"],
  ])("counts %s as all off", async (_name, failure) => {
    expect(c.store.getState().enabled).toBe(true);
    c.open("pbz");
    h.handlers.set("feature_flags", () => {
      throw failure;
    });
    await c.refreshFlags();
    expect(c.store.getState()).toMatchObject({ enabled: false, open: false });
  });

  it("lists the parts of a game and preselects a single one", () => {
    expect(partsOf(OPTIONS, "pbz")).toEqual(["lanternhall"]);
    expect(partsOf(OPTIONS, "aion2")).toEqual(["lanternhall", "localization", "voice"]);
    expect(partsOf(OPTIONS, "poe2")).toEqual(["lanternhall", "localization", "tool:poe-helper", "tool:poe-missing"]);
    c.open("pbz");
    expect(c.store.getState()).toMatchObject({ game: "pbz", part: "lanternhall" });
    c.selectGame("poe2");
    expect(c.store.getState()).toMatchObject({ game: "poe2", part: "" });
    c.open("nope");
    expect(c.store.getState()).toMatchObject({ game: "", part: "" });
  });

  it("preselects a tool from its menu only when it is installed", () => {
    c.open("poe2", "poe-helper");
    expect(c.store.getState().part).toBe("tool:poe-helper");
    c.open("poe2", "poe-missing");
    expect(c.store.getState().part).toBe("");
    c.open("aion2", "poe-helper");
    expect(c.store.getState().part).toBe("");
  });

  it("keeps at most 1000 characters and refuses a part of another game", () => {
    c.open("aion2");
    c.describe("字".repeat(1001));
    expect(Array.from(c.store.getState().description)).toHaveLength(1000);
    expect(clipDescription("😀".repeat(1001))).toBe("😀".repeat(1000));
    c.selectPart("tool:poe-helper");
    expect(c.store.getState().part).toBe("");
  });

  it("marks an empty description and a missing part and sends nothing", async () => {
    c.open("aion2");
    c.describe("   ");
    await c.send();
    expect(c.store.getState()).toMatchObject({ invalid: true, invalidPart: true, stage: "editing" });
    expect(h.calls.some((call) => call.cmd === "feedback_send")).toBe(false);
    c.selectPart("voice");
    expect(c.store.getState().invalidPart).toBe(false);
  });

  it("follows the progress of its own send and ends with the number", async () => {
    h.handlers.set("feedback_send", () => {
      h.progress?.(progress("other", "uploading"));
      h.progress?.(progress("L1", "collecting"));
      expect(c.store.getState().stage).toBe("collecting");
      h.progress?.(progress("other", "uploading"));
      expect(c.store.getState().stage).toBe("collecting");
      h.progress?.(progress("L1", "uploading"));
      expect(c.store.getState().stage).toBe("uploading");
      return sendAnswer("sent", { localId: "L1", feedbackId: "fb-7" });
    });
    c.open("poe2", "poe-helper");
    c.describe("  黑屏  ");
    await c.send();
    const s = c.store.getState();
    expect(s.stage).toBe("sent");
    expect(s.result).toEqual({ kind: "sent", feedbackId: "fb-7" });
    expect(h.unlistened).toBe(1);
    const sent = h.calls.find((call) => call.cmd === "feedback_send")!;
    expect(sent.args).toEqual({
      form: {
        context: { game: "poe2", language: "zh-CN", toolIds: ["poe-helper"], settings: { autoOpen: {} } },
        category: "tool",
        description: "黑屏",
      },
    });
    await c.copyNumber();
    expect(h.deps.copy).toHaveBeenCalledWith("fb-7");
    expect(c.store.getState().copied).toBe(true);
  });

  it("sends the game's folder, region and the switches the page knows", async () => {
    const cases: { known: { gameDir?: string; region?: string }; expected: Record<string, unknown> }[] = [
      { known: { gameDir: "/games/Path of Exile 2", region: "cn-1" }, expected: { gameDir: "/games/Path of Exile 2", region: "cn-1" } },
      { known: { gameDir: "games/relative", region: "CN" }, expected: {} },
      { known: { gameDir: '/games/a"b', region: "" }, expected: {} },
      { known: { gameDir: "/" + "a".repeat(1024) }, expected: {} },
      { known: { gameDir: "/games/x\u0001y", region: "7" }, expected: { region: "7" } },
      { known: {}, expected: {} },
    ];
    h.deps.settings = () => ({ autoPrepare: false, autoOpen: { "poe-helper": true }, sendErrorReports: true });
    for (const [i, item] of cases.entries()) {
      const asked: string[] = [];
      h.deps.gameContext = (game) => {
        asked.push(game);
        return item.known;
      };
      h.handlers.set("feedback_send", () => sendAnswer("queued", { localId: `L${i}` }));
      c.open("poe2", "poe-helper");
      c.describe("黑屏");
      await c.send();
      const sent = h.calls.filter((call) => call.cmd === "feedback_send").at(-1)!;
      expect(sent.args).toEqual({
        form: {
          context: {
            game: "poe2",
            language: "zh-CN",
            toolIds: ["poe-helper"],
            settings: { autoPrepare: false, autoOpen: { "poe-helper": true }, sendErrorReports: true },
            ...item.expected,
          },
          category: "tool",
          description: "黑屏",
        },
      });
      expect(asked).toContain("poe2");
      c.close();
    }
  });

  it("ends queued when the feedback waits for the network", async () => {
    h.handlers.set("feedback_send", () => sendAnswer("queued", { localId: "L2" }));
    c.open("pbz");
    c.describe("x");
    await c.send();
    expect(c.store.getState()).toMatchObject({ stage: "queued", result: { kind: "queued" } });
  });

  it("keeps the text after a failure and offers a retry", async () => {
    h.handlers.set("feedback_send", () => {
      throw "反馈暂未开放";
    });
    c.open("pbz");
    c.describe("写的内容");
    await c.send();
    expect(c.store.getState()).toMatchObject({ stage: "failed", description: "写的内容" });
    expect(h.unlistened).toBe(1);
    h.handlers.set("feedback_send", () => sendAnswer("queued", { localId: "L3" }));
    await c.send();
    expect(c.store.getState().stage).toBe("queued");
  });

  it("returns to editing when the send never started", async () => {
    h.deps.listenProgress = async () => {
      throw new Error("no events");
    };
    c.open("pbz");
    c.describe("x");
    await c.send();
    expect(c.store.getState()).toMatchObject({ stage: "editing", description: "x" });
    expect(h.calls.some((call) => call.cmd === "feedback_send")).toBe(false);
  });

  it("ignores edits while sending and shows the send again after closing", async () => {
    let finish: (value: unknown) => void = () => {};
    h.handlers.set("feedback_send", () => new Promise((resolve) => (finish = resolve)));
    c.open("pbz");
    c.describe("x");
    const sending = c.send();
    await settle();
    expect(c.store.getState().stage).toBe("collecting");
    c.describe("changed");
    c.selectGame("aion2");
    expect(c.store.getState()).toMatchObject({ description: "x", game: "pbz" });
    c.close();
    c.open("aion2");
    expect(c.store.getState()).toMatchObject({ open: true, game: "pbz", stage: "collecting" });
    finish(sendAnswer("sent", { localId: "L", feedbackId: "fb-1" }));
    await sending;
    expect(c.store.getState().stage).toBe("sent");
  });

  it("prepares the account notice locally, then by the back end's answer", async () => {
    h.account = 1001;
    let answer: (value: unknown) => void = () => {};
    h.handlers.set("feedback_prepare", () => new Promise((resolve) => (answer = resolve)));
    c.open("pbz");
    expect(c.store.getState().accountIncluded).toBe(true);
    answer(preview(false));
    await settle();
    expect(c.store.getState().accountIncluded).toBe(false);
    const prepared = h.calls.find((call) => call.cmd === "feedback_prepare")!;
    expect(prepared.args).toEqual({ context: { game: "pbz", language: "zh-CN", toolIds: [], settings: { autoOpen: {} } } });
  });

  it("a stale preparation does not overwrite a newer one", async () => {
    const answers: ((value: unknown) => void)[] = [];
    h.handlers.set("feedback_prepare", () => new Promise((resolve) => answers.push(resolve)));
    c.open("aion2");
    c.selectPart("voice");
    answers[1]!(preview(true));
    await settle();
    answers[0]!(preview(false));
    await settle();
    expect(c.store.getState().accountIncluded).toBe(true);
  });

  it("shows the number of the newest earlier feedback that has one", async () => {
    // The recorded list: the newest first, a queued one without its number.
    h.handlers.set("feedback_list", () => {
      const list = recordedAnswer<WireAnswer<"feedback_list">>("feedback_list", "sentAndQueued");
      const sent = list.find((entry) => entry.feedbackId !== undefined)!;
      const queued = list.find((entry) => entry.feedbackId === undefined)!;
      return [{ ...queued, localId: "b" }, { ...sent, localId: "a", feedbackId: "fb-3" }];
    });
    c.open("pbz");
    await settle();
    expect(c.store.getState().previousNumber).toBe("fb-3");
    h.handlers.set("feedback_list", () => {
      throw "x";
    });
    c.open("pbz");
    await settle();
    expect(c.store.getState().previousNumber).toBeNull();
  });

  it("changes nothing once deactivated", () => {
    c.open("pbz");
    c.deactivate();
    c.open("pbz");
    c.describe("late");
    expect(c.store.getState()).toMatchObject({ open: false, description: "" });
  });
});

describe("feedback options", () => {
  afterEach(() => removeFakeBridge());

  type Probed = "installed" | "notInstalled";

  /** The options of a tool store that read `tools` from the back end's manifest and probed each as `probed` says. */
  async function optionsOf(tools: Array<Record<string, unknown>>, probed: Record<string, Probed>): Promise<FeedbackOptions> {
    const bridge = installFakeBridge();
    const [probe] = recordedAnswer<Array<Record<string, unknown>>>("ext_tools_probe", "probes");
    bridge.handlers.set("ext_tools_manifest", () => recordedManifest(tools, { resumeTools: [] }));
    bridge.handlers.set("ext_tools_probe", (args) =>
      (args.ids as string[]).map((id) => ({ ...probe!, id, install: probed[id] ?? "notInstalled", version: probed[id] === "installed" ? "1.0.0" : null, needsReinstall: false })),
    );
    const store = toolStoreOverBridge();
    await store.init();
    return feedbackOptionsFrom(store.store.getState());
  }

  // The games every store offers: those with more than tools, and VevidovORO.
  const PLAIN = ["lostark", "throneAndLiberty", "poe1", "aion2", "poe2", "pbz"];

  it("offers the games and tools the tool store holds, by the game's rules", async () => {
    const cases: Array<{ name: string; manifest: Array<Record<string, unknown>>; probed: Record<string, Probed>; games: string[]; tools: Array<[string, string, boolean]> }> = [
      { name: "no tools", manifest: [], probed: {}, games: PLAIN, tools: [] },
      {
        name: "a listed tool is a part of its game",
        manifest: [{ id: "la-meter", game: "lostark", name: "伤害统计", listed: true }],
        probed: {},
        games: PLAIN,
        tools: [["la-meter", "lostark", false]],
      },
      {
        name: "a delisted tool only while installed",
        manifest: [
          { id: "old-notes", game: "poe1", name: "旧笔记", listed: false },
          { id: "old-map", game: "poe1", name: "旧地图", listed: false },
        ],
        probed: { "old-notes": "installed" },
        games: PLAIN,
        tools: [["old-notes", "poe1", true]],
      },
      {
        name: "a tools-only game with a listed or an installed tool",
        manifest: [
          { id: "trellan-map", game: "gta6", name: "全岛地图", listed: true },
          { id: "torch-notes", game: "torchlightInfinite", name: "笔记", listed: false },
        ],
        probed: { "torch-notes": "installed" },
        games: [...PLAIN.slice(0, 5), "torchlightInfinite", "pbz", "gta6"],
        tools: [
          ["torch-notes", "torchlightInfinite", true],
          ["trellan-map", "gta6", false],
        ],
      },
      {
        name: "a tools-only game whose only tool is neither listed nor installed",
        manifest: [{ id: "torch-notes", game: "torchlightInfinite", name: "笔记", listed: false }],
        probed: {},
        games: PLAIN,
        tools: [],
      },
      {
        name: "a tool of a game the program does not know",
        manifest: [{ id: "stray", game: "elsewhere", name: "别处", listed: true }],
        probed: { stray: "installed" },
        games: PLAIN,
        tools: [],
      },
    ];
    for (const c of cases) {
      const options = await optionsOf(c.manifest, c.probed);
      expect(options.games.map((g) => g.id), c.name).toEqual(c.games);
      expect(options.tools.map((t) => [t.id, t.game, t.installed]), c.name).toEqual(c.tools);
      removeFakeBridge();
    }
  });

  it("gives each game its name, localization and voice, and each tool its name", async () => {
    const options = await optionsOf([{ id: "la-meter", game: "lostark", name: "伤害统计", listed: true }], {});
    expect(options.games.find((g) => g.id === "aion2")).toEqual({ id: "aion2", name: "永恒之塔2", localization: true, voice: true });
    expect(options.games.find((g) => g.id === "pbz")).toEqual({ id: "pbz", name: "影之刃零", localization: false, voice: false });
    expect(options.tools).toEqual([{ id: "la-meter", game: "lostark", name: "伤害统计", installed: false }]);
    expect(partsOf(options, "lostark")).toEqual(["lanternhall", "localization", "tool:la-meter"]);
  });
});
