import { useEffect, useState } from "react";
import { useStore } from "zustand";
import { Button } from "../components/ui/Button";
import { Dialog } from "../components/ui/Dialog";
import { Notice } from "../components/ui/Notice";
import { Spinner } from "../components/ui/Spinner";
import { useSignIn } from "../auth";
import { t } from "../i18n/t";
import { openExternal } from "../ipc/shell";
import { invoke } from "../ipc/core";
import { linkModel, steamLinkOffered, waitText, type LinkModel, type LinkState } from "./accountLink";
import { linkController, linkIdentity, startLinkSurface } from "./linkService";
import "./pages.css";

const REVOKE_ADDRESS = "https://www.pathofexile.com/my-account/applications";

const formatWait = (ms: number) => {
  const w = waitText(ms);
  return t(w.key, w.params) ?? "";
};

function linkDate(iso: string | null): string | null {
  if (!iso) return null;
  const at = new Date(iso);
  if (Number.isNaN(at.getTime())) return null;
  const params = { y: at.getFullYear(), m: at.getMonth() + 1, d: at.getDate() };
  return at.getFullYear() === new Date().getFullYear() ? t("link.date", params) : t("link.dateYear", params);
}

/** Re-renders every second while shown, so waits count down. */
function useNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, []);
  return now;
}

function Notices({ state, model }: { state: LinkState; model: LinkModel }) {
  const line = (k: { key: string; params?: Record<string, unknown> } | null) => (k ? t(k.key, k.params) : null);
  if (model.waiting) {
    return (
      <>
        {model.slow ? <Notice tone="info">{t("link.poe.slowHint")}</Notice> : null}
        {model.error ? <Notice tone="warning">{line(model.error)}</Notice> : null}
      </>
    );
  }
  const highlight = line(model.highlight);
  const error = line(model.error);
  return (
    <>
      {state.unbound ? (
        <Notice
          tone="info"
          action={
            <Button size="sm" variant="outline" onClick={() => void openExternal(REVOKE_ADDRESS).catch(() => {})}>
              {t("link.poe.revokeOpen")}
            </Button>
          }
        >
          {t("link.poe.unbound", { appName: "RIDOD" })}
        </Notice>
      ) : null}
      {highlight ? <Notice tone="warning">{highlight}</Notice> : null}
      {error && error !== highlight ? (
        <Notice tone="warning">{error}</Notice>
      ) : model.result && !state.unbound ? (
        <Notice tone="warning">
          {t(model.result)}
          {model.result === "link.poe.expired" ? <span className="notice__detail">{t("link.poe.slowHint")}</span> : null}
        </Notice>
      ) : null}
    </>
  );
}

/** The Path of Exile link card: the whole page's card, or the compact one of a game page. */
export function PoeLinkCard({ compact }: { compact: boolean }) {
  const state = useStore(linkController.store);
  const signedIn = useSignIn((s) => s.sessionStatus === "authenticated" || (s.sessionStatus === "offline" && s.isAuthenticated));
  const now = useNow();
  useEffect(() => startLinkSurface(), []);
  const model = linkModel(state, signedIn, now, formatWait);
  const view = state.view;
  const unreadable = signedIn && !state.reading && !view;

  let body: React.ReactNode;
  if (state.reading) body = <Spinner />;
  else if (model.waiting)
    body = (
      <p className="link-card__waiting">
        <Spinner />
        {t("link.poe.waiting")}
        <span className="muted">{t("link.waiting.sub")}</span>
      </p>
    );
  else if (compact) {
    const line = !signedIn
      ? t("link.poe.signedOut")
      : !view
        ? t("link.poe.card.unreadable")
        : !model.connected
          ? t("link.poe.none.body")
          : [t("link.poe.card.connected"), view.accountName].filter(Boolean).join(" · ");
    body = (
      <p>
        {line}
        {view?.state === "pending" ? <span className="muted"> {t("link.poe.pending")}</span> : null}
      </p>
    );
  } else {
    body = (
      <>
        {model.action !== "reconnect" && (!signedIn || view) ? <p>{t("link.poe.none.body")}</p> : null}
        {!signedIn ? <p className="muted">{t("link.poe.signedOut")}</p> : null}
        {model.connected && view ? (
          <dl className="link-card__facts">
            <dt>{t("link.poe.account")}</dt>
            <dd>{view.accountName ?? "—"}</dd>
            <dt>{t("link.poe.boundAt")}</dt>
            <dd>{linkDate(view.boundAt) ?? "—"}</dd>
          </dl>
        ) : null}
        {view?.state === "pending" ? <p className="muted">{t("link.poe.pending")}</p> : null}
      </>
    );
  }

  const connect = () => void linkController.run(model.action);
  let actions: React.ReactNode;
  if (model.waiting) {
    actions = (
      <>
        {model.slow ? (
          <Button size="sm" variant="outline" disabled={model.disabled} onClick={connect}>
            {t("link.poe.reopen")}
          </Button>
        ) : null}
        <Button size="sm" variant="ghost" disabled={model.disabled} onClick={() => void linkController.run("cancel")}>
          {t("link.cancel")}
        </Button>
      </>
    );
  } else if (unreadable) {
    actions = (
      <Button size="sm" variant="outline" onClick={() => void linkController.reload()}>
        {t("link.reload")}
      </Button>
    );
  } else {
    actions = (
      <>
        <Button size="sm" variant={!compact && model.highlight ? "default" : "secondary"} disabled={model.disabled || state.reading} onClick={connect}>
          {model.action === "reconnect" ? t("link.reconnect") : t("link.poe.connect")}
        </Button>
        {model.connected ? (
          <Button size="sm" variant="ghost" disabled={model.disabled} onClick={() => linkController.confirm(true)}>
            {t("link.unbind")}
          </Button>
        ) : null}
      </>
    );
  }

  return (
    <section className={compact ? "link-card link-card--compact" : "link-card"} data-link-state={state.reading ? "reading" : unreadable ? "unreadable" : (view?.state ?? "none")}>
      <h3>{t("link.poe.title")}</h3>
      {compact ? null : <p className="muted">{t("link.poe.sub")}</p>}
      {body}
      {compact ? null : <Notices state={state} model={model} />}
      <div className="link-card__actions">{actions}</div>
      {compact ? <Notices state={state} model={model} /> : null}
      {!model.waiting && !unreadable ? <p className="muted link-card__note">{t("link.poe.consentNote")}</p> : null}
      <Dialog
        open={state.confirming}
        onOpenChange={(open) => linkController.confirm(open)}
        title={t("link.poe.unbind.title")}
        description={t("link.poe.unbind.body")}
        footer={
          <>
            <Button variant="outline" onClick={() => linkController.confirm(false)}>
              {t("link.cancel")}
            </Button>
            <Button variant="destructive" onClick={() => void linkController.run("unlink")}>
              {t("link.unbind")}
            </Button>
          </>
        }
      />
    </section>
  );
}

/** Whether linking a Steam account is offered; asked once per page, offered only for exactly true. */
function useSteamOffered(): boolean {
  const [offered, setOffered] = useState(false);
  useEffect(() => {
    let live = true;
    invoke<unknown>("account_link_steam_enabled").then(
      (answer) => live && setOffered(steamLinkOffered(answer)),
      () => live && setOffered(false),
    );
    return () => {
      live = false;
    };
  }, []);
  return offered;
}

/** The account-link page: its heading and the Path of Exile card (no other account while Steam is not offered). */
export default function AccountLinkPage() {
  useEffect(() => () => linkController.clearPage(), []);
  const steamOffered = useSteamOffered();
  return (
    <section
      className="page account-link"
      data-page="accountLink"
      data-signed-in={linkIdentity() !== null}
      data-steam-offered={steamOffered}
    >
      <h1>{t("link.title")}</h1>
      <PoeLinkCard compact={false} />
    </section>
  );
}
