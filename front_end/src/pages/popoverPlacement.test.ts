// Where a details pop-over opens beside its control, in windows of every
// size: below and left-aligned when there is room, moved left at the right
// edge, above the control at the bottom edge, and shrunk (never outside)
// in a window smaller than the box.
import { describe, expect, it } from "vitest";
import { placePopover, POPOVER_MAX } from "./popoverPlacement";

const anchor = (left: number, top: number) => ({ left, top, width: 60, height: 20 });

describe("a details pop-over's place", () => {
  it.each([
    ["room below and to the right", anchor(100, 100), POPOVER_MAX, { width: 1280, height: 800 }, { left: 100, top: 124, maxWidth: 360, maxHeight: 220 }],
    ["at the right edge", anchor(1200, 100), POPOVER_MAX, { width: 1280, height: 800 }, { left: 912, top: 124, maxWidth: 360, maxHeight: 220 }],
    ["at the bottom edge", anchor(100, 700), POPOVER_MAX, { width: 1280, height: 800 }, { left: 100, top: 476, maxWidth: 360, maxHeight: 220 }],
    ["a small box at the bottom edge", anchor(100, 700), { width: 200, height: 60 }, { width: 1280, height: 800 }, { left: 100, top: 724, maxWidth: 360, maxHeight: 220 }],
    ["at the left edge", anchor(0, 10), POPOVER_MAX, { width: 1280, height: 800 }, { left: 8, top: 34, maxWidth: 360, maxHeight: 220 }],
    ["a window smaller than the box", anchor(50, 100), POPOVER_MAX, { width: 300, height: 200 }, { left: 8, top: 8, maxWidth: 284, maxHeight: 184 }],
  ])("%s", (_label, at, size, viewport, placed) => {
    const got = placePopover(at, size, viewport);
    expect(got).toEqual(placed);
    // Whatever the case, the box it allows stays inside the window.
    const width = Math.min(size.width, got.maxWidth);
    const height = Math.min(size.height, got.maxHeight);
    expect(got.left >= 0 && got.top >= 0 && got.left + width <= viewport.width && got.top + height <= viewport.height).toBe(true);
  });
});
