import { useEffect, useRef } from "react";
import { Check, Mic } from "lucide-react";
import { useStore } from "zustand";
import { Button } from "../components/ui/Button";
import { Notice, type NoticeTone } from "../components/ui/Notice";
import { Progress } from "../components/ui/Progress";
import { Spinner } from "../components/ui/Spinner";
import { signIn, useSignIn, withSignIn } from "../auth";
import { joinNames, t } from "../i18n/t";
import { catalogRegionId, entryStatus } from "../game/localization";
import { INSTALLED_ONCE_KEY } from "../game/voicePack";
import { voicePack } from "../game/voicePackService";
import {
  diskFullFigures,
  diskSizeParts,
  downloadSizeParts,
  needsRepairFiles,
  voiceAimHolds,
  voiceApiRegion,
  voiceAvailable,
  voiceButton,
  voiceFolderKey,
  voiceNoticeTone,
  voiceView,
  type VoiceAim,
  type VoiceNotice,
  type VoiceSpaceCheck,
} from "../game/voicePackRules";
import { LocalizationPanel, type LocalizationPanelProps } from "./LocalizationPanel";
import "./voicePanel.css";

const MIB = 1048576;

function downloadSize(bytes: number): string {
  const p = downloadSizeParts(bytes);
  return t(p.unit === "GB" ? "facts.size.gb" : "facts.size.mb", { n: p.n }) ?? "";
}

function diskSize(bytes: number): string {
  const p = diskSizeParts(bytes);
  return t(p.unit === "GB" ? "facts.size.gb" : "facts.size.mb", { n: p.n }) ?? "";
}

function installedOnce(): boolean {
  try {
    return window.localStorage.getItem(INSTALLED_ONCE_KEY) === "1";
  } catch {
    return false;
  }
}

const TONES: Record<"error" | "info" | "warning", NoticeTone> = { error: "destructive", info: "info", warning: "warning" };

function noticeText(notice: VoiceNotice, error: string | null, space: VoiceSpaceCheck | null): string | null {
  switch (notice) {
    case "maintenance":
    case "signedOut":
    case "linkUnavailable":
      // Shown by the maintenance notice and the controls' own lines.
      return null;
    case "needsRepair":
      return t("voice.failed.needsRepair", { files: joinNames(needsRepairFiles(error ?? "")) });
    case "pathInvalid":
      return t("path.invalid.missingGameFiles", { game: "永恒之塔2" });
    case "diskFullGame":
    case "diskFullDownload": {
      const figures = space ? diskFullFigures(space, notice) : null;
      const params = figures ? { need: diskSize(figures.need), free: diskSize(figures.free) } : { need: "?", free: "?" };
      return t(notice === "diskFullGame" ? "voice.diskFull" : "voice.diskFull.download", params);
    }
    case "noVoicePak":
      return t("voice.noVoicePak");
    case "clientTooOld":
      return t("voice.clientTooOld");
    case "foreignUnknown":
      return t("voice.foreign.unknown");
    case "baseMismatch":
      return t("voice.baseMismatch");
    case "drift":
      return t("voice.drift");
    case "installPartial":
      return t("voice.failed.installPartial");
    case "checksum":
      return t("voice.failed.checksum");
    case "installFailed":
      return t("voice.failed.install");
    case "downloadFailed":
      return t("voice.failed.download");
    case "other":
      return t("err.unknown");
  }
}

/**
 * The Aion 2 localization panel with the voice pack beside it: the voice
 * controls (one button, its progress and lines) and the voice notices. The
 * voice part shows only where the region's client has a pack, one is
 * installed, or the voice pack is under maintenance; elsewhere this is the
 * localization panel alone.
 */
export function VoicePanel(props: LocalizationPanelProps) {
  const { controller, regionId, client, folder, gameRunning } = props;
  const loc = useStore(controller.store);
  const voice = useStore(voicePack.store);
  const session = useSignIn((s) => s.sessionStatus);
  const regions = loc.catalog.data?.regions ?? [];
  const apiRegion = voiceApiRegion(regionId, client, regions);
  const offersClient = client === "steam" || client === "purple";
  const localizationBusy = loc.task.status === "working";
  const key = folder === null ? null : voiceFolderKey(folder);

  // What an action was asked for, read again when it runs after a sign-in.
  const aim = useRef<VoiceAim>({ folder, regionId, gameRunning, localizationBusy });
  aim.current = { folder, regionId, gameRunning, localizationBusy };

  useEffect(() => {
    if (offersClient) void voicePack.initialize();
  }, [offersClient]);
  useEffect(() => {
    if (!offersClient) return;
    void voicePack.refreshVersion(apiRegion);
    void voicePack.refreshStatus(folder);
    const again = () => {
      void voicePack.refreshVersion(apiRegion);
      void voicePack.refreshStatus(folder);
    };
    window.addEventListener("focus", again);
    return () => window.removeEventListener("focus", again);
  }, [offersClient, apiRegion, folder]);
  const seenSession = useRef(session);
  useEffect(() => {
    if (seenSession.current === session) return;
    seenSession.current = session;
    voicePack.signInChanged();
  }, [session]);

  const panel = <LocalizationPanel {...props} />;
  const locRegion = catalogRegionId(loc.catalog.data, regionId, client);
  const entry = entryStatus(controller.adapter, loc, regionId, locRegion ?? regionId);
  const status = key !== null ? (voice.statuses[key] ?? null) : null;
  const maintenance = apiRegion !== null ? (voice.maintenanceByRegion[apiRegion] ?? null) : null;
  if (!voice.loaded || entry === "pending" || !voiceAvailable({ client, pack: voice.manifest, status, maintenance })) return panel;

  const pack = voice.manifest;
  const error = key !== null ? (voice.errors[key] ?? null) : null;
  const apiVersion = apiRegion !== null ? (voice.apiVersions[apiRegion] ?? null) : null;
  const folderValid = folder !== null;
  const jobHere = voice.job !== null && (key === null || voice.job.folder === key) ? voice.job : null;
  const view = voiceView({
    pack,
    apiVersion,
    maintenance,
    status,
    pending: voice.pending,
    gate: session === "anonymous" || voice.denied !== null,
    job: jobHere ? { kind: jobHere.kind, percentage: jobHere.progress?.percentage ?? null } : null,
    error,
    gameRunning,
    folderValid,
  });
  const button = voiceButton(view);
  const locked = gameRunning || voice.preparing || localizationBusy || (voice.job !== null && jobHere === null);
  const pct = Math.round(view.percent);

  const runStart = async (asked: VoiceAim, again: boolean): Promise<void> => {
    if (!voiceAimHolds(asked, aim.current)) return;
    const answer = await voicePack.start(asked.folder, signIn.getState().sessionStatus, aim.current.gameRunning, asked.folder !== null, apiRegion);
    if (answer === "signedOut" && again) await withSignIn(() => runStart(asked, false));
  };
  const pressMain = () => {
    const asked = { ...aim.current };
    if (view.gate) void withSignIn(() => runStart(asked, false));
    else void runStart(asked, true);
  };
  const stop = (action: "pause" | "cancel") => {
    const asked = { ...aim.current };
    if (voiceAimHolds(asked, aim.current)) void voicePack.stop(action, gameRunning);
  };

  const completed = voice.completedPath !== null && voice.completedPath === key && !voice.job;
  const repair = voice.restoreRepair !== null && voice.restoreRepair.folder === key ? voice.restoreRepair.files : null;
  const text = view.notice ? noticeText(view.notice, error, voice.space) : null;
  const tone = view.notice ? voiceNoticeTone(view.notice) : "warning";
  const locMaintenance = locRegion !== null ? (loc.latest[locRegion]?.maintenance ?? null) : null;
  const maintenanceText = maintenance ? (maintenance.message ?? t("maintenance.voice.fallback") ?? "") : null;
  const locMaintenanceText = locMaintenance ? (locMaintenance.message ?? t("maintenance.localization.fallback") ?? "") : null;
  const nothingInstalled = status?.installed == null;
  const showSummary = !completed && (["notInstalled", "installed", "hasUpdate", "needsReinstall"].includes(view.mainState) || nothingInstalled);
  const progressLine = view.mainState === "downloading" || view.mainState === "paused";
  const done = jobHere?.progress ? jobHere.progress.bytesDownloaded : (voice.pending?.bytes ?? 0);
  const total = jobHere?.progress ? jobHere.progress.totalBytes : (voice.pending?.total ?? pack?.download.size ?? 0);
  const newBadge = !installedOnce() && button.key === "voice.action.install";

  return (
    <div className="voice-wrap" data-voice={view.mainState}>
      {panel}
      <section className="voice-panel" aria-label={t("voice.name") ?? ""} data-notice={view.notice ?? ""}>
        <header className="voice-panel__head">
          <Mic aria-hidden="true" />
          <h3>{t("voice.name")}</h3>
        </header>
        {maintenanceText !== null && maintenanceText.trim() !== (locMaintenanceText ?? "").trim() ? <Notice tone="info"><span className="voice-panel__keep-lines">{maintenanceText}</span></Notice> : null}
        <div className="voice-panel__controls">
          <Button
            variant={view.prominent ? "default" : "outline"}
            disabled={!button.enabled || locked || (pack === null && !view.gate)}
            onClick={pressMain}
            data-prominent={view.prominent ? "true" : undefined}
          >
            {view.mainState === "installing" || view.mainState === "restoring" ? <Spinner /> : null}
            {button.tick ? <Check aria-hidden="true" /> : null}
            {t(button.key, button.pct !== null ? { pct: button.pct } : undefined)}
            {newBadge ? <span className="voice-panel__badge">{t("voice.badge.new")}</span> : null}
          </Button>
          {progressLine ? <Progress value={view.percent} aria-label={t("voice.state.downloading", { pct }) ?? ""} className="voice-panel__bar" /> : null}
          {showSummary ? <p className="muted">{t("voice.summary")}</p> : null}
          {progressLine ? (
            <p className="muted">
              {t("voice.progress", { done: Math.floor(done / MIB), total: Math.floor(total / MIB) })}
              {view.mainState === "paused" ? (
                <span title={t("voice.paused.hint") ?? undefined}>
                  {" · "}
                  {t("voice.line.paused")}
                </span>
              ) : null}
            </p>
          ) : view.mainState === "installing" ? (
            <p className="muted">{t("voice.line.installing")}</p>
          ) : view.mainState === "restoring" ? (
            <p className="muted">{t("voice.line.restoring")}</p>
          ) : view.mainState === "hasUpdate" && pack ? (
            <p className="muted">{t("voice.line.update", { version: view.installedVersion, latest: view.latestVersion, download: downloadSize(pack.download.size) })}</p>
          ) : view.installedVersion !== null ? (
            <p className="muted">{t("voice.line.installed", { version: view.installedVersion })}</p>
          ) : null}
          {view.pause || view.cancel || view.restore ? (
            <div className="voice-panel__links">
              {view.pause ? (
                <Button size="sm" variant="ghost" disabled={locked} onClick={() => stop("pause")}>
                  {t("voice.pause")}
                </Button>
              ) : null}
              {view.cancel ? (
                <Button size="sm" variant="ghost" disabled={locked} onClick={() => stop("cancel")}>
                  {t("voice.cancel")}
                </Button>
              ) : null}
              {view.restore ? (
                <Button size="sm" variant="ghost" disabled={!view.restore.enabled || locked} onClick={() => void voicePack.restore(folder, gameRunning)}>
                  {t("voice.action.restore")}
                </Button>
              ) : null}
            </div>
          ) : null}
          {view.gate ? <p className="voice-panel__gate">{t("voice.gate.signedOut.short")}</p> : null}
          {pack && (view.mainState === "notInstalled" || view.mainState === "needsReinstall" || view.mainState === "paused") ? (
            <p className="muted">
              {nothingInstalled && view.latestVersion ? `v${view.latestVersion} · ` : ""}
              {t("voice.size", { download: downloadSize(pack.download.size), installed: downloadSize(pack.installed.bytes) })}
            </p>
          ) : null}
          {view.notice === "linkUnavailable" ? <p className="muted">{t("voice.linkUnavailable")}</p> : null}
          {view.notes.coexist ? <p className="muted">{t("voice.note.coexist")}</p> : null}
        </div>
        <div className="voice-panel__notices">
          {completed ? <Notice tone="success">{t("voice.done")}</Notice> : null}
          {repair ? <Notice tone="warning">{t("status.success.restore.needsRepairHint", { files: joinNames(repair) })}</Notice> : null}
          {text ? (
            <Notice
              tone={TONES[tone]}
              action={
                view.recheck ? (
                  <Button size="sm" variant="link" disabled={locked} onClick={() => void voicePack.recheck(folder)}>
                    {t("voice.recheck")}
                  </Button>
                ) : undefined
              }
            >
              {text}
              {tone === "error" && error ? (
                <details className="voice-panel__details">
                  <summary>{t("status.error.details")}</summary>
                  <pre>{error}</pre>
                  <Button size="sm" variant="outline" onClick={() => void navigator.clipboard.writeText(error).catch(() => {})}>
                    {t("status.error.copy")}
                  </Button>
                </details>
              ) : null}
            </Notice>
          ) : null}
          {view.notes.takeover ? <Notice tone="info">{t("voice.foreign.takeover")}</Notice> : null}
        </div>
      </section>
    </div>
  );
}
