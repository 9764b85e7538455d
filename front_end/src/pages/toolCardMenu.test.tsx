// The menu of an installed tool's card, over the real tool store and the
// real feedback controller with the back end's recorded answers: while
// feedback is on it offers the feedback dialog for this game and tool
// before the removal; while it is off, only the removal.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { feedbackController } from "../feedback/FeedbackDialog";
import { toolStore } from "../game/services";
import { installFakeBridge, removeFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { resetToolStore } from "../test/toolStoreKit";
import { answerRecorded, recordedAnswerWith } from "../test/wire";
import { windowRootPerTest } from "../test/windowRoot";
import { ToolsSection } from "./ToolsSection";

type Entry = Record<string, unknown> & { install: Record<string, unknown> };

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  resetToolStore(toolStore);
  bridge.handlers.set("ext_tools_running", answerRecorded("ext_tools_running", "none"));
  // The back end's first tool, installed, as a plain Lost Ark tool.
  bridge.handlers.set(
    "ext_tools_manifest",
    answerRecorded<{ tools: Entry[] }>("ext_tools_manifest", "loaded", (answer) => {
      const { gameMod: _gameMod, ...install } = answer.tools[0]!.install;
      return { ...answer, resumeTools: [], tools: [{ ...answer.tools[0]!, game: "lostark", permissions: [], install }] };
    }),
  );
  bridge.handlers.set("ext_tools_probe", answerRecorded("ext_tools_probe", "probes", (probes: Array<Record<string, unknown>>) => [probes[0]]));
});
afterEach(() => {
  feedbackController.close();
  removeFakeBridge();
});
const win = windowRootPerTest();
const context = { facts: null, gameDir: "/games/lostark", region: null };
const card = () => win.container.querySelector<HTMLElement>('.tool-card[data-tool="trellan-map"]')!;
const menuEntries = () => [...card().querySelectorAll(".tool-card__menu-panel button")].map((b) => b.textContent);

describe("an installed tool's menu", () => {
  it.each([
    ["on", true, ["反馈问题", "卸载"]],
    ["off", false, ["卸载"]],
  ])("with feedback %s lists its entries in order", async (_label, on, entries) => {
    bridge.handlers.set("feature_flags", () => recordedAnswerWith("feature_flags", "flags", { feedback: on }));
    await feedbackController.refreshFlags();
    await win.render(<ToolsSection game="lostark" context={context} gameRunning={false} platform="Steam" runtime={null} accountCard={null} localization={null} />, 8);
    await act(async () => {
      [...card().querySelectorAll("button")].find((b) => b.textContent === "更多")!.click();
      await settle();
    });
    expect(menuEntries()).toEqual(entries);
  });

  it("opens the feedback dialog for its game and closes the menu", async () => {
    bridge.handlers.set("feature_flags", () => recordedAnswerWith("feature_flags", "flags", { feedback: true }));
    await feedbackController.refreshFlags();
    await win.render(<ToolsSection game="lostark" context={context} gameRunning={false} platform="Steam" runtime={null} accountCard={null} localization={null} />, 8);
    await act(async () => {
      [...card().querySelectorAll("button")].find((b) => b.textContent === "更多")!.click();
      await settle();
    });
    await act(async () => {
      [...card().querySelectorAll<HTMLButtonElement>(".tool-card__menu-panel button")].find((b) => b.textContent === "反馈问题")!.click();
      await settle();
    });
    const state = feedbackController.store.getState();
    expect([state.open, state.game]).toEqual([true, "lostark"]);
    // The installed tool whose menu it came from is the part preselected.
    expect(state.part).toBe("tool:trellan-map");
    expect(card().querySelector(".tool-card__menu-panel")).toBeNull();
  });
});
