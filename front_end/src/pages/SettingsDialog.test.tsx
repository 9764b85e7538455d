// How the settings dialog is drawn, read from the program's own style
// sheets: the title and the close button stay while the sections scroll
// below them, the three themes keep to one row, and a switch that is off
// stands out from the dialog in either theme. Escape closes it wherever the
// focus is, and closes only the topmost of the dialogs open over it.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useSettingsDialog } from "../app/dialogs";
import { signIn } from "../auth";
import { useProfileDialog } from "../profile/ProfileDialog";
import { serveApi } from "../test/serviceKit";
import { signInAs } from "../test/signedIn";
import { installFakeBridge, removeFakeBridge } from "../test/fakeBridge";
import { styleSheetsPerTest } from "../test/styleSheets";
import { windowRootPerTest } from "../test/windowRoot";
import SettingsDialog from "./SettingsDialog";

beforeEach(() => {
  installFakeBridge();
});
afterEach(() => {
  act(() => useSettingsDialog.getState().setOpen(false));
  act(() => useProfileDialog.getState().setOpen(false));
  act(() => signIn.setState({ user: null, isAuthenticated: false, sessionStatus: "anonymous" }));
  vi.unstubAllGlobals();
  document.documentElement.classList.remove("dark");
  window.localStorage.removeItem("ridod.tool-lifecycle");
  removeFakeBridge();
});
const view = windowRootPerTest();
styleSheetsPerTest(["styles/tokens.css", "styles/base.css", "styles/components.css", "styles/app.css", "pages/pages.css"]);

async function openDialog() {
  useSettingsDialog.getState().setOpen(true);
  await view.render(<SettingsDialog />, 4);
  return document.querySelector<HTMLElement>(".settings-dialog")!;
}

/** The relative luminance of a colour the sheets give as "hsl(h s% l%)". */
function luminance(colour: string): number {
  const [h, s, l] = (/hsl\(([\d.]+) ([\d.]+)% ([\d.]+)%\)/.exec(colour) ?? []).slice(1).map(Number) as [number, number, number];
  const a = (s / 100) * Math.min(l / 100, 1 - l / 100);
  const channel = (n: number) => {
    const k = (n + h / 30) % 12;
    const c = l / 100 - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(0) + 0.7152 * channel(8) + 0.0722 * channel(4);
}
const contrast = (a: string, b: string) => {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p) as [number, number];
  return (x + 0.05) / (y + 0.05);
};

describe("the settings dialog as drawn", () => {
  it("keeps its title and close button in place while the sections scroll", async () => {
    const dialog = await openDialog();
    const body = dialog.querySelector<HTMLElement>(".settings-dialog__body")!;
    expect([getComputedStyle(dialog).overflow, getComputedStyle(body).overflow]).toEqual(["hidden", "auto"]);
    expect(body.contains(dialog.querySelector(".dialog__title"))).toBe(false);
    expect(body.contains(dialog.querySelector(".dialog__close"))).toBe(false);
    expect(body.querySelectorAll(".settings-section").length).toBeGreaterThanOrEqual(4);
  });

  it("keeps the three themes on one row", async () => {
    const dialog = await openDialog();
    const group = dialog.querySelector<HTMLElement>(".radio-group--inline")!;
    const options = [...group.querySelectorAll<HTMLElement>(".radio")];
    expect(options.map((o) => o.textContent?.trim())).toEqual(["暗色", "亮色", "跟随系统"]);
    expect(getComputedStyle(group).flexWrap).toBe("nowrap");
    expect(options.map((o) => [getComputedStyle(o).whiteSpace, getComputedStyle(o).minWidth])).toEqual(Array(3).fill(["nowrap", "0"]));
  });

  it.each([
    ["dark", true],
    ["light", false],
  ])("outlines a switch that is off against the %s dialog", async (_theme, dark) => {
    document.documentElement.classList.toggle("dark", dark);
    // The tray switch turned off earlier.
    window.localStorage.setItem("ridod.tool-lifecycle", JSON.stringify({ initialized: true, tray: false }));
    const dialog = await openDialog();
    const off = dialog.querySelector<HTMLElement>('.switch[aria-checked="false"]')!;
    // Unfocused, as a switch further down the dialog is: the focus ring is drawn otherwise.
    off.blur();
    // Its edge is its outline where it has one, else its track; it reads as
    // clearly as the dialog's muted descriptions do.
    const edge = /hsl\([^)]*\)/.exec(getComputedStyle(off).boxShadow)?.[0] ?? getComputedStyle(off).backgroundColor;
    const description = getComputedStyle(dialog.querySelector(".settings-row__desc")!).color;
    expect(contrast(edge, getComputedStyle(dialog).backgroundColor)).toBeGreaterThanOrEqual(Math.min(4.5, contrast(description, getComputedStyle(dialog).backgroundColor)));
  });
});

describe("Escape and the settings dialog", () => {
  /** Escape pressed where the focus is now, as the web view sends it. */
  async function pressEscape() {
    await act(async () => {
      (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    });
  }

  it.each([
    ["inside the dialog", async () => undefined],
    // 退出登录 takes the account section, and the focused button with it, away.
    [
      "left on the page by a button that went away",
      async () => {
        await act(async () => {
          [...document.querySelectorAll<HTMLButtonElement>(".settings-account button")].find((b) => b.textContent?.includes("退出登录"))!.focus();
          [...document.querySelectorAll<HTMLButtonElement>(".settings-account button")].find((b) => b.textContent?.includes("退出登录"))!.click();
        });
        await view.render(<SettingsDialog />, 8);
        expect([document.querySelector(".settings-account"), document.activeElement]).toEqual([null, document.body]);
      },
    ],
  ])("closes it with the focus %s", async (_where, before) => {
    serveApi({ "users/signin/logout": null });
    signInAs({ id: 42, nickname: "灯守", avatar: "" });
    await openDialog();
    await before();
    await pressEscape();
    expect(useSettingsDialog.getState().open).toBe(false);
  });

  it("closes the account dialog over it first, then itself", async () => {
    serveApi({});
    signInAs({ id: 42, nickname: "灯守", avatar: "" });
    await openDialog();
    act(() => useProfileDialog.getState().setOpen(true));
    await view.render(<SettingsDialog />, 4);
    expect(document.querySelector(".profile-dialog")).not.toBeNull();
    await pressEscape();
    expect([useProfileDialog.getState().open, useSettingsDialog.getState().open]).toEqual([false, true]);
    await pressEscape();
    expect(useSettingsDialog.getState().open).toBe(false);
  });
});
