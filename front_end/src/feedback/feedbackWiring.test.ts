import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { answerRecorded, recordedAnswerWith } from "../test/wire";
import { feedbackController } from "./FeedbackDialog";
import { existingLocalizationOf, localizationOf } from "../game/services";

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
