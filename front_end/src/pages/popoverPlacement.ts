// Where a small pop-over goes beside the control that opened it. The box
// is at most `POPOVER_MAX` in size and always kept inside the window: it
// opens below its control, left-aligned with it, moves left when it would
// run past the right edge, and opens above the control when there is no
// room below. A window smaller than the box (plus its margins) shrinks the
// box rather than letting it leave the window. Pure, so every edge is
// tested with a table.

/** The largest box a details pop-over may take, in CSS pixels. */
export const POPOVER_MAX = { width: 360, height: 220 } as const;

/** Kept free between the box and the window's edges, and between the box and its control. */
const EDGE = 8;
const GAP = 4;

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Placement {
  left: number;
  top: number;
  /** The box's own limits: the maximum, or less in a window too small for it. */
  maxWidth: number;
  maxHeight: number;
}

/**
 * Places a box of `size` (its drawn size, at most the maximum) for the
 * control at `anchor` inside a window of `viewport`.
 */
export function placePopover(anchor: Rect, size: { width: number; height: number }, viewport: { width: number; height: number }): Placement {
  const maxWidth = Math.max(0, Math.min(POPOVER_MAX.width, viewport.width - 2 * EDGE));
  const maxHeight = Math.max(0, Math.min(POPOVER_MAX.height, viewport.height - 2 * EDGE));
  const width = Math.min(size.width, maxWidth);
  const height = Math.min(size.height, maxHeight);
  const left = clamp(anchor.left, EDGE, viewport.width - EDGE - width);
  const below = anchor.top + anchor.height + GAP;
  const above = anchor.top - GAP - height;
  const fitsBelow = below + height <= viewport.height - EDGE;
  const top = clamp(fitsBelow || above < EDGE ? below : above, EDGE, viewport.height - EDGE - height);
  return { left, top, maxWidth, maxHeight };
}

/** `value` within [low, high]; `low` wins when the range is empty. */
function clamp(value: number, low: number, high: number): number {
  return Math.max(low, Math.min(value, high));
}
