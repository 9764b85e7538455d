import { useEffect, useRef, useState } from "react";
import { Languages } from "lucide-react";
import { useStore } from "zustand";
import { Button } from "../components/ui/Button";
import { Notice } from "../components/ui/Notice";
import { RadioGroup } from "../components/ui/Radio";
import { Skeleton, Spinner } from "../components/ui/Spinner";
import { gameTaskLock } from "../app/services";
import { useSignIn, withSignIn } from "../auth";
import { t } from "../i18n/t";
import { catalogRegionId, entryStatus, restoreModeOf, taskRunning, versionState, type LocalizationController } from "../game/localization";
import { actionBar } from "../game/localizationActionBar";
import { mismatchNotice, offerQuestion } from "../game/localizationConfirm";
import { folderKey } from "../game/localizationTarget";
import { LocalizationTaskCard } from "./LocalizationTaskCard";
import { LocalizationTutorialDrawer, useLocalizationTutorial } from "./LocalizationTutorial";
import { InOptionsColumn } from "./OptionsColumn";
import { legacyOf, PoeActions, PoeCommunityAlternative, PoeLanguageChooser, PoeSetupGuide, PoeVersionCardView } from "./PoeLocalizationParts";
import { describePoePack, installedLanguage, planAllowed, poeCanRestore, poeVersionFacts, recoveryOffered, statusShowsNone, type PoeClassedError, type PoeGame } from "../game/poeLocalization";
import { poePlanLanguage } from "../game/poeAdapters";
import "./pages.css";

const two = (n: number) => String(n).padStart(2, "0");
/** The latest version's release notes: three lines until expanded; open at first when there is something to install. */
function ReleaseNotes({ summary, startExpanded }: { summary: string; startExpanded: boolean }) {
  const [expanded, setExpanded] = useState(startExpanded);
  return (
    <section className="loc-panel__notes-section" data-expanded={expanded}>
      <div className="loc-panel__notes-head">
        <strong>{t("version.notes")}</strong>
        <Button size="sm" variant="ghost" aria-expanded={expanded} onClick={() => setExpanded((v) => !v)}>
          {t(expanded ? "version.collapse" : "version.expand")}
        </Button>
      </div>
      <p className={expanded ? "loc-panel__notes loc-panel__notes--expanded" : "loc-panel__notes loc-panel__notes--collapsed"}>{summary}</p>
    </section>
  );
}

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

/** What a game page hands its localization card (and the panels that wrap it). */
export interface LocalizationPanelProps {
  controller: LocalizationController;
  gameName: string;
  regionId: number;
  client: string | undefined;
  folder: string | null;
  gameRunning: boolean;
  /** Opens the page's folder chooser (offered when a task failed on the folder). */
  onBrowse?: () => void;
  /** After an install or restore went through (the game goes to the recent games). */
  onUsed?: () => void;
}

/**
 * The localization card of a game page: what the catalogue offers for this
 * region, the plan, the published version and the install with its status.
 */
export function LocalizationPanel({ controller, gameName, regionId, client, folder, gameRunning, onBrowse, onUsed }: LocalizationPanelProps) {
  const state = useStore(controller.store);
  const signedIn = useSignIn((s) => s.sessionStatus === "authenticated");
  const lockHeld = useLockHeld();
  const region = catalogRegionId(state.catalog.data, regionId, client);
  const entry = entryStatus(controller.adapter, state, regionId, region ?? regionId);
  const [choosing, setChoosing] = useState(false);
  const [confirming, setConfirming] = useState<"reinstall" | "restore" | "explain" | null>(null);
  const running = taskRunning(state.task);
  const tutorial = useLocalizationTutorial(controller);
  const [tutorialOpen, setTutorialOpen] = useState(false);

  useEffect(() => {
    if (state.catalog.status === "idle") void controller.init();
  }, [controller, state.catalog.status]);
  // The page's folder is checked by the game's own check; the page's region
  // is its reading of the folder until a record or the player says otherwise.
  useEffect(() => {
    void controller.setTarget(folder, region);
  }, [controller, folder, region]);
  // The page's region becomes the flow's; during a task it waits for the end.
  useEffect(() => {
    if (state.catalog.status === "ready" && region !== null && (state.regionId !== region || state.plans.status === "idle")) void controller.selectRegion(region);
  }, [controller, state.catalog.status, region, state.regionId, state.plans.status]);
  // Files the game's own repair or update put back show when the player returns.
  useEffect(() => {
    if (!controller.adapter.detectsDrift) return;
    const onFocus = () => void controller.recheck();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [controller]);
  const usedRef = useRef(onUsed);
  usedRef.current = onUsed;
  useEffect(
    () =>
      controller.store.subscribe((now, before) => {
        if (taskRunning(before.task) && now.task.status === "success") usedRef.current?.();
      }),
    [controller],
  );
  const offerOpen = state.installConfirmation !== null;
  useEffect(() => {
    if (!confirming && !offerOpen) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      setConfirming(null);
      controller.cancelInstallConfirmation();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [confirming, offerOpen, controller]);

  const headerWith = (sub: string | null) => (
    <header className="loc-panel__head">
      <Languages aria-hidden="true" />
      <h3>汉化</h3>
      {entry === "pending" ? <span className="tag">{t("tool.pending")}</span> : entry === "noPlans" ? <span className="tag">{t("tool.noPlans")}</span> : sub ? <span className="muted loc-panel__sub">{sub}</span> : null}
      {tutorial ? (
        <Button size="sm" variant="ghost" className="loc-panel__tutorial" onClick={() => setTutorialOpen(true)}>
          {t("panel.tutorial")}
        </Button>
      ) : null}
      {tutorialOpen ? <LocalizationTutorialDrawer gameName={gameName} html={tutorial} onClose={() => setTutorialOpen(false)} /> : null}
    </header>
  );
  const header = headerWith(null);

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
  const maintenance = latest?.maintenance ?? null;
  const regionName = (id: number | null) => (id === null ? "" : (state.catalog.data?.regions.find((r) => r.id === id)?.name ?? `#${id}`));
  // A task of this game runs for another of its regions: only that is shown.
  const busyRegion = running && state.regionId !== null && region !== null && state.regionId !== region ? regionName(state.regionId) : null;
  const maintenanceNotice = maintenance ? <Notice tone="info">{maintenance.message ?? t("maintenance.localization.fallback")}</Notice> : null;
  if (busyRegion !== null) {
    return (
      <section className="loc-panel" data-entry={entry} data-task="busyRegion">
        {header}
        {maintenanceNotice}
        <div className="loc-panel__actions">
          <Button disabled>{t("action.install")}</Button>
          <span className="loc-panel__hint">{t("blocker.busyElsewhere.region", { game: gameName, region: busyRegion })}</span>
        </div>
      </section>
    );
  }

  const plans = state.plans.list;
  const plan = plans.find((p) => p.packId === state.packId) ?? null;
  const installed = state.target.status === "valid" ? state.installed : null;
  const version = versionState(installed, plan, region, latest ?? null, state.drift, running);
  const poeGame: PoeGame | null = controller.adapter.key === "poe1" || controller.adapter.key === "poe2" ? controller.adapter.key : null;
  const plainBar = actionBar({ entry, state, folder, signedIn, gameRunning, busyElsewhere: lockHeld && !running, maintenance: maintenance !== null });
  // Path of Exile's folders say for themselves whether they can be restored;
  // a folder whose last write failed its check is restored before anything else.
  const poeRestorable = poeGame !== null && state.target.status === "valid" && !statusShowsNone(state.poeStatus) && poeCanRestore(state.poeStatus, state.installed !== null, state.hasBackup);
  const taskEnded = state.task.status === "success" || state.task.status === "error";
  const poeLegacy = poeGame !== null && legacyOf(poeGame, controller, state);
  const selectedLanguage = plan ? poePlanLanguage(plan) : null;
  // Off the legacy client the folder's status must be read and must allow the plan.
  const poeBlocker = (): { hint: string | null } | null => {
    if (poeGame === null) return null;
    if (state.poeRecoveryRequired) return { hint: taskEnded || maintenance ? null : "poe.error.writeVerification" };
    if (poeLegacy || !plainBar.canInstall || plan === null) return null;
    if (state.poeStatusState !== "ready") return { hint: state.poeStatusState === "error" ? "plan.error" : null };
    const facts = selectedLanguage ? { language: selectedLanguage, method: describePoePack(poeGame, plan.pack.downloadURL).method } : null;
    if (facts === null || !planAllowed(poeGame, false, state.poeStatus, facts)) return { hint: taskEnded ? null : "blocker.noPack" };
    return null;
  };
  const poeBlock = poeBlocker();
  const bar =
    poeGame === null
      ? plainBar
      : {
          ...plainBar,
          canRestore: !running && !gameRunning && !(lockHeld && !running) && poeRestorable,
          ...(poeBlock ? { canInstall: false, hint: poeBlock.hint } : {}),
        };
  // Off the legacy client the folder's status, not the install record, tells the versions.
  const poeFacts =
    poeGame !== null && !poeLegacy
      ? poeVersionFacts(poeGame, state.poeStatus, selectedLanguage, latest?.version ?? null, { hasRecord: installed !== null, drift: state.drift, running })
      : null;
  const poeInstalledSelected = poeFacts !== null && state.poeStatus?.mechanism === "bundles2" && selectedLanguage !== null && installedLanguage(state.poeStatus) === selectedLanguage;
  const labelKind: "update" | "repair" | "reinstall" | "install" = poeFacts
    ? poeFacts.hasUpdate
      ? "update"
      : poeFacts.needsReinstall
        ? "repair"
        : poeInstalledSelected
          ? "reinstall"
          : "install"
    : version === "update"
      ? "update"
      : version === "needsReinstall"
        ? "repair"
        : version === "current"
          ? "reinstall"
          : "install";
  const error = state.task.status === "error" ? (state.task.classed as PoeClassedError | null | undefined) : null;
  const recovery = poeGame !== null && state.task.kind === "install" && recoveryOffered(poeGame, error, poeRestorable);
  // A signed-out player signs in first; the plans then load again for the
  // signed-in account and the flow goes on with the waiting install itself.
  const install = () => {
    if (!folder || region === null) return;
    if (controller.beginInstall(folder, region) !== "signIn") return;
    void withSignIn(() => undefined).then((signedInNow) => {
      if (!signedInNow) controller.cancelPendingInstall();
    });
  };
  const sub = poeFacts
    ? null
    : version === "notInstalled"
      ? t("panel.sub.notInstalled")
      : !installed
        ? null
        : version === "current"
          ? t("panel.sub.current", { version: installed.version })
          : version === "update"
            ? t("panel.sub.update", { installed: installed.version, latest: latest?.version ?? "" })
            : version === "otherPlan"
              ? t("panel.sub.otherPlan", { installed: installed.version })
              : version === "needsReinstall"
                ? t("panel.sub.needsReinstall", { version: installed.version })
                : null;
  const mainLabel = running
    ? state.task.kind === "restore"
      ? t("action.restoring")
      : t("action.installing")
    : labelKind === "update"
      ? t("action.update")
      : labelKind === "reinstall" || labelKind === "repair"
        ? t("action.reinstall")
        : t("action.install");
  // The reinstall is asked about first; on Path of Exile only on the legacy client.
  const asksReinstall = labelKind === "reinstall" && signedIn && (poeGame === null || poeLegacy) && installed !== null;
  const regionQuestion = bar.hint === "blocker.confirmTarget" || bar.hint === "blocker.targetMismatch";
  const mismatchTarget = state.versionMismatchTarget;
  const mismatch =
    state.versionMismatch && mismatchTarget && state.target.path !== null && mismatchTarget.folderKey === folderKey(state.target.path) && mismatchTarget.regionId === region && mismatchTarget.packId === state.packId
      ? mismatchNotice(state.versionMismatch)
      : null;
  const offer = state.installConfirmation;

  // The plan chooser moves into the page's options column once a region is chosen.
  const planChooser = poeGame ? (
    <PoeLanguageChooser game={poeGame} controller={controller} state={state} disabled={running || maintenance !== null} />
  ) : (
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
          {state.planSource === "record" || state.planSource === "locale" ? (
            <small className="muted loc-panel__plan-source">{t(`plan.source.${state.planSource}`)}</small>
          ) : null}
          {plans.length > 1 ? (
            <Button size="sm" variant="ghost" onClick={() => setChoosing((v) => !v)}>
              {choosing ? t("common.collapse") : t("common.change")}
            </Button>
          ) : null}
          {choosing ? (
            <RadioGroup
              aria-label={t("setup.plan") ?? ""}
              value={state.packId === null ? null : String(state.packId)}
              options={plans.map((p) => ({ value: String(p.packId), label: p.label, disabled: running || maintenance !== null }))}
              onValueChange={(v) => {
                controller.selectPlan(Number(v));
                setChoosing(false);
              }}
            />
          ) : null}
        </>
      )}
    </div>
  );

  return (
    <section className="loc-panel" data-entry={entry} data-plans={state.plans.status} data-task={state.task.status} data-target={state.target.status}>
      {headerWith(sub)}
      {maintenanceNotice}
      {region !== null ? <InOptionsColumn>{planChooser}</InOptionsColumn> : planChooser}
      {mismatch && t(mismatch.key) ? <Notice tone={mismatch.tone}>{t(mismatch.key, { count: mismatch.count })}</Notice> : null}
      {controller.adapter.key === "aion2" ? <p className="muted loc-panel__trust">{t("notice.aion2Trust")}</p> : null}
      <LocalizationTaskCard
        task={state.task}
        game={controller.adapter.key}
        gameName={gameName}
        version={installed?.version ?? null}
        maintenance={maintenance !== null}
        onDismiss={() => controller.dismiss()}
        onRetry={() => void controller.retry()}
        onBrowse={onBrowse}
        onRecover={recovery ? () => setConfirming("restore") : undefined}
        onCancel={poeGame ? () => void controller.cancelDownload() : undefined}
        poeLanguage={selectedLanguage}
        slotSkipped={state.versionMismatch?.phase === "installed" && state.versionMismatch.languageSlotSkipped ? state.versionMismatch : null}
      />
      {confirming === "reinstall" && installed ? (
        <Notice
          tone="info"
          action={
            <>
              <Button size="sm" variant="outline" onClick={() => setConfirming(null)}>
                {t("common.cancel")}
              </Button>
              <Button
                size="sm"
                disabled={!bar.canInstall}
                onClick={() => {
                  setConfirming(null);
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
      {offer ? (
        <Notice
          tone="warning"
          action={
            <>
              <Button size="sm" variant="outline" onClick={() => controller.cancelInstallConfirmation()}>
                {t("common.cancel")}
              </Button>
              <Button size="sm" disabled={!bar.canInstall || running} onClick={() => void controller.confirmInstall(offer.id)}>
                {t("confirm.versionMismatch.ok")}
              </Button>
            </>
          }
        >
          {t(offerQuestion(offer), { count: offer.mismatchCount })}
        </Notice>
      ) : null}
      {confirming === "restore" ? (
        <Notice
          tone="warning"
          action={
            <>
              <Button size="sm" variant="outline" onClick={() => setConfirming(null)}>
                {t("common.cancel")}
              </Button>
              <Button
                size="sm"
                disabled={!bar.canRestore}
                onClick={() => {
                  setConfirming(null);
                  void controller.restore();
                }}
              >
                {t("confirm.restore.ok")}
              </Button>
            </>
          }
        >
          {t(poeGame ? "poe.confirm.restore" : "confirm.restore")}
        </Notice>
      ) : null}
      {confirming === "explain" ? (
        <Notice
          tone="info"
          action={
            <Button size="sm" variant="outline" onClick={() => setConfirming(null)}>
              {t("common.ok")}
            </Button>
          }
        >
          {t("restore.explain")}
        </Notice>
      ) : null}
      <div className="loc-panel__actions">
        <Button disabled={!bar.canInstall} onClick={asksReinstall ? () => setConfirming("reinstall") : install}>
          {running ? <Spinner /> : null}
          {mainLabel}
        </Button>
        {recovery || (poeGame !== null && installed === null && !poeRestorable) ? null : (
          <Button variant="outline" disabled={!bar.canRestore} title={bar.canRestore || running ? undefined : (t("blocker.restore") ?? undefined)} onClick={() => setConfirming(restoreModeOf(controller.adapter, state) === "explain" ? "explain" : "restore")}>
            {t(poeGame ? "poe.action.restore" : "action.restore")}
          </Button>
        )}
        {poeGame ? <PoeActions game={poeGame} controller={controller} state={state} gameRunning={gameRunning} busyElsewhere={lockHeld && !running} maintenance={maintenance !== null} /> : null}
        {bar.hint && !maintenance ? (
          <span className={bar.hint === "action.ready" ? "loc-panel__hint is-ready" : "loc-panel__hint"} data-hint={bar.hint}>{t(bar.hint, { game: gameName })}</span>
        ) : null}
        {regionQuestion && state.regionId !== null ? (
          <Button size="sm" variant="outline" onClick={() => controller.confirmRegion()}>
            {t("target.status.confirm", { region: regionName(state.regionId) })}
          </Button>
        ) : null}
      </div>
      {poeFacts ? <PoeVersionCardView state={state} facts={poeFacts} latest={latest ?? null} releasedAt={releaseDate} /> : null}
      {poeFacts ? null : (
        <>
          <div className="loc-panel__version-head">
            <strong>{t("version.title")}</strong>
            {version !== "none" ? <span className="tag" data-version={version}>{t(`version.badge.${version}`)}</span> : null}
          </div>
          <dl className="loc-panel__version">
            <dt>{t("version.installed")}</dt>
            <dd>
              {installed && version !== "notInstalled"
                ? `${installed.version}${releaseDate(installed.installedAt) ? ` · ${t("version.installedAt", { date: releaseDate(installed.installedAt) })}` : ""}`
                : t("version.none")}
            </dd>
            <dt>{t("version.latest")}</dt>
            <dd>{latest ? `${latest.version}${releaseDate(latest.releaseAt) ? ` · ${t("version.releasedAt", { date: releaseDate(latest.releaseAt) })}` : ""}` : region === null ? t("version.needRegion") : t("version.latestNone")}</dd>
          </dl>
          {version === "otherPlan" && installed ? <p className="muted">{t("version.otherPlanNote", { plan: plan?.label ?? "" })}</p> : null}
          {version === "needsReinstall" ? <p className="muted">{t("version.needsReinstallNote")}</p> : null}
          {latest?.summary && !latest.maintenance && !poeGame ? (
            <ReleaseNotes key={latest.version} summary={latest.summary} startExpanded={version === "update" || version === "notInstalled"} />
          ) : null}
        </>
      )}
      {poeGame === "poe1" ? <PoeSetupGuide controller={controller} state={state} storage={typeof localStorage === "undefined" ? null : localStorage} /> : null}
      {poeGame === "poe1" ? <PoeCommunityAlternative /> : null}
    </section>
  );
}
