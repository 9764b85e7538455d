import { useEffect, useId, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { X } from "lucide-react";
import { t } from "../../i18n/t";
import { cx } from "./cx";

export interface DialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  hideClose?: boolean;
  /** When false, Escape and a click on the overlay leave the dialog open. */
  dismissible?: boolean;
  className?: string;
}

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select, textarea, [tabindex]:not([tabindex="-1"])';

// The open dialogs, the last opened last: Escape closes the topmost only,
// wherever the focus is (a pressed button that went away leaves it on the
// page's body, outside every dialog).
const openDialogs: object[] = [];

export function Dialog({ open, onOpenChange, title, description, children, footer, hideClose, dismissible = true, className }: DialogProps) {
  const panel = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const descriptionId = useId();

  // Read at the key press, so a dialog that turns undismissible needs no new listener.
  const escape = useRef({ dismissible, onOpenChange });
  escape.current = { dismissible, onOpenChange };
  useEffect(() => {
    if (!open) return;
    const mine = {};
    openDialogs.push(mine);
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented || openDialogs[openDialogs.length - 1] !== mine) return;
      event.stopPropagation();
      if (escape.current.dismissible) escape.current.onOpenChange(false);
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      openDialogs.splice(openDialogs.indexOf(mine), 1);
    };
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const first = panel.current?.querySelector<HTMLElement>(FOCUSABLE);
    (first ?? panel.current)?.focus();
    return () => before?.focus();
  }, [open]);

  if (!open) return null;

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key !== "Tab" || !panel.current) return;
    // Keep the keyboard focus inside the dialog.
    const items = [...panel.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
    if (items.length === 0) return;
    const first = items[0]!;
    const last = items[items.length - 1]!;
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };

  return createPortal(
    <>
      <div className="dialog-overlay" onClick={dismissible ? () => onOpenChange(false) : undefined} />
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={description ? descriptionId : undefined}
        tabIndex={-1}
        className={cx("dialog", className)}
        onKeyDown={onKeyDown}
      >
        <div className="dialog__header">
          <h2 id={titleId} className="dialog__title">
            {title}
          </h2>
          {description ? (
            <p id={descriptionId} className="dialog__description">
              {description}
            </p>
          ) : null}
        </div>
        {children}
        {footer ? <div className="dialog__footer">{footer}</div> : null}
        {hideClose ? null : (
          <button type="button" className="dialog__close" aria-label={t("common.close") ?? ""} onClick={() => onOpenChange(false)}>
            <X aria-hidden="true" />
          </button>
        )}
      </div>
    </>,
    document.body,
  );
}
