import { useLayoutEffect, type RefObject } from "react";

// Inline style attributes are refused by the page's policy; a custom
// property set through the element's style object is not an attribute and
// lets the style sheet use a value known only at run time.
export function useCssVar(ref: RefObject<HTMLElement | null>, name: string, value: string | null): void {
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (value === null) el.style.removeProperty(name);
    else el.style.setProperty(name, value);
  }, [ref, name, value]);
}
