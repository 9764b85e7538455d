// The platform surfaces: argument rules, one drawer and one dialog at most,
// confirmations and dismissals, the primary state delivered only once
// drawn and turning gold only once acknowledged, and everything dismissed
// when the page hides or goes.
import { describe, expect, it } from "vitest";
import { ManualClock } from "../auth/testKit";
import { BlockActionError } from "./bridgeHost";
import { createPlatformSurfaces, documentHasAppDialog, readSurfaceRequest, readToastRequest, TOAST_MS, type PrimaryState } from "./platformSurfaces";

const content = [{ type: "text", text: "正文" }];

function surfaces(appDialog = { open: false }) {
  const clock = new ManualClock();
  const s = createPlatformSurfaces({ appDialogOpen: () => appDialog.open, setTimer: clock.setTimer, clearTimer: clock.clearTimer });
  return { s, clock, signal: new AbortController() };
}

const refusal = (fn: () => unknown) => {
  try {
    fn();
  } catch (error) {
    if (error instanceof BlockActionError) return { code: error.code, message: error.message };
    throw error;
  }
  return null;
};

describe("surface arguments", () => {
  const long = (n: number) => "字".repeat(n);
  it.each([
    { name: "drawer", kind: "drawer", args: { title: "t", content }, ok: true },
    { name: "drawer with labels", kind: "drawer", args: { title: "t", content, primaryLabel: "好", cancelLabel: "不" }, ok: true },
    { name: "dialog", kind: "dialog", args: { title: "t", content, kind: "inform" }, ok: true },
    { name: "extra field", kind: "drawer", args: { title: "t", content, x: 1 }, message: "Unexpected or missing field" },
    { name: "missing content", kind: "drawer", args: { title: "t" }, message: "Unexpected or missing field" },
    { name: "dialog without kind", kind: "dialog", args: { title: "t", content }, message: "Unexpected or missing field" },
    { name: "blank title", kind: "drawer", args: { title: "  ", content }, message: "Invalid text" },
    { name: "title of 101", kind: "drawer", args: { title: long(101), content }, message: "Invalid text" },
    { name: "title of 100", kind: "drawer", args: { title: long(100), content }, ok: true },
    { name: "text of 1501", kind: "drawer", args: { title: "t", content: [{ type: "text", text: long(1501) }] }, message: "Invalid text" },
    { name: "label of 61", kind: "drawer", args: { title: "t", content, primaryLabel: long(61) }, message: "Invalid text" },
    { name: "31 rows", kind: "drawer", args: { title: "t", content: Array(31).fill(content[0]) }, message: "Invalid content rows" },
    { name: "31 list items", kind: "drawer", args: { title: "t", content: [{ type: "list", items: Array(31).fill("i") }] }, message: "Invalid content rows" },
    { name: "a row of rows", kind: "drawer", args: { title: "t", content: [{ type: "rows", rows: [{ label: "l", value: "v" }] }] }, ok: true },
    { name: "unknown row", kind: "drawer", args: { title: "t", content: [{ type: "image", src: "x" }] }, message: "Unknown content type" },
    { name: "unknown kind", kind: "dialog", args: { title: "t", content, kind: "alert" }, message: "Unknown dialog kind" },
  ] as const)("$name", ({ kind, args, ...expected }) => {
    const outcome = refusal(() => readSurfaceRequest(kind, args));
    if ("ok" in expected) expect(outcome).toBeNull();
    else expect(outcome).toEqual({ code: "invalid_params", message: expected.message });
  });

  it("reads confirmations and toasts", () => {
    expect(readSurfaceRequest("drawer", { title: "t", content, primaryLabel: "好" }).confirm).toBe(true);
    expect(readSurfaceRequest("drawer", { title: "t", content }).confirm).toBe(false);
    expect(readSurfaceRequest("dialog", { title: "t", content, kind: "confirm" }).confirm).toBe(true);
    expect(readToastRequest({ message: "m" })).toEqual({ message: "m", tone: "info" });
    expect(refusal(() => readToastRequest({ message: "m", tone: "loud" }))).toEqual({ code: "invalid_params", message: "Unknown toast tone" });
    expect(refusal(() => readToastRequest({ message: long(161) }))).toEqual({ code: "invalid_params", message: "Invalid text" });
  });
});

describe("platform surfaces", () => {
  it("answers a confirmation, a dismissal and a plain surface", async () => {
    const { s, signal } = surfaces();
    const actions = s.actions();
    const confirmed = actions["ui.dialog"]!({ title: "t", content, kind: "confirm" }, signal.signal) as Promise<unknown>;
    s.answer("dialog", "primary");
    await expect(confirmed).resolves.toEqual({ action: "confirmed" });
    const dismissed = actions["ui.dialog"]!({ title: "t", content, kind: "confirm" }, signal.signal) as Promise<unknown>;
    s.answer("dialog", "dismiss");
    await expect(dismissed).rejects.toMatchObject({ code: "cancelled", message: "The player dismissed the confirmation" });
    const plain = actions["ui.drawer"]!({ title: "t", content }, signal.signal) as Promise<unknown>;
    s.answer("drawer", "dismiss");
    await expect(plain).resolves.toEqual({ action: "closed" });
  });

  it("refuses a second surface of the same kind, any surface over a dialog, and over an app dialog", async () => {
    const appDialog = { open: false };
    const { s, signal } = surfaces(appDialog);
    const busy = { code: "busy", message: "Another platform surface is open" };
    const drawer = s.open("drawer", readSurfaceRequest("drawer", { title: "t", content }), signal.signal);
    expect(refusal(() => s.open("drawer", readSurfaceRequest("drawer", { title: "t", content }), signal.signal))).toEqual(busy);
    const dialog = s.open("dialog", readSurfaceRequest("dialog", { title: "t", content, kind: "inform" }), signal.signal);
    expect(refusal(() => s.open("dialog", readSurfaceRequest("dialog", { title: "t", content, kind: "inform" }), signal.signal))).toEqual(busy);
    s.dismissAll();
    await expect(drawer).resolves.toEqual({ action: "closed" });
    await expect(dialog).resolves.toEqual({ action: "closed" });
    appDialog.open = true;
    expect(refusal(() => s.open("drawer", readSurfaceRequest("drawer", { title: "t", content }), signal.signal))).toEqual(busy);
  });

  it("refuses while hidden, dismisses on hiding and rejects on abort", async () => {
    const { s, signal } = surfaces();
    const open = s.open("dialog", readSurfaceRequest("dialog", { title: "t", content, kind: "confirm" }), signal.signal);
    s.setHidden(true);
    await expect(open).rejects.toMatchObject({ code: "cancelled" });
    expect(refusal(() => s.toast({ message: "m", tone: "info" }, signal.signal))).toEqual({ code: "unavailable", message: "The block page is hidden" });
    s.setHidden(false);
    const pending = s.open("drawer", readSurfaceRequest("drawer", { title: "t", content }), signal.signal);
    signal.abort();
    await expect(pending).rejects.toMatchObject({ code: "unavailable", message: "The block is unavailable" });
    expect(refusal(() => s.open("drawer", readSurfaceRequest("drawer", { title: "t", content }), signal.signal))).toMatchObject({ code: "unavailable" });
  });

  it("shows a toast for three seconds", () => {
    const { s, clock, signal } = surfaces();
    expect(s.toast({ message: "m", tone: "success" }, signal.signal)).toEqual({ shown: true });
    expect(s.store.getState().toast).toMatchObject({ message: "m", tone: "success" });
    expect(clock.pending()).toEqual([TOAST_MS]);
    clock.runNext();
    expect(s.store.getState().toast).toBeNull();
  });

  it("delivers the primary state only once drawn, and turns the button gold only once acknowledged", () => {
    const { s, signal } = surfaces();
    const seen: PrimaryState[] = [];
    s.drawn(0);
    s.subscribePrimary((value) => seen.push(value));
    expect(seen).toEqual([{ allowPrimary: true, surface: "none", revision: 0 }]);
    void s.open("drawer", readSurfaceRequest("drawer", { title: "t", content, primaryLabel: "好" }), signal.signal).catch(() => undefined);
    expect(s.store.getState().primary).toEqual({ allowPrimary: false, surface: "drawer", revision: 1 });
    expect(seen).toHaveLength(1);
    s.drawn(1);
    s.drawn(1);
    expect(seen).toEqual([
      { allowPrimary: true, surface: "none", revision: 0 },
      { allowPrimary: false, surface: "drawer", revision: 1 },
    ]);
    s.primaryApplied(0);
    expect(s.store.getState().acknowledged).toBe(0);
    s.primaryApplied(1);
    expect(s.store.getState().acknowledged).toBe(1);
    s.answer("drawer", "primary");
    expect(s.store.getState().primary).toEqual({ allowPrimary: true, surface: "none", revision: 2 });
  });
});

describe("app dialogs", () => {
  it("counts the app's open dialogs but not a block surface", () => {
    const root = document.createElement("div");
    expect(documentHasAppDialog(root)).toBe(false);
    root.innerHTML = '<div data-block-surface="drawer"><div role="dialog"></div></div>';
    expect(documentHasAppDialog(root)).toBe(false);
    root.innerHTML = '<div role="alertdialog" data-state="closed"></div>';
    expect(documentHasAppDialog(root)).toBe(false);
    root.innerHTML = '<div role="dialog" data-state="open"></div>';
    expect(documentHasAppDialog(root)).toBe(true);
  });
});
