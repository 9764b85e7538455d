import { useEffect, useRef, useState } from "react";
import { Wrench, X } from "lucide-react";
import { t } from "../i18n/t";
import { invoke } from "../ipc/core";
import { onEvent } from "../ipc/event";

export const NOTICE_DURATION_MS = 10_000;

export interface RuntimeNotice {
  token: number;
  name: string;
  icon: string | null;
}

/** A notice as the back end sends it; anything else is not one. */
export function asRuntimeNotice(raw: unknown): RuntimeNotice | null {
  if (typeof raw !== "object" || raw === null) return null;
  const { token, name, icon } = raw as { token?: unknown; name?: unknown; icon?: unknown };
  if (typeof token !== "number" || !Number.isSafeInteger(token) || token < 0) return null;
  if (typeof name !== "string") return null;
  return { token, name, icon: typeof icon === "string" && icon !== "" ? icon : null };
}

function ignore(): void {}

/**
 * The small notice window's view: the newest notice for ten seconds (or
 * until closed). Each new notice is confirmed to the back end, which then
 * places and shows the window; older or repeated notices are ignored.
 */
export default function RuntimeNoticeView() {
  const [notice, setNotice] = useState<RuntimeNotice | null>(null);
  const current = useRef<RuntimeNotice | null>(null);

  useEffect(() => {
    const root = document.documentElement;
    root.setAttribute("data-runtime-notice", "true");
    let active = true;
    let lastToken = -1;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let unsubscribe: (() => void) | null = null;

    const take = (raw: unknown): void => {
      const next = asRuntimeNotice(raw);
      if (!active || !next || next.token <= lastToken) return;
      lastToken = next.token;
      current.current = next;
      setNotice(next);
      invoke("runtime_notice_ready", { token: next.token }).catch(ignore);
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        invoke("runtime_notice_close", { token: next.token }).catch(ignore);
      }, NOTICE_DURATION_MS);
    };
    const readPending = (): void => {
      if (active) invoke("runtime_notice_read").then(take, ignore);
    };

    onEvent("runtime-notice", take).then(
      (stop) => {
        if (!active) stop();
        else unsubscribe = stop;
        readPending();
      },
      readPending,
    );

    return () => {
      active = false;
      unsubscribe?.();
      if (timer !== null) clearTimeout(timer);
      root.removeAttribute("data-runtime-notice");
    };
  }, []);

  if (!notice) return null;
  const title = t("runtime.notice.title", { name: notice.name }) ?? "";
  const close = (): void => {
    const shown = current.current;
    if (shown) invoke("runtime_notice_close", { token: shown.token }).catch(ignore);
  };
  return (
    <div className="runtime-notice" role="status" aria-live="polite" onMouseDown={(e) => e.preventDefault()}>
      {notice.icon ? (
        <img className="runtime-notice__icon" src={notice.icon} alt="" />
      ) : (
        <Wrench className="runtime-notice__icon runtime-notice__icon--fallback" aria-hidden="true" />
      )}
      <div className="runtime-notice__text">
        <p className="runtime-notice__title" title={title}>
          {title}
        </p>
        <p className="runtime-notice__body">{t("runtime.notice.body")}</p>
      </div>
      <img className="runtime-notice__brand" src="/brand/ridod.svg" alt="Ridod" />
      <button
        type="button"
        className="runtime-notice__close"
        aria-label={t("common.close") ?? undefined}
        tabIndex={-1}
        onClick={close}
      >
        <X aria-hidden="true" />
      </button>
      <div key={notice.token} className="runtime-notice__countdown" />
    </div>
  );
}
