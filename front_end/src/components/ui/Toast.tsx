import { useEffect, useRef, useState, useSyncExternalStore, type PointerEvent } from "react";
import { X } from "lucide-react";
import { t } from "../../i18n/t";
import { cx } from "./cx";
import { DEFAULT_DURATION, dismiss, getToasts, subscribeToasts, type ToastItem } from "./toast-store";

export { toast, dismiss } from "./toast-store";
export type { ToastHandle, ToastInput, ToastVariant } from "./toast-store";

export function useToast() {
  const toasts = useSyncExternalStore(subscribeToasts, getToasts, getToasts);
  return { toasts, dismiss };
}

const SWIPE_DISMISS_PX = 50;

function useWindowFocused(): boolean {
  const [focused, setFocused] = useState(() => (typeof document === "undefined" ? true : document.hasFocus()));
  useEffect(() => {
    const on = () => setFocused(true);
    const off = () => setFocused(false);
    window.addEventListener("focus", on);
    window.addEventListener("blur", off);
    return () => {
      window.removeEventListener("focus", on);
      window.removeEventListener("blur", off);
    };
  }, []);
  return focused;
}

function ToastCard({ item, paused }: { item: ToastItem; paused: boolean }) {
  const [focusWithin, setFocusWithin] = useState(false);
  const remaining = useRef(item.duration ?? DEFAULT_DURATION);
  const swipeStart = useRef<number | null>(null);
  const stopped = paused || focusWithin;

  useEffect(() => {
    remaining.current = item.duration ?? DEFAULT_DURATION;
  }, [item.duration]);

  useEffect(() => {
    if (stopped || !Number.isFinite(remaining.current)) return;
    const started = Date.now();
    const timer = setTimeout(() => dismiss(item.id), remaining.current);
    return () => {
      clearTimeout(timer);
      remaining.current = Math.max(0, remaining.current - (Date.now() - started));
    };
  }, [stopped, item.id, item.duration]);

  const onPointerDown = (e: PointerEvent) => {
    swipeStart.current = e.clientX;
  };
  const onPointerUp = (e: PointerEvent) => {
    if (swipeStart.current !== null && e.clientX - swipeStart.current > SWIPE_DISMISS_PX) dismiss(item.id);
    swipeStart.current = null;
  };

  return (
    <li
      className={cx("toast", item.variant === "destructive" && "toast--destructive")}
      role="status"
      aria-live="polite"
      onFocus={() => setFocusWithin(true)}
      onBlur={() => setFocusWithin(false)}
      onPointerDown={onPointerDown}
      onPointerUp={onPointerUp}
      onPointerCancel={() => (swipeStart.current = null)}
    >
      <div className="toast__body">
        <div className="toast__title">{item.title}</div>
        {item.description ? <div className="toast__description">{item.description}</div> : null}
      </div>
      {item.action}
      <button type="button" className="toast__close" aria-label={t("common.close") ?? ""} onClick={() => dismiss(item.id)}>
        <X aria-hidden="true" />
      </button>
    </li>
  );
}

/** The fixed area at the top right where the one current toast shows. */
export function ToastViewport() {
  const { toasts } = useToast();
  const [hovered, setHovered] = useState(false);
  const focused = useWindowFocused();
  return (
    <ol className="toast-viewport" onPointerEnter={() => setHovered(true)} onPointerLeave={() => setHovered(false)}>
      {toasts.map((item) => (
        <ToastCard key={item.id} item={item} paused={hovered || !focused} />
      ))}
    </ol>
  );
}
