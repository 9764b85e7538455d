// A drawer sliding in over the page holds the keyboard while it is open:
// it takes the focus as it opens, closes on Escape, and gives the focus
// back to what held it before once it closes.
import { useEffect, useRef } from "react";

/** The drawer panel's ref; `onClose` is read when Escape is pressed, so a new one each render is fine. */
export function useDrawerFocus(onClose: () => void) {
  const panel = useRef<HTMLElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    panel.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") close.current();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      before?.focus();
    };
  }, []);
  return panel;
}
