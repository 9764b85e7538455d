import { useEffect, useState } from "react";
import { Check, LogOut, Monitor, Moon, RefreshCw, ShieldCheck, Sun, X } from "lucide-react";
import { useStore } from "zustand";
import { Avatar } from "../components/ui/Avatar";
import { Badge } from "../components/ui/Badge";
import { Button } from "../components/ui/Button";
import { Dialog } from "../components/ui/Dialog";
import { RadioGroup } from "../components/ui/Radio";
import { Switch } from "../components/ui/Switch";
import { toast } from "../components/ui/Toast";
import { Wordmark } from "../components/ui/Wordmark";
import { signIn, useSignIn } from "../auth";
import { useSettingsDialog } from "../app/dialogs";
import ProfileDialog, { useProfileDialog } from "../profile/ProfileDialog";
import { consent, gameTaskLock, updateFlow } from "../app/services";
import { isCurrentConsent } from "../flows/consent";
import { LUDUSAVI_LICENSE } from "./openSourceNotice";
import { t } from "../i18n/t";
import { invoke } from "../ipc/core";
import { subscribe } from "../ipc/event";
import { appVersion } from "../ipc/shell";
import { cachePanel, cloudSaves, readLifecycle, reports, theme, tray, writeLifecycle } from "../prefs";
import { CacheSection } from "./CacheSection";
import type { Theme } from "../prefs/preferences";
import "./pages.css";

function Row({ label, description, children }: { label: string; description?: string | null; children: React.ReactNode }) {
  return (
    <div className="settings-row">
      <div className="settings-row__text">
        <span className="settings-row__label">{label}</span>
        {description ? <span className="settings-row__desc">{description}</span> : null}
      </div>
      {children}
    </div>
  );
}

function AccountSection() {
  const status = useSignIn((s) => s.sessionStatus);
  const user = useSignIn((s) => s.user);
  const [signingOut, setSigningOut] = useState(false);
  if ((status !== "authenticated" && status !== "offline") || !user) return null;
  const signOut = async () => {
    if (signingOut) return;
    setSigningOut(true);
    try {
      await signIn.getState().signOut();
      toast({ title: t("toast.signedOut") ?? "" });
    } finally {
      setSigningOut(false);
    }
  };
  return (
    <section className="settings-section">
      <h3>{t("settings.account")}</h3>
      <div className="settings-account">
        <Avatar src={user.avatar} accountId={user.id} size={28} alt="" />
        <span className="settings-account__name">{user.nickname}</span>
        <Button size="sm" variant="outline" onClick={() => useProfileDialog.getState().setOpen(true)}>
          <ShieldCheck aria-hidden="true" />
          {t("account.menu.security")}
        </Button>
        <Button size="sm" variant="ghost" onClick={() => void signOut()}>
          <LogOut aria-hidden="true" />
          {t("account.menu.signOut")}
        </Button>
      </div>
    </section>
  );
}

function GeneralSection() {
  const trayState = useStore(tray.store);
  const [prefs, setPrefs] = useState(readLifecycle);
  const reportState = useStore(reports.store);
  useEffect(() => {
    const stop = subscribe<boolean>("reports-feature-changed", (available) => reports.availabilityChanged(available === true));
    void reports.read().catch(() => {});
    return stop;
  }, []);
  const setTray = (on: boolean) => {
    setPrefs((p) => ({ ...p, tray: on }));
    tray.write(on).then(
      () => setPrefs(readLifecycle()),
      () => setPrefs(readLifecycle()),
    );
  };
  return (
    <section className="settings-section">
      <h3>{t("settings.general")}</h3>
      <Row label={t("settings.tools.tray") ?? ""} description={t("settings.tools.tray.desc")}>
        <Switch checked={prefs.tray} disabled={trayState.busy} busy={trayState.busy} onCheckedChange={setTray} aria-label={t("settings.tools.tray") ?? ""} />
      </Row>
      {trayState.error ? (
        <p className="settings-row__error">
          {t("settings.tools.failed")}
          <Button size="sm" variant="link" onClick={() => void tray.retry().catch(() => {})}>
            {t("tool.ext.retry") ?? "重试"}
          </Button>
        </p>
      ) : null}
      <Row label={t("settings.tools.autoPrepare") ?? ""} description={t("settings.tools.autoPrepare.desc")}>
        <Switch
          checked={prefs.autoPrepare}
          onCheckedChange={(on) => {
            const next = { ...readLifecycle(), autoPrepare: on };
            writeLifecycle(next);
            setPrefs(next);
          }}
          aria-label={t("settings.tools.autoPrepare") ?? ""}
        />
      </Row>
      {reportState.available ? (
        <>
          <Row label={t("settings.errorReports") ?? ""} description={t("settings.errorReports.desc")}>
            <Switch checked={reportState.enabled} disabled={reportState.busy} busy={reportState.busy} onCheckedChange={(on) => void reports.change(on)} aria-label={t("settings.errorReports") ?? ""} />
          </Row>
          {reportState.error ? (
            <p className="settings-row__error">
              没能更改，请重试。
              <Button size="sm" variant="link" onClick={() => void reports.retry().catch(() => {})}>
                重试
              </Button>
            </p>
          ) : null}
        </>
      ) : null}
      <CloudSaveRow />
    </section>
  );
}

/** Automatic cloud-save uploads: read each time the dialog opens, shown only while cloud saves are available. */
function CloudSaveRow() {
  const state = useStore(cloudSaves.store);
  const accepted = useStore(consent.store, (s) => s.acceptedVersion);
  useEffect(() => {
    const stop = subscribe<boolean>("cloud-save-availability-changed", (available) => void cloudSaves.availabilityChanged(available === true));
    void cloudSaves.read();
    return stop;
  }, []);
  if (!state.visible) return null;
  return (
    <>
      <Row label={t("settings.cloudSaves.automatic") ?? ""} description={t("settings.cloudSaves.description")}>
        <Switch
          checked={state.automatic === true}
          disabled={state.automatic === null || state.writing}
          busy={state.writing}
          onCheckedChange={(on) => void cloudSaves.change(on)}
          aria-label={t("settings.cloudSaves.automatic") ?? ""}
        />
      </Row>
      {!isCurrentConsent(accepted) ? (
        <Button size="sm" variant="link" onClick={() => signIn.getState().openConsentStep()}>
          {t("consent.reviewPrivacy")}
        </Button>
      ) : null}
      {state.error ? <p className="settings-row__error">{t(state.error === "read" ? "settings.cloudSaves.readFailed" : "settings.cloudSaves.writeFailed")}</p> : null}
    </>
  );
}

function AppearanceSection() {
  const choice = useStore(theme.store, (s) => s.theme);
  return (
    <section className="settings-section">
      <h3>{t("settings.appearance")}</h3>
      <RadioGroup<Theme>
        inline
        value={choice}
        onValueChange={(v) => theme.setTheme(v)}
        options={[
          { value: "dark", label: <><Moon aria-hidden="true" /> {t("settings.theme.dark")}</> },
          { value: "light", label: <><Sun aria-hidden="true" /> {t("settings.theme.light")}</> },
          { value: "system", label: <><Monitor aria-hidden="true" /> {t("settings.theme.system")}</> },
        ]}
      />
    </section>
  );
}

/** The update check of the about section; left out where this build's update feed is disabled. */
function UpdateCheckRow() {
  const [feedDisabled, setFeedDisabled] = useState<boolean | null>(null);
  const [result, setResult] = useState<"latest" | "failed" | null>(null);
  const checking = useStore(updateFlow.store, (s) => s.checking);
  useEffect(() => {
    invoke<boolean>("account_link_steam_enabled").then(
      (disabled) => setFeedDisabled(disabled === true),
      () => setFeedDisabled(false),
    );
  }, []);
  if (feedDisabled !== false) return null;
  const check = () => {
    setResult(null);
    void updateFlow.checkForUpdate().then((answer) => setResult(answer === "available" ? null : answer));
  };
  return (
    <div className="settings-row settings-update">
      <span>{t("settings.update.check")}</span>
      {result === "latest" ? <span className="settings-update__result"><Check aria-hidden="true" /> {t("settings.update.latest")}</span> : null}
      {result === "failed" ? <span className="settings-update__result"><X aria-hidden="true" /> {t("settings.update.failed")}</span> : null}
      <Button variant="outline" disabled={checking} onClick={check}>
        <RefreshCw aria-hidden="true" className={checking ? "animate-spin" : undefined} />
        {checking ? t("settings.update.checking") : t("settings.update.check")}
      </Button>
    </div>
  );
}

function AboutSection() {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    appVersion().then(setVersion, () => {});
  }, []);
  return (
    <section className="settings-section">
      <h3>{t("settings.about")}</h3>
      <div className="settings-about">
        <Wordmark capHeight={18} />
        {version ? <Badge>{t("nav.version", { version })}</Badge> : null}
      </div>
      <UpdateCheckRow />
      <details className="settings-licenses">
        <summary>开源许可</summary>
        <h4>Ludusavi 0.31.0 · MIT</h4>
        <p className="muted">随安装包附带，用于本机存档备份与还原。</p>
        <pre className="settings-licenses__text">{LUDUSAVI_LICENSE}</pre>
      </details>
    </section>
  );
}

/** The settings dialog, opened from the sidebar. */
export default function SettingsDialog() {
  const open = useSettingsDialog((s) => s.open);
  return (
    <Dialog open={open} onOpenChange={(o) => useSettingsDialog.getState().setOpen(o)} title={t("settings.title")} className="settings-dialog">
      <div className="settings-dialog__body">
        <AccountSection />
        <GeneralSection />
        <AppearanceSection />
        <CacheSection panel={cachePanel} lock={gameTaskLock} />
        <AboutSection />
      </div>
      <ProfileDialog />
    </Dialog>
  );
}
