import { useEffect, useState, type MouseEvent } from "react";
import { Copy, LogIn, Minus, RefreshCw, Square, X } from "lucide-react";
import { t } from "../i18n/t";
import { windowOp } from "../ipc/shell";
import { api } from "../api";
import { Avatar } from "../components/ui/Avatar";
import { Button } from "../components/ui/Button";
import { Wordmark } from "../components/ui/Wordmark";
import { useSignInDialog } from "./dialogs";
import { useSessionView } from "./session";

function useMaximized(): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let alive = true;
    const read = () => {
      windowOp<boolean>("is_maximized").then(
        (value) => alive && setMaximized(value === true),
        () => {},
      );
    };
    read();
    window.addEventListener("resize", read);
    return () => {
      alive = false;
      window.removeEventListener("resize", read);
    };
  }, []);
  return maximized;
}

function ignore(promise: Promise<unknown>): void {
  promise.catch(() => {});
}

function AccountChip() {
  const view = useSessionView((s) => s.view);
  const openSignIn = () => useSignInDialog.getState().setOpen(true);
  if (view.state === "checking") {
    return <div className="account-chip account-chip--checking animate-pulse" role="status" aria-label={t("account.checking") ?? ""} />;
  }
  if (view.state === "signedOut" || (view.state === "signedIn" && !api.isTokenValid())) {
    return (
      <Button variant="outline" size="sm" className="account-chip__signin" onClick={openSignIn}>
        <LogIn aria-hidden="true" />
        {t("account.signIn")}
      </Button>
    );
  }
  if (view.state === "reconnecting") {
    return (
      <button type="button" className="account-chip" title={t("account.reconnectingHint") ?? undefined} onClick={openSignIn}>
        <Avatar src={view.avatar} accountId={view.accountId} size={24} alt="" />
        <span className="account-chip__name">{view.nickname}</span>
        <RefreshCw className="account-chip__refresh" aria-hidden="true" />
        <span className="sr-only">{t("account.reconnecting")}</span>
      </button>
    );
  }
  return (
    <div className="account-chip">
      <Avatar src={view.avatar} accountId={view.accountId} size={24} alt="" />
      <span className="account-chip__name">{view.nickname}</span>
    </div>
  );
}

function WindowButton({ label, onClick, className, children }: { label: string; onClick: () => void; className?: string; children: React.ReactNode }) {
  return (
    <button type="button" className={className ? `titlebar__btn ${className}` : "titlebar__btn"} aria-label={label} title={label} onClick={onClick}>
      {children}
    </button>
  );
}

/** The page-drawn title bar: dragging it moves the window; the window buttons live at its right. */
export function TitleBar() {
  const maximized = useMaximized();
  const onMouseDown = (e: MouseEvent<HTMLElement>) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest("button, a, input, [data-no-drag]")) return;
    if (e.detail >= 2) ignore(windowOp("toggle_maximize"));
    else ignore(windowOp("start_drag"));
  };
  const maximizeLabel = (maximized ? t("titlebar.restore") : t("titlebar.maximize")) ?? "";
  return (
    <header className="titlebar" data-drag-region="" onMouseDown={onMouseDown}>
      <div className="titlebar__brand">
        <Wordmark capHeight={20} />
        <span className="titlebar__tagline">{t("app.tagline")}</span>
      </div>
      <div className="titlebar__right">
        <AccountChip />
        <div className="titlebar__divider" aria-hidden="true" />
        <WindowButton label={t("titlebar.minimize") ?? ""} onClick={() => ignore(windowOp("minimize"))}>
          <Minus aria-hidden="true" />
        </WindowButton>
        <WindowButton label={maximizeLabel} onClick={() => ignore(windowOp("toggle_maximize"))}>
          {maximized ? <Copy aria-hidden="true" /> : <Square aria-hidden="true" />}
        </WindowButton>
        <WindowButton label={t("titlebar.close") ?? ""} className="titlebar__btn--close" onClick={() => ignore(windowOp("close"))}>
          <X aria-hidden="true" />
        </WindowButton>
      </div>
    </header>
  );
}
