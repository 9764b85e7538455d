// A failure's details behind their one control, pressed as a player's mouse
// presses (down, up, then the click): pressed again, the control closes the
// pop-over it opened, as a press elsewhere does, while a press inside the
// pop-over leaves it open; 复制 pressed once copies the details once.
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { settle } from "../test/fakeBridge";
import { pressLikeAPlayer } from "../test/press";
import { recordedError } from "../test/wire";
import { windowRootPerTest } from "../test/windowRoot";
import { t } from "../i18n/t";
import { ErrorDetails } from "./ErrorDetails";

const win = windowRootPerTest();
// The lines of a failed install as a tool card folds them: its note, then the back end's own text.
const failure = recordedError<{ code: number; raw: string }>("ext_tool_install", "installFailed");
const LINES = [t("tool.ext.detail.install", { code: failure.code }) ?? "", failure.raw];

const control = () => win.container.querySelector<HTMLButtonElement>(".error-details > button")!;
const popover = () => win.container.querySelector<HTMLElement>('[role="dialog"]');
async function press(target: HTMLElement) {
  await act(async () => {
    pressLikeAPlayer(target);
    for (let i = 0; i < 4; i += 1) await settle();
  });
}

describe("a failure's details pressed as a player presses", () => {
  it.each<[string, () => HTMLElement, boolean]>([
    ["the control again", control, false],
    ["elsewhere in the window", () => win.container, false],
    ["inside the pop-over", () => popover()!.querySelector("pre")!, true],
  ])("a second press on %s closes the pop-over or keeps it", async (_label, where, stays) => {
    await win.render(<ErrorDetails lines={LINES} />, 2);
    await press(control());
    expect([popover() !== null, control().getAttribute("aria-expanded")]).toEqual([true, "true"]);
    await press(where());
    expect([popover() !== null, control().getAttribute("aria-expanded")]).toEqual([stays, String(stays)]);
    // And the control opens or closes it once more.
    await press(control());
    expect(popover() !== null).toBe(!stays);
  });

  it("copies the details once when 复制 is pressed once, and stays open saying so", async () => {
    const writes = vi.spyOn(navigator.clipboard, "writeText");
    await win.render(<ErrorDetails lines={LINES} />, 2);
    await press(control());
    const copy = [...popover()!.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === "复制")!;
    await press(copy);
    expect(writes.mock.calls).toEqual([[LINES.join("\n")]]);
    expect(await navigator.clipboard.readText()).toBe(LINES.join("\n"));
    expect(popover()?.querySelector("button")?.textContent).toBe("已复制");
  });
});
