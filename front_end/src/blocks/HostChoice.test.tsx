// The three-way question of a block page's folder steps in the window: the
// question in the program's words, the three buttons, and every way of
// leaving the dialog answers; a newer question stops the older one.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { settle } from "../test/fakeBridge";
import { windowRootPerTest } from "../test/windowRoot";
import { createHostChoices, HostChoice } from "./HostChoice";

const view = windowRootPerTest();

// The dialog is drawn over the page, outside the tree's own container.
const dialog = () => document.body.querySelector<HTMLElement>(".host-choice");
const buttons = () => [...(dialog()?.querySelectorAll("button") ?? [])].map((b) => b.textContent);

describe("host choice", () => {
  it.each([
    ["用这个文件夹", "use"],
    ["看下一个", "next"],
    ["取消", "cancel"],
  ] as const)("answers %s with %s", async (button, answer) => {
    const choices = createHostChoices();
    await view.render(<HostChoice choices={choices} />);
    expect(dialog()).toBeNull();
    const pending = choices.ask({ message: "要使用这个游戏文件夹吗？/games/GTA6", useKey: "game.folder.use" });
    await view.render(<HostChoice choices={choices} />);
    expect(dialog()?.textContent).toContain("要使用这个游戏文件夹吗？/games/GTA6");
    expect(buttons()).toEqual(["取消", "看下一个", "用这个文件夹"]);
    await act(async () => {
      [...dialog()!.querySelectorAll("button")].find((b) => b.textContent === button)!.click();
      await settle();
    });
    await expect(pending).resolves.toBe(answer);
    expect(dialog()).toBeNull();
  });

  it("stops the search when the dialog is left with Escape or a newer question comes", async () => {
    const choices = createHostChoices();
    const first = choices.ask({ message: "把这个目录设为「电脑版」？", useKey: "game.block.chooseVersion.use" });
    const second = choices.ask({ message: "把这个目录设为「增强版」？", useKey: "game.block.chooseVersion.use" });
    await expect(first).resolves.toBe("cancel");
    await view.render(<HostChoice choices={choices} />);
    expect(buttons()).toEqual(["取消", "看下一个", "用这个版本"]);
    await act(async () => {
      dialog()!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      await settle();
    });
    await expect(second).resolves.toBe("cancel");
  });
});
