import { useEffect, useMemo, useState } from "react";
import { useStore } from "zustand";
import { Badge } from "../components/ui/Badge";
import { Button } from "../components/ui/Button";
import { Dialog } from "../components/ui/Dialog";
import { Notice } from "../components/ui/Notice";
import { Spinner } from "../components/ui/Spinner";
import { toast } from "../components/ui/Toast";
import { t } from "../i18n/t";
import { bindingApi } from "./BindingDialogs";
import type { Capabilities } from "./profileModel";
import { createSecurityLists, deviceName, loginMethodKey, securityTabs, securityTime, type PagedList } from "./security";

// The login-devices dialog: signed-in devices (with signing the others
// out) and the logins of the last 30 days.

function nameText(entry: { kind?: string; clientLabel: string; current?: boolean }): string {
  const name = deviceName(entry);
  return t(name.key, name.version === undefined ? undefined : { version: name.version }) ?? "";
}

const timeText = (seconds: number | null) => securityTime(seconds) ?? t("security.time.unknown") ?? "—";

function ListFooter<T>({ list, retry, more }: { list: PagedList<T>; retry: () => void; more: () => void }) {
  if (list.loading) return <Spinner />;
  if (list.error) {
    return (
      <p className="form-error" role="alert">
        {list.error}
        <Button size="sm" variant="link" onClick={list.loaded ? more : retry}>
          {t("common.retry")}
        </Button>
      </p>
    );
  }
  if (list.nextCursor !== null) {
    return (
      <Button size="sm" variant="outline" disabled={list.loadingMore} onClick={more}>
        {list.loadingMore ? <Spinner /> : null}
        {t("common.loadMore")}
      </Button>
    );
  }
  return null;
}

export function SecurityDialog({ capabilities, rereadCapabilities, onClose }: { capabilities: Capabilities; rereadCapabilities: () => void; onClose: () => void }) {
  const lists = useMemo(
    () => createSecurityLists({ api: bindingApi, networkText: t("err.network") ?? "", toast: (key) => toast({ title: t(key) ?? "" }), rereadCapabilities }),
    [], // eslint-disable-line react-hooks/exhaustive-deps
  );
  const state = useStore(lists.store);
  const tabs = securityTabs(capabilities);
  const [tab, setTab] = useState<"devices" | "logins">(tabs[0] ?? "devices");
  const [confirming, setConfirming] = useState(false);
  useEffect(() => {
    if (tabs.length === 0) onClose();
  }, [tabs.length]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (tabs.includes(tab)) void lists.open(tab);
  }, [tab, lists]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => () => lists.reset(), [lists]);
  if (tabs.length === 0) return null;
  return (
    <Dialog open className="security-dialog" onOpenChange={(o) => !o && onClose()} title={t("security.dialog.title")}>
      {tabs.length > 1 ? (
        <div className="tabs" role="tablist">
          {tabs.map((k) => (
            <button key={k} type="button" role="tab" aria-selected={tab === k} className={tab === k ? "tab is-active" : "tab"} onClick={() => setTab(k)}>
              {t(k === "devices" ? "security.tab.devices" : "security.tab.logins")}
            </button>
          ))}
        </div>
      ) : null}
      {tab === "devices" ? (
        <section role="tabpanel" className="security-list">
          <ul>
            {state.devices.entries.map((d, i) => (
              <li key={d.deviceRef || i}>
                <strong>{nameText(d)}</strong> {d.current ? <Badge>{t("security.device.current")}</Badge> : null}
                <span className="muted">
                  {t("security.device.signedInAt", { time: timeText(d.signedInAt) })} · {t("security.device.lastSeenAt", { time: timeText(d.lastSeenAt) })}
                </span>
              </li>
            ))}
          </ul>
          <ListFooter list={state.devices} retry={() => void lists.reload("devices")} more={() => void lists.loadMore("devices")} />
          {capabilities.logoutOthers ? (
            <Button variant="outline" disabled={state.loggingOutOthers} onClick={() => setConfirming(true)}>
              {state.loggingOutOthers ? <Spinner /> : null}
              {t("security.logoutOthers.action")}
            </Button>
          ) : null}
          {state.logoutOthersError ? (
            <Notice tone="destructive">
              {state.logoutOthersError.message}
              {state.logoutOthersError.hint ? <span className="notice__detail">{t(state.logoutOthersError.hint)}</span> : null}
            </Notice>
          ) : null}
        </section>
      ) : (
        <section role="tabpanel" className="security-list">
          <p className="muted">{t("security.logins.note")}</p>
          {state.logins.loaded && state.logins.entries.length === 0 ? <p>{t("security.logins.empty")}</p> : null}
          <ul>
            {state.logins.entries.map((l, i) => (
              <li key={i}>
                <strong>{nameText({ clientLabel: l.clientLabel })}</strong>
                <span className="muted">{[timeText(l.at), t(loginMethodKey(l.method)), l.region.trim()].filter((x) => x).join(" · ")}</span>
              </li>
            ))}
          </ul>
          <ListFooter list={state.logins} retry={() => void lists.reload("logins")} more={() => void lists.loadMore("logins")} />
        </section>
      )}
      {confirming ? (
        <Dialog
          open
          onOpenChange={(o) => !o && setConfirming(false)}
          title={t("security.logoutOthers.action")}
          footer={
            <>
              <Button variant="outline" onClick={() => setConfirming(false)}>
                {t("common.cancel")}
              </Button>
              <Button
                variant="destructive"
                onClick={() => {
                  setConfirming(false);
                  void lists.logoutOthers();
                }}
              >
                {t("security.logoutOthers.action")}
              </Button>
            </>
          }
        >
          <p>{t("security.logoutOthers.confirmBody")}</p>
        </Dialog>
      ) : null}
    </Dialog>
  );
}
