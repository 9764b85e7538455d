// The close question of a running game in the window: its title names the
// game, "取消" has the focus, the force kinds close in the danger style, and
// every way of leaving the dialog answers.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { settle } from "../test/fakeBridge";
import { windowRootPerTest } from "../test/windowRoot";
import { createClosePrompts, GameClosePrompt } from "./GameClosePrompt";

const view = windowRootPerTest();

const dialog = () => document.body.querySelector<HTMLElement>(".game-close-prompt");
// The dialog is drawn over the page, outside the tree's own container.
async function press(text: string) {
  const button = [...(dialog()?.querySelectorAll("button") ?? [])].find((b) => b.textContent === text);
  expect(button, text).toBeDefined();
  await act(async () => {
    button!.click();
    await settle();
  });
}
const buttons = () => [...(dialog()?.querySelectorAll("button") ?? [])].map((b) => [b.textContent, b.className.includes("btn--destructive")]);

describe("game close prompt", () => {
  it("asks in the program's words and answers with the player's choice", async () => {
    const prompts = createClosePrompts();
    await view.render(<GameClosePrompt prompts={prompts} />);
    expect(dialog()).toBeNull();

    const cases: Array<{ kind: "normal" | "forceTimeout" | "forceNoWindow"; title: string; body: string; button: string; danger: boolean }> = [
      { kind: "normal", title: "关闭 GTA6", body: "没存的进度会丢，先在游戏里存好。", button: "关闭游戏", danger: false },
      { kind: "forceTimeout", title: "强制关闭 GTA6", body: "强制关闭会直接结束游戏，没存的进度会丢。", button: "强制关闭", danger: true },
      { kind: "forceNoWindow", title: "强制关闭 GTA6", body: "没找到游戏的窗口。", button: "强制关闭", danger: true },
    ];
    for (const c of cases) {
      const answer = prompts.ask("GTA6", c.kind);
      await view.render(<GameClosePrompt prompts={prompts} />);
      expect(dialog()?.querySelector("h2")?.textContent, c.kind).toBe(c.title);
      expect(dialog()?.textContent, c.kind).toContain(c.body);
      expect(dialog()?.textContent, c.kind).not.toContain("JavaScript");
      expect(buttons(), c.kind).toEqual([
        ["取消", false],
        [c.button, c.danger],
      ]);
      expect(document.activeElement?.textContent, c.kind).toBe("取消");
      await press(c.button);
      await expect(answer, c.kind).resolves.toBe(true);
      expect(dialog(), c.kind).toBeNull();
    }

    // Cancel and Escape answer no.
    const cancelled = prompts.ask("GTA6", "normal");
    await view.render(<GameClosePrompt prompts={prompts} />);
    await press("取消");
    await expect(cancelled).resolves.toBe(false);
    const escaped = prompts.ask("GTA6", "normal");
    await view.render(<GameClosePrompt prompts={prompts} />);
    await act(async () => {
      dialog()!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      await settle();
    });
    await expect(escaped).resolves.toBe(false);

    // A newer question answers the older one with no.
    const older = prompts.ask("GTA6", "normal");
    const newer = prompts.ask("影之刃零", "forceTimeout");
    await expect(older).resolves.toBe(false);
    expect(prompts.store.getState().open?.game).toBe("影之刃零");
    prompts.answer(true);
    await expect(newer).resolves.toBe(true);
  });
});
