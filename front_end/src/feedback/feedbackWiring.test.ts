import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { answerRecorded, recordedAnswer, recordedAnswerWith, recordedPayloadWith } from "../test/wire";
import { recordedManifest, resetToolStore } from "../test/toolStoreKit";
import { feedbackController } from "./FeedbackDialog";
import { existingLocalizationOf, localizationOf, toolStore } from "../game/services";
import { partsOf } from "./feedbackDialog";

// The program's own feedback dialog controller over the call layer: the
// folder a form names is the one the game's localization flow took after the
// game's own check passed it.

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.handlers.set("feature_flags", () => recordedAnswerWith("feature_flags", "flags", { feedback: true }));
  bridge.handlers.set("feedback_send", answerRecorded("feedback_send", "queued"));
});
afterEach(() => {
  feedbackController.close();
  resetToolStore(toolStore);
  removeFakeBridge();
});

async function sentContext(game: string): Promise<Record<string, unknown>> {
  const before = bridge.calls.filter((call) => call.cmd === "feedback_send").length;
  await feedbackController.refreshFlags();
  feedbackController.open(game);
  feedbackController.selectPart("localization");
  feedbackController.describe("补丁后乱码");
  await feedbackController.send();
  const sends = bridge.calls.filter((call) => call.cmd === "feedback_send");
  expect(sends.length, game).toBe(before + 1);
  const sent = sends.at(-1);
  expect((sent!.args as { form: { context: { game: string } } }).form.context.game).toBe(game);
  return (sent!.args as { form: { context: Record<string, unknown> } }).form.context;
}

describe("feedback dialog wiring", () => {
  it("names the localization flow's checked folder and nothing before or after it", async () => {
    // No flow was opened for the game: no folder, and none is made for asking.
    expect(existingLocalizationOf("lostark")).toBeNull();
    expect((await sentContext("lostark")).gameDir).toBeUndefined();
    expect(existingLocalizationOf("lostark")).toBeNull();

    const flow = localizationOf("lostark")!;
    const cases: Array<[string, boolean, string | undefined]> = [
      ["/games/Lost Ark", true, "/games/Lost Ark"],
      ["/games/Not Lost Ark", false, undefined],
    ];
    for (const [folder, passes, named] of cases) {
      bridge.handlers.set("lostark_validate_game_path", () => passes);
      await flow.setTarget(folder, null);
      expect((await sentContext("lostark")).gameDir, folder).toBe(named);
      feedbackController.close();
    }
    // Another game's form does not name this game's folder.
    bridge.handlers.set("lostark_validate_game_path", answerRecorded("lostark_validate_game_path", "found"));
    await flow.setTarget("/games/Lost Ark", null);
    expect((await sentContext("poe2")).gameDir).toBeUndefined();
  });
});

describe("feedback dialog options", () => {
  // The back end's manifest as the tool cards read it: VevidovORO's map
  // installed, a Lost Ark tool listed but not installed, a Torchlight tool
  // neither listed nor installed.
  async function loadTools(extra: Array<Record<string, unknown>> = []): Promise<void> {
    const [probe] = recordedAnswer<Array<Record<string, unknown>>>("ext_tools_probe", "probes");
    const installed = new Set(["trellan-map"]);
    bridge.handlers.set("ext_tools_manifest", () =>
      recordedManifest(
        [
          { id: "trellan-map", game: "pbz", name: "Trellan 地图", listed: true },
          { id: "la-meter", game: "lostark", name: "伤害统计", listed: true },
          { id: "torch-notes", game: "torchlightInfinite", name: "笔记", listed: false },
          ...extra,
        ],
        { resumeTools: [] },
      ),
    );
    bridge.handlers.set("ext_tools_probe", (args) =>
      (args.ids as string[]).map((id) => ({ ...probe!, id, install: installed.has(id) ? "installed" : "notInstalled", version: installed.has(id) ? "1.6.2" : null, needsReinstall: false })),
    );
    await toolStore.init();
    await feedbackController.refreshFlags();
  }

  it("offers the tools the program's tool store holds, each as a part of its own game", async () => {
    await loadTools();
    feedbackController.open("lostark");
    const state = feedbackController.store.getState();
    expect(partsOf(state.options, "lostark")).toEqual(["lanternhall", "localization", "tool:la-meter"]);
    expect(partsOf(state.options, "pbz")).toEqual(["lanternhall", "tool:trellan-map"]);
    // With a tool beside the program, the part waits to be chosen.
    expect(state.part).toBe("");
    // A tools-only game without a listed or installed tool is not offered.
    expect(state.options.games.map((g) => g.id)).not.toContain("torchlightInfinite");
    expect(state.options.games.map((g) => g.id)).not.toContain("gta6");
  });

  it("preselects a tool opened from its card only for its own game and when installed", async () => {
    await loadTools();
    const cases: Array<[string, string, string]> = [
      ["pbz", "trellan-map", "tool:trellan-map"],
      // Listed, not installed: the part is chosen by hand.
      ["lostark", "la-meter", ""],
      // A tool of another game is no part of this one.
      ["lostark", "trellan-map", ""],
    ];
    for (const [game, tool, part] of cases) {
      feedbackController.open(game, tool);
      expect(feedbackController.store.getState().part, `${game} ${tool}`).toBe(part);
      feedbackController.selectPart(`tool:${tool}`);
      expect(feedbackController.store.getState().part, `${game} ${tool} chosen`).toBe(game === "pbz" || tool === "la-meter" ? `tool:${tool}` : "");
      feedbackController.close();
    }
  });

  it("reads the tools again each time it opens", async () => {
    await loadTools();
    feedbackController.open("gta6");
    expect(feedbackController.store.getState().game).toBe("");
    feedbackController.close();
    await loadTools([{ id: "trellan-doctor", game: "gta6", name: "电脑体检", listed: true }]);
    feedbackController.open("gta6", "trellan-doctor");
    const state = feedbackController.store.getState();
    expect([state.game, partsOf(state.options, "gta6")]).toEqual(["gta6", ["lanternhall", "tool:trellan-doctor"]]);
    // Listed only: nothing is preselected.
    expect(state.part).toBe("");
  });
});

describe("feedback dialog progress", () => {
  it("follows its own send by the shell's events and then ends its subscription", async () => {
    const stages: string[] = [];
    bridge.handlers.set("shell:event_listen", answerRecorded("shell:event_listen", "listening"));
    bridge.handlers.set("shell:event_unlisten", answerRecorded("shell:event_unlisten", "done"));
    bridge.handlers.set("feedback_send", () => {
      const listen = bridge.callsOf("shell:event_listen").at(-1) as { event: string; handler: number };
      expect(listen.event).toBe("feedback-progress");
      for (const stage of ["collecting", "uploading"]) {
        const payload = recordedPayloadWith("feedback-progress", stage, { localId: "L-1" });
        bridge.runCallback(listen.handler, { event: "feedback-progress", id: 1, payload });
        stages.push(feedbackController.store.getState().stage);
      }
      return recordedAnswerWith("feedback_send", "sent", { localId: "L-1", feedbackId: "FB-1" });
    });
    await feedbackController.refreshFlags();
    feedbackController.open("poe2");
    feedbackController.selectPart("lanternhall");
    feedbackController.describe("启动黑屏");
    await feedbackController.send();
    expect(stages).toEqual(["collecting", "uploading"]);
    expect(feedbackController.store.getState().result).toEqual({ kind: "sent", feedbackId: "FB-1" });
    const listen = bridge.callsOf("shell:event_listen").at(-1) as { handler: number };
    expect(bridge.callsOf("shell:event_unlisten")).toEqual([{ event: "feedback-progress", eventId: 1 }]);
    // The page no longer hears that subscription.
    expect(bridge.callbacks.has(listen.handler)).toBe(false);
  });
});
