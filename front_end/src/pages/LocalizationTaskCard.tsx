import { openSupport } from "../app/support";
import { useEffect, useState } from "react";
import { X } from "lucide-react";
import { Button } from "../components/ui/Button";
import { Notice } from "../components/ui/Notice";
import { Progress } from "../components/ui/Progress";
import { joinNames, t } from "../i18n/t";
import { errorSummary, touchedLine } from "../game/localizationErrors";
import { poeErrorText, type PoeClassedError } from "../game/poeLocalization";
import type { TaskState } from "../game/localization";

/** How long a step without a percent may go quiet before the card says it is slow. */
export const slow_stage_ms = 20_000;

/** The current time, re-read every second while `active`. */
function useClock(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    const handle = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(handle);
  }, [active]);
  return now;
}

/** Bytes as megabytes with one decimal. */
const megabytes = (bytes: number): string => (bytes / 1048576).toFixed(1);

const openSupportPage = () => void openSupport();

/**
 * The card of the game's running or finished localization task: progress
 * (with a stall warning), what an install or restore left behind, or what a
 * failure means with the choices that can help.
 */
export function LocalizationTaskCard({
  task,
  game,
  gameName,
  version,
  maintenance,
  onDismiss,
  onRetry,
  onBrowse,
  onRecover,
  onCancel,
  poeLanguage,
  slotSkipped,
}: {
  task: TaskState;
  game: string;
  gameName: string;
  /** The version an install put in, if known. */
  version: string | null;
  maintenance: boolean;
  onDismiss: () => void;
  onRetry: () => void;
  onBrowse?: () => void;
  /** Offered after a Path of Exile write that must be restored first: opens the restore's confirmation. */
  onRecover?: () => void;
  /** Cancels a Path of Exile package download while it runs. */
  onCancel?: () => void;
  /** The language a Path of Exile install writes. */
  poeLanguage?: "zh-CN" | "zh-TW" | null;
  /** The install went in without the game's language slot (Path of Exile 2): how many files it left as they were. */
  slotSkipped?: { skippedCount: number } | null;
}) {
  const progress = task.progress ?? null;
  const lastEventAt = task.lastEventAt ?? null;
  const now = useClock(task.status === "stalled" || (task.status === "working" && progress?.percent == null));
  const [detailsOpen, setDetailsOpen] = useState(false);
  const restoring = task.kind === "restore";
  const close = (
    <button type="button" className="icon-button" aria-label={t("common.close") ?? ""} onClick={onDismiss}>
      <X aria-hidden="true" />
    </button>
  );

  if (task.status === "working" || task.status === "stalled") {
    const stalled = task.status === "stalled";
    const quietFor = lastEventAt === null ? 0 : Math.max(0, now - lastEventAt);
    const poe = game === "poe1" || game === "poe2";
    const poePreparing = poe && !restoring && !task.poeDownloadOnly && progress?.stage === "preparing";
    const stageLine = progress ? (poePreparing ? t("poe.progress.preparing") : progress.fromCache ? t("status.cacheHit") : (t(`stage.${progress.stage}`) ?? null)) : null;
    const cancel =
      onCancel && poe && !restoring && progress?.stage === "downloading" ? (
        <Button size="sm" variant="outline" data-poe-cancel="download" disabled={task.poeCancelPending === true || task.poeCancelClosed === true} onClick={onCancel}>
          {t("common.cancel")}
        </Button>
      ) : null;
    return (
      <div className="loc-panel__status" role="status" data-task={task.status}>
        <strong>{stalled ? t("status.stalled.title") : task.poeDownloadOnly ? t("poe.progress.checking") : restoring ? t("status.working.restore") : task.resumedFromLogin ? t("status.working.resumed") : t("status.working.install")}</strong>
        {stalled ? (
          <span className="muted">{t("status.stalled.body", { seconds: Math.floor(quietFor / 1000) })}</span>
        ) : (
          <span className="muted">
            {stageLine}
            {progress?.percent != null ? ` ${Math.round(progress.percent)}%` : ""}
          </span>
        )}
        {progress?.bytes ? (
          <span className="muted">
            {progress.bytes.total === null ? t("status.bytesUnknown", { done: megabytes(progress.bytes.done) }) : t("status.bytes", { done: megabytes(progress.bytes.done), total: megabytes(progress.bytes.total) })}
          </span>
        ) : null}
        {progress?.units ? <span className="muted">{t("poe.progress.units", { n: progress.units.done, m: progress.units.total })}</span> : null}
        {!stalled && !poe && progress?.percent == null && quietFor > slow_stage_ms ? <span className="muted">{t("status.slowStage")}</span> : null}
        <Progress value={progress?.percent ?? null} className={stalled ? "progress--warning" : undefined} />
        {poePreparing && poeLanguage === "zh-CN" ? <span className="muted">{t("poe.progress.cnDuration")}</span> : null}
        <span className="muted">{t("status.dontTouchGame")}</span>
        {cancel}
        {stalled ? (
          <Button size="sm" variant="outline" onClick={openSupportPage}>
            {t("common.support")}
          </Button>
        ) : null}
      </div>
    );
  }

  if (task.status === "success") {
    const lines: Array<string | null> = [];
    if (restoring) {
      const kept = task.restoreKept ?? 0;
      const stale = (task.restoreStale ?? 0) > 0 || (task.restoreNeedsRepair ?? 0) > 0;
      lines.push(kept > 0 ? t("status.success.restore.bodyKept", { n: kept }) : stale ? t("status.success.restore.bodyStale") : t("status.success.restore.body"));
      if ((task.restoreNeedsRepairFiles ?? []).length > 0) lines.push(t("status.success.restore.needsRepairHint", { files: joinNames(task.restoreNeedsRepairFiles ?? []) }));
      else if ((task.restoreStale ?? 0) > 0) lines.push(t("status.success.restore.staleHint"));
      else if (kept > 0) lines.push(t("status.success.restore.keptHint"));
    } else {
      const aion = game === "aion2" ? ".aion2" : "";
      if (game === "poe1" || game === "poe2") {
        // Path of Exile's own success texts.
        if (game === "poe2" && slotSkipped)
          lines.push(slotSkipped.skippedCount > 0 ? t("notice.languageSlotSkipped.installed.skipped", { count: slotSkipped.skippedCount }) : t("notice.languageSlotSkipped.installed"));
        else if (game === "poe2") lines.push(version ? t("poe2.success", { version }) : t("poe2.success.noVersion"));
        else lines.push(version ? t("poe.success", { version }) : t("poe.success.noVersion"));
      } else if (task.installNotice) {
        const prefix = version ? t("status.success.install.prefix", { version }) : t("status.success.install.prefixNoVersion");
        lines.push(`${prefix ?? ""}${task.installNotice}`);
      } else {
        lines.push(version ? t(`status.success.install.body${aion}`, { version }) : t(`status.success.install.bodyNoVersion${aion}`));
      }
      if (task.usedCache) lines.push(t("status.success.install.cached"));
      if (game !== "poe1") lines.push(t("status.success.install.hint"));
    }
    return (
      <Notice tone="success" action={close}>
        <span data-task="success">{restoring ? t("status.success.restore.title") : t("status.success.install.title")}</span>
        {lines.map((line, i) => (line ? <span key={i} className="notice__detail">{line}</span> : null))}
        {restoring && (task.restoreNeedsRepairFiles ?? []).length > 0 ? (
          <ul className="loc-panel__files">
            {task.restoreNeedsRepairFiles!.map((file) => (
              <li key={file}>{file}</li>
            ))}
          </ul>
        ) : null}
        <Button size="sm" variant="outline" onClick={onDismiss}>
          {t("common.ok")}
        </Button>
      </Notice>
    );
  }

  if (task.status !== "error" || !task.classed) return null;
  const error = task.classed;
  const record = error.code === "record";
  const summary = errorSummary(error, gameName);
  // A Path of Exile failure with its own code has its own text and no stage line.
  const change = error.poeSwitch ?? null;
  const poeText = game === "poe1" || game === "poe2" ? poeErrorText(game, error as PoeClassedError, change?.restored === true) : null;
  // A language switch tells which of its two steps stopped: putting the old
  // language back, or writing the new one after the game's files were back.
  const switchStopped = change !== null && !change.restored;
  const switchRestored = change !== null && change.restored && (error as PoeClassedError).poeCode !== "writeVerification";
  const languageName = (language: string) => t(language === "zh-CN" ? "poe.language.cn" : "poe.language.tw") ?? language;
  const touched = touchedLine(restoring ? "restore" : "install", error);
  const stageText = error.stage ? t(`stage.${error.stage}`) : null;
  return (
    <Notice tone={record ? "warning" : "destructive"} action={close}>
      <span data-task="error" data-error={error.code}>
        {record ? t("status.error.record.title") : restoring || switchStopped ? t("status.error.restore.title") : t("status.error.install.title")}
      </span>
      {switchStopped ? (
        <span className="notice__detail" data-poe-switch="stopped">
          {t("poe.switch.stopped", { installed: languageName(change.installed) })}
        </span>
      ) : null}
      {poeText ? (
        poeText.keys.map((key) => (
          <span key={key} className="notice__detail" data-poe-error={key}>
            {t(key, poeText.params)}
          </span>
        ))
      ) : (
        <span className="notice__detail">{t(summary.key, summary.params) ?? t("err.unknown")}</span>
      )}
      {switchRestored ? (
        <span className="notice__detail" data-poe-switch="restored">
          {t("poe.switch.restored")}
        </span>
      ) : null}
      {!poeText && !record && error.code !== "restoreNoBackup" && stageText ? <span className="notice__detail">{t("status.error.atStage", { stage: stageText })}</span> : null}
      {touched && !poeText ? <span className="notice__detail">{t(touched)}</span> : null}
      <button type="button" className="link-button" aria-expanded={detailsOpen} onClick={() => setDetailsOpen((v) => !v)}>
        {t("status.error.details")}
      </button>
      {detailsOpen ? (
        <span className="notice__detail">
          <code>{error.raw}</code>{" "}
          <Button size="sm" variant="ghost" onClick={() => void navigator.clipboard?.writeText(error.raw).catch(() => {})}>
            {t("status.error.copy")}
          </Button>
        </span>
      ) : null}
      <span className="loc-panel__task-actions">
        {record ? (
          <Button size="sm" variant="outline" onClick={onDismiss}>
            {t("common.ok")}
          </Button>
        ) : (
          <>
            {onRecover ? (
              <Button size="sm" onClick={onRecover}>
                {t("poe.action.restore")}
              </Button>
            ) : null}
            {error.code === "pathInvalid" && onBrowse ? (
              <Button size="sm" variant="outline" onClick={onBrowse}>
                {t("path.browse")}
              </Button>
            ) : null}
            {error.retryable && !(maintenance && !restoring) ? (
              <Button size="sm" onClick={onRetry}>
                {t("common.retry")}
              </Button>
            ) : null}
            <Button size="sm" variant="outline" onClick={openSupportPage}>
              {t("common.support")}
            </Button>
          </>
        )}
      </span>
    </Notice>
  );
}
