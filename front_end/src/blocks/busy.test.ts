import { describe, expect, it } from "vitest";
import { documentHasOpenDialog, isUserBusy, registerBusyCheck, whenNotBusy } from "./busy";

describe("busy detection", () => {
  it.each([
    { name: "nothing open", html: "<p>page</p>", busy: false },
    { name: "an open dialog", html: '<div role="dialog"></div>', busy: true },
    { name: "an alert dialog", html: '<div role="alertdialog"></div>', busy: true },
    { name: "a closed dialog element", html: "<dialog></dialog>", busy: false },
    { name: "an open dialog element", html: "<dialog open></dialog>", busy: true },
    { name: "a dialog marked closed", html: '<div role="dialog" data-state="closed"></div>', busy: false },
  ])("$name", ({ html, busy }) => {
    const root = document.createElement("div");
    root.innerHTML = html;
    expect(documentHasOpenDialog(root)).toBe(busy);
    expect(isUserBusy(root)).toBe(busy);
  });

  it("asks the registered checks, and a failing check does not hold pages back", () => {
    const root = document.createElement("div");
    let working = true;
    const remove = registerBusyCheck(() => working);
    const removeFailing = registerBusyCheck(() => {
      throw new Error("gone");
    });
    expect(isUserBusy(root)).toBe(true);
    working = false;
    expect(isUserBusy(root)).toBe(false);
    remove();
    removeFailing();
  });

  it("waits until the player is not busy, or gives up when stopped", async () => {
    let busy = true;
    const waiting = whenNotBusy(() => false, () => busy, 5);
    await new Promise((r) => setTimeout(r, 20));
    busy = false;
    await expect(waiting).resolves.toBe(true);
    await expect(whenNotBusy(() => true, () => true, 5)).resolves.toBe(false);
  });
});
