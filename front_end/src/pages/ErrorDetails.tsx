import { useEffect, useId, useLayoutEffect, useRef, useState } from "react";
import { Button } from "../components/ui/Button";
import { t } from "../i18n/t";
import { placePopover, POPOVER_MAX, type Placement } from "./popoverPlacement";

// The details of a failure, folded behind one control: pressed, they open
// in a small pop-over beside it (never larger than POPOVER_MAX, always
// inside the window) with a button that copies them whole, so a player can
// hand the exact text to the support contact. Long lines wrap at spaces;
// only a word longer than the box is broken. Escape, a click elsewhere or
// the control again closes it.

function placementOf(anchor: HTMLElement, box: HTMLElement | null): Placement {
  const a = anchor.getBoundingClientRect();
  const b = box?.getBoundingClientRect();
  // A box not drawn yet counts at its largest, so it never opens past an edge.
  const size = b && b.width > 0 && b.height > 0 ? { width: b.width, height: b.height } : POPOVER_MAX;
  return placePopover({ left: a.left, top: a.top, width: a.width, height: a.height }, size, { width: window.innerWidth, height: window.innerHeight });
}

export function ErrorDetails({ lines, title = "status.error.details" }: { lines: readonly string[]; title?: string }) {
  const [open, setOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  const [placement, setPlacement] = useState<Placement | null>(null);
  const anchor = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const id = useId();
  const text = lines.join("\n");

  useLayoutEffect(() => {
    if (!open || !anchor.current) return undefined;
    const place = () => anchor.current && setPlacement(placementOf(anchor.current, box.current));
    place();
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, true);
    return () => {
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
    };
  }, [open, text]);

  useEffect(() => {
    if (!open) return undefined;
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    const onPointer = (e: MouseEvent) => {
      const target = e.target as Node | null;
      if (target && !box.current?.contains(target) && !anchor.current?.contains(target)) setOpen(false);
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("mousedown", onPointer);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("mousedown", onPointer);
    };
  }, [open]);

  const copy = () =>
    void navigator.clipboard.writeText(text).then(
      () => setCopied(true),
      (error: unknown) => {
        // The text stays on screen to be selected by hand.
        console.warn("[tools] copying failure details failed", error);
        setCopied(false);
      },
    );

  return (
    <span className="error-details">
      <button
        ref={anchor}
        type="button"
        className="link-button"
        aria-expanded={open}
        aria-controls={open ? id : undefined}
        onClick={() => {
          setCopied(false);
          setOpen((v) => !v);
        }}
      >
        {t(title)}
      </button>
      {open ? (
        <div
          ref={box}
          id={id}
          role="dialog"
          aria-label={t(title) ?? undefined}
          className="error-popover"
          style={placement ? { left: placement.left, top: placement.top, maxWidth: placement.maxWidth, maxHeight: placement.maxHeight } : { visibility: "hidden" }}
        >
          <pre className="error-popover__text">{text}</pre>
          <Button size="sm" variant="outline" onClick={copy}>
            {t(copied ? "toast.copied" : "status.error.copy")}
          </Button>
        </div>
      ) : null}
    </span>
  );
}
