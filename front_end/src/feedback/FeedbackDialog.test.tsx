// The feedback dialog's choices as the window draws them: the selects are
// the program's own inputs in the palette's colours, and the native parts
// of the window follow the theme, so a chosen value stays readable in the
// dark theme.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { windowRootPerTest } from "../test/windowRoot";
import { applyTheme } from "../theme";
import { FeedbackDialog, feedbackController } from "./FeedbackDialog";
import { recordedAnswerWith } from "../test/wire";
import { toolStore } from "../game/services";
import { recordedManifest, resetToolStore } from "../test/toolStoreKit";
import { settle } from "../test/fakeBridge";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.handlers.set("feature_flags", () => recordedAnswerWith("feature_flags", "flags", { feedback: true }));
});
afterEach(() => {
  feedbackController.close();
  act(() => applyTheme("light"));
  resetToolStore(toolStore);
  removeFakeBridge();
});
const view = windowRootPerTest();

describe("feedback dialog in the dark theme", () => {
  it("draws its choices as the program's inputs and the native controls in the dark palette", async () => {
    await feedbackController.refreshFlags();
    act(() => applyTheme("dark"));
    await view.render(<FeedbackDialog />);
    act(() => feedbackController.open("lostark"));
    act(() => feedbackController.selectPart("localization"));
    const selects = [...document.querySelectorAll<HTMLSelectElement>(".feedback-dialog__form select")];
    expect(selects.map((select) => select.name)).toEqual(["feedback-game", "feedback-part"]);
    for (const select of selects) expect(select.classList.contains("input"), select.name).toBe(true);
    expect(selects[1]!.value).toBe("localization");
    // Before a choice each select says what to choose.
    expect(selects.map((select) => [select.options[0]!.value, select.options[0]!.textContent])).toEqual([
      ["", "选择游戏"],
      ["", "选择出问题的地方"],
    ]);
    expect(document.documentElement.style.colorScheme).toBe("dark");
    act(() => applyTheme("light"));
    expect(document.documentElement.style.colorScheme).toBe("light");
  });
});

describe("the feedback switch", () => {
  it("is read again with every new tools manifest, which carries it", async () => {
    const flags = (feedback: boolean) => () => recordedAnswerWith("feature_flags", "flags", { feedback });
    bridge.handlers.set("feature_flags", flags(false));
    await view.render(<FeedbackDialog />, 4);
    expect(feedbackController.store.getState().enabled).toBe(false);
    // The catalogue now switches feedback on; the page learns it with the manifest.
    bridge.handlers.set("feature_flags", flags(true));
    bridge.handlers.set("ext_tools_manifest", () => recordedManifest([], { resumeTools: [] }));
    bridge.handlers.set("ext_tools_probe", () => []);
    await act(async () => {
      await toolStore.init();
      await settle();
    });
    expect(feedbackController.store.getState().enabled).toBe(true);
    bridge.handlers.set("feature_flags", flags(false));
    await act(async () => {
      await toolStore.init();
      await settle();
    });
    expect(feedbackController.store.getState().enabled).toBe(false);
  });
});
