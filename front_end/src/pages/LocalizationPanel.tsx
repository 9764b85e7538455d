import { useEffect, useRef, useState } from "react";
import { Languages, X } from "lucide-react";
import { useStore } from "zustand";
import { Button } from "../components/ui/Button";
import { Notice } from "../components/ui/Notice";
import { Progress } from "../components/ui/Progress";
import { RadioGroup } from "../components/ui/Radio";
import { Skeleton, Spinner } from "../components/ui/Spinner";
import { gameTaskLock } from "../app/services";
import { useSignIn, withSignIn } from "../auth";
import { t } from "../i18n/t";
import { actionBar, catalogRegionId, entryStatus, versionState, type LocalizationController } from "../game/localization";
import "./pages.css";

const two = (n: number) => String(n).padStart(2, "0");
function releaseDate(seconds: number): string | null {
  if (!seconds) return null;
  const d = new Date(seconds * 1000);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

function useLockHeld(): boolean {
  const [held, setHeld] = useState(gameTaskLock.held());
  useEffect(() => gameTaskLock.subscribe(() => setHeld(gameTaskLock.held())), []);
  return held;
}

/**
 * The localization card of a game page: what the catalogue offers for this
 * region, the plan, the published version and the install with its status.
 */
export function LocalizationPanel({
  controller,
  gameName,
  regionId,
  client,
  folder,
  gameRunning,
}: {
  controller: LocalizationController;
  gameName: string;
  regionId: number;
  client: string | undefined;
  folder: string | null;
  gameRunning: boolean;
}) {
  const state = useStore(controller.store);
  const signedIn = useSignIn((s) => s.sessionStatus === "authenticated");
  const lockHeld = useLockHeld();
  const region = catalogRegionId(state.catalog.data, regionId, client);
  const entry = entryStatus(controller.adapter, state, regionId, region ?? regionId);
  const [choosing, setChoosing] = useState(false);
  const [confirmReinstall, setConfirmReinstall] = useState(false);

  useEffect(() => {
    if (state.catalog.status === "idle") void controller.init();
  }, [controller, state.catalog.status]);
  useEffect(() => {
    void controller.readFolder(folder);
  }, [controller, folder]);
  useEffect(() => {
    if (state.catalog.status === "ready" && region !== null && state.plans.regionId !== region) void controller.loadPlans(region);
  }, [controller, state.catalog.status, region, state.plans.regionId]);
  // Signing in or out changes which packs the service lists: read them again.
  const seenSignIn = useRef(signedIn);
  useEffect(() => {
    if (seenSignIn.current === signedIn) return;
    seenSignIn.current = signedIn;
    const s = controller.store.getState();
    if (s.catalog.status === "ready" && region !== null && s.task.status !== "working") void controller.loadPlans(region);
  }, [controller, signedIn, region]);

  const header = (
    <header className="loc-panel__head">
      <Languages aria-hidden="true" />
      <h3>汉化</h3>
      {entry === "pending" ? <span className="tag">{t("tool.pending")}</span> : entry === "noPlans" ? <span className="tag">{t("tool.noPlans")}</span> : null}
    </header>
  );

  if (entry === "pending") {
    return (
      <section className="loc-panel" data-entry={entry}>
        {header}
        <Notice tone="info">
          {t("catalog.unavailable.title", { game: gameName })}
          <span className="notice__detail">{t("catalog.unavailable.body")}</span>
        </Notice>
      </section>
    );
  }
  if (entry === "unknown") {
    const retry = () => void (state.catalog.status === "error" ? controller.init() : region !== null ? controller.loadPlans(region) : controller.init());
    return (
      <section className="loc-panel" data-entry={entry}>
        {header}
        {state.catalog.status === "loading" ? (
          <Skeleton className="loc-panel__placeholder" />
        ) : (
          <Notice
            tone="warning"
            action={
              <Button size="sm" variant="outline" onClick={retry}>
                {t("catalog.error.retry")}
              </Button>
            }
          >
            {t("catalog.error.title")}
            <span className="notice__detail">{state.catalog.error ?? t("catalog.error.body")}</span>
          </Notice>
        )}
      </section>
    );
  }

  const latest = region !== null ? state.latest[region] : null;
  const plans = state.plans.list;
  const plan = plans.find((p) => p.packId === state.packId) ?? null;
  const installed = state.installedFolder === folder ? state.installed : null;
  const version = versionState(installed, plan, region, latest ?? null);
  const bar = actionBar({ entry, state, folder, signedIn, gameRunning, busyElsewhere: lockHeld && state.task.status !== "working" });
  // A signed-out player signs in first; the plans then load again for the
  // signed-in account and the install goes on with the chosen plan.
  const install = () => {
    if (!folder || region === null) return;
    void withSignIn(async () => {
      if (controller.store.getState().plans.regionId !== region || controller.store.getState().plans.status !== "ready") await controller.loadPlans(region);
      await controller.install(folder, region);
    });
  };

  return (
    <section className="loc-panel" data-entry={entry} data-plans={state.plans.status} data-task={state.task.status}>
      {header}
      {latest?.maintenance ? <Notice tone="info">{latest.maintenance.message ?? t("maintenance.localization.fallback")}</Notice> : null}
      <div className="loc-panel__plan">
        <span className="muted">{t("setup.plan")}</span>
        {state.plans.status === "idle" || state.plans.status === "loading" ? (
          <Skeleton className="loc-panel__placeholder" />
        ) : state.plans.status === "needsLogin" ? (
          <span>{t("plan.signInToSee")}</span>
        ) : state.plans.status === "error" ? (
          <span>
            {t("plan.error")}{" "}
            <Button size="sm" variant="ghost" onClick={() => region !== null && void controller.loadPlans(region)}>
              {t("common.retry")}
            </Button>
          </span>
        ) : plans.length === 0 ? (
          <span>{t("plan.empty")}</span>
        ) : (
          <>
            <strong>{plan?.label}</strong>
            {plans.length > 1 ? (
              <Button size="sm" variant="ghost" onClick={() => setChoosing((v) => !v)}>
                {choosing ? t("common.collapse") : t("common.change")}
              </Button>
            ) : null}
            {choosing ? (
              <RadioGroup
                aria-label={t("setup.plan") ?? ""}
                value={state.packId === null ? null : String(state.packId)}
                options={plans.map((p) => ({ value: String(p.packId), label: p.label, disabled: state.task.status === "working" }))}
                onValueChange={(v) => {
                  controller.selectPlan(Number(v));
                  setChoosing(false);
                }}
              />
            ) : null}
          </>
        )}
      </div>
      {state.task.status === "working" ? (
        <div className="loc-panel__status" role="status">
          <strong>{t("status.working.install")}</strong>
          {state.task.progress ? (
            <span className="muted">
              {state.task.progress.fromCache ? t("status.cacheHit") : t(`stage.${state.task.progress.stage}`)}
              {state.task.progress.percent !== null ? ` ${Math.round(state.task.progress.percent)}%` : ""}
            </span>
          ) : null}
          <Progress value={state.task.progress?.percent ?? null} />
          <span className="muted">{t("status.dontTouchGame")}</span>
        </div>
      ) : state.task.status === "success" || state.task.status === "error" ? (
        <Notice
          tone={state.task.status === "success" ? "success" : "destructive"}
          action={
            <button type="button" className="icon-button" aria-label={t("common.close") ?? ""} onClick={() => controller.dismiss()}>
              <X aria-hidden="true" />
            </button>
          }
        >
          {state.task.status === "success" ? t("status.success.install.title") : t("status.error.install.title")}
          {state.task.error ? <span className="notice__detail">{state.task.error}</span> : null}
        </Notice>
      ) : null}
      {confirmReinstall && installed ? (
        <Notice
          tone="info"
          action={
            <>
              <Button size="sm" variant="outline" onClick={() => setConfirmReinstall(false)}>
                {t("common.cancel")}
              </Button>
              <Button
                size="sm"
                disabled={!bar.canInstall}
                onClick={() => {
                  setConfirmReinstall(false);
                  install();
                }}
              >
                {t("confirm.reinstall.ok")}
              </Button>
            </>
          }
        >
          {t("confirm.reinstall", { version: installed.version })}
        </Notice>
      ) : null}
      <div className="loc-panel__actions">
        <Button disabled={!bar.canInstall} onClick={version === "current" && signedIn ? () => setConfirmReinstall(true) : install}>
          {bar.working ? <Spinner /> : null}
          {bar.working ? t("action.installing") : version === "update" ? t("action.update") : version === "current" ? t("action.reinstall") : t("action.install")}
        </Button>
        {bar.hint ? <span className={bar.hint === "action.ready" ? "loc-panel__hint is-ready" : "loc-panel__hint"}>{t(bar.hint, { game: gameName })}</span> : null}
      </div>
      <div className="loc-panel__version-head">
        <strong>{t("version.title")}</strong>
        {version !== "none" ? <span className="tag" data-version={version}>{t(`version.badge.${version}`)}</span> : null}
      </div>
      <dl className="loc-panel__version">
        <dt>{t("version.installed")}</dt>
        <dd>{installed && version !== "notInstalled" ? installed.version : t("version.none")}</dd>
        <dt>{t("version.latest")}</dt>
        <dd>{latest ? `${latest.version}${releaseDate(latest.releaseAt) ? ` · ${t("version.releasedAt", { date: releaseDate(latest.releaseAt) })}` : ""}` : region === null ? t("version.needRegion") : t("version.latestNone")}</dd>
      </dl>
      {version === "otherPlan" && installed ? <p className="muted">{t("version.otherPlanNote", { plan: plan?.label ?? "" })}</p> : null}
      {latest?.summary && !latest.maintenance ? <p className="loc-panel__notes">{latest.summary}</p> : null}
    </section>
  );
}
