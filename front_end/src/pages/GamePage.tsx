import { useEffect, useMemo, useState } from "react";
import { Check, FolderOpen, X } from "lucide-react";
import { useStore } from "zustand";
import { Button } from "../components/ui/Button";
import { Notice } from "../components/ui/Notice";
import { RadioGroup } from "../components/ui/Radio";
import { Spinner } from "../components/ui/Spinner";
import { GAME_NAMES, isGameKey, type GameKey } from "../app/games";
import { goLibrary } from "../app/navigator";
import { gameTaskLock } from "../app/services";
import { createLaunchController, launchButton, launchView, readRuntimeRecord, watchRunning, type RuntimeRecord } from "../game/launch";
import { t } from "../i18n/t";
import { invoke } from "../ipc/core";
import { usePbzHub } from "../hub";
import { subscribe } from "../ipc/event";
import { openGameFolder } from "../ipc/shell";
import { folderKey, platformName } from "../library/candidates";
import { factsFolderKey } from "../library/facts";
import { loadCover, myGames, rescan, useLibrary } from "../library/libraryStore";
import { BUILT_IN_REGIONS } from "../library/regions";
import { buildTargetView, resolveRegion, workingFolder, type CheckedCandidate, type TargetOption } from "../library/targets";
import "./pages.css";

const CHOSEN_KEY = "ridod.chosenFolders";

function chosenFolder(game: string, regionId: number): string | null {
  try {
    const map = JSON.parse(window.localStorage.getItem(CHOSEN_KEY) ?? "{}") as Record<string, unknown>;
    const value = map[`${game}:${regionId}`];
    return typeof value === "string" ? value : null;
  } catch {
    return null;
  }
}

function chooseFolder(game: string, regionId: number, path: string): void {
  let map: Record<string, unknown> = {};
  try {
    map = JSON.parse(window.localStorage.getItem(CHOSEN_KEY) ?? "{}") as Record<string, unknown>;
  } catch {
    map = {};
  }
  map[`${game}:${regionId}`] = path;
  window.localStorage.setItem(CHOSEN_KEY, JSON.stringify(map));
}

const timers = {
  setTimer: (fn: () => void, ms: number): unknown => window.setTimeout(fn, ms),
  clearTimer: (h: unknown) => window.clearTimeout(h as number),
};

function OptionList({ options, chosen, onPick }: { options: TargetOption[]; chosen: string | null; onPick: (o: TargetOption) => void }) {
  return (
    <RadioGroup
      className="target-options"
      value={chosen === null ? null : folderKey(chosen)}
      options={options.map((o) => ({ value: o.id, label: `${o.label}${o.regionVerified ? "" : ` · ${t("target.unverified")}`}` }))}
      onValueChange={(id) => {
        const option = options.find((o) => o.id === id);
        if (option) onPick(option);
      }}
    />
  );
}

/** One game in one region: hero with launch, install target, runtime status. */
export default function GamePage({ game, regionId }: { game: string; regionId: number }) {
  const key = isGameKey(game) ? game : null;
  const regions = key ? BUILT_IN_REGIONS[key] : [];
  const region = regions.find((r) => r.id === regionId);
  useEffect(() => {
    if (!key || !region) goLibrary();
  }, [key, region]);
  if (!key || !region) return null;
  return <GamePageBody game={key} regionId={region.id} regionName={region.name} />;
}

function GamePageBody({ game, regionId, regionName }: { game: GameKey; regionId: number; regionName: string }) {
  const regions = BUILT_IN_REGIONS[game];
  const finding = useLibrary((s) => s.findings[game]);
  const leads = useLibrary((s) => s.leads[game]) ?? [];
  const cover = useLibrary((s) => s.covers[game]);
  const finderError = useLibrary((s) => s.finderError);
  const [chosen, setChosen] = useState<string | null>(() => chosenFolder(game, regionId));
  const [running, setRunning] = useState(false);
  const [runtime, setRuntime] = useState<RuntimeRecord | "unavailable" | null>(null);
  const controller = useMemo(
    () => createLaunchController({ invoke: (c, a) => invoke(c, a), setTimer: timers.setTimer, markUsed: () => myGames.use(game, regionId) }),
    [game, regionId],
  );
  const launchState = useStore(controller.store);
  useEffect(() => {
    loadCover(game);
    if (!finding) void rescan();
  }, [game, finding]);

  const candidates: CheckedCandidate[] = useMemo(
    () => (finding?.state === "done" ? finding.candidates.map((c) => ({ ...c, check: { valid: true }, region: resolveRegion(c, regions) })) : []),
    [finding, regions],
  );
  const { view, status } = buildTargetView(
    { regionId, regionName, busyTask: false, detecting: !finding || finding.state === "loading", path: workingFolder(chosen, candidates, regionId), candidates },
    { regionId, regionName },
    regions,
    leads,
    running,
  );
  const folder = view.kind === "one" && status?.tier === "confident" ? view.option.path : null;
  const folderCandidate = folder ? candidates.find((c) => folderKey(c.path) === folderKey(folder)) : undefined;
  const lead = leads.find((l) => l.canLaunch) ?? null;
  const { view: launch, target } = launchView({
    folder: folderCandidate ? { path: folderCandidate.path, platform: platformName(folderCandidate), canLaunch: folderCandidate.launch !== null } : null,
    lead: lead ? { id: lead.id, platform: null } : null,
    blockedByTask: gameTaskLock.held(),
    gameRunning: running,
    status: launchState.status,
  });
  const button = launchButton(launch);

  useEffect(() => {
    if (!folder) return;
    return watchRunning({ invoke: (c, a) => invoke(c, a), ...timers }, game, folder, setRunning);
  }, [game, folder]);

  useEffect(() => {
    if (!folder) return;
    let alive = true;
    void invoke("runtime_check", { game, root: folder }).catch(() => {});
    invoke<unknown>("runtime_status", { game, root: folder }).then(
      (raw) => alive && setRuntime(readRuntimeRecord(raw)),
      () => alive && setRuntime("unavailable"),
    );
    const stop = subscribe<{ game?: unknown; root?: unknown }>("game-runtime-state", (payload) => {
      if (payload?.game !== game || typeof payload.root !== "string" || factsFolderKey(payload.root) !== factsFolderKey(folder)) return;
      const record = readRuntimeRecord(payload);
      if (record) setRuntime(record);
    });
    return () => {
      alive = false;
      stop();
    };
  }, [game, folder]);

  const pick = (option: TargetOption) => {
    chooseFolder(game, regionId, option.path);
    setChosen(option.path);
  };
  const name = GAME_NAMES[game];
  const hubName = usePbzHub((h) => h.data?.nameEn ?? null);
  const hubBanner = usePbzHub((h) => h.images.banner);
  const heroArt = game === "pbz" && hubBanner ? hubBanner : cover;

  return (
    <section className="page game-page" data-page="game" data-game={game} data-region={regionId}>
      <header className="game-hero">
        {heroArt ? <img className="game-hero__art" src={heroArt} alt="" /> : null}
        <div className="game-hero__text">
          <h1>{name}</h1>
          {game === "pbz" && hubName ? <p className="game-hero__subtitle">{hubName}</p> : null}
          <p>{regionName}</p>
        </div>
        <div className="game-hero__launch" data-launch={button.kind}>
          {button.kind === "running" ? <Button disabled>{t("launch.running")}</Button> : null}
          {button.kind === "launching" ? (
            <Button disabled>
              <Spinner />
              {t("launch.launching")}
            </Button>
          ) : null}
          {button.kind === "launch" ? (
            <Button
              disabled={button.disabled}
              title={button.tooltip === "busy" ? (t("launch.busy") ?? undefined) : button.tooltip === "via" ? (t("launch.via", { platform: launch.via }) ?? undefined) : undefined}
              onClick={() => target && void controller.launch(game, target)}
            >
              {t("launch.action")}
            </Button>
          ) : null}
        </div>
      </header>
      {launchState.status === "failed" ? (
        <Notice
          tone="warning"
          action={
            <>
              {folder ? (
                <Button size="sm" variant="outline" onClick={() => void openGameFolder(game, folder).catch(() => {})}>
                  <FolderOpen aria-hidden="true" />
                  {t("launch.openFolder")}
                </Button>
              ) : null}
              <button type="button" className="icon-button" aria-label={t("common.close") ?? ""} onClick={() => controller.dismissFailure()}>
                <X aria-hidden="true" />
              </button>
            </>
          }
        >
          {launch.via ? t("launch.failed", { platform: launch.via }) : t("launch.failed.noPlatform")}
          {launchState.error ? <span className="notice__detail">{launchState.error}</span> : null}
        </Notice>
      ) : null}
      <section className="target-card" aria-label={t("target.label") ?? ""} data-target={view.kind} data-tier={status?.tier ?? ""}>
        <h2>{t("target.label")}</h2>
        {finderError ? <Notice tone="warning">{finderError}</Notice> : null}
        {view.kind === "searching" || view.kind === "waitBusy" ? (
          <p>
            <Spinner /> {view.kind === "waitBusy" ? t("target.waitBusy", { game: name, region: view.busyRegionName }) : t("target.searching")}
          </p>
        ) : null}
        {view.kind === "one" || view.kind === "invalid" ? (
          <p className="target-card__chosen">
            {view.kind === "one" ? <Check aria-hidden="true" /> : <X aria-hidden="true" />} {view.option.label}
            <span className="target-card__path">{view.option.path}</span>
          </p>
        ) : null}
        {view.kind === "many" ? (
          <>
            <p>{t("target.many", { n: view.options.length, region: regionName })}</p>
            <OptionList options={view.options} chosen={chosen} onPick={pick} />
          </>
        ) : null}
        {view.kind === "none" ? (
          <>
            <p>{t("target.none.title", { game: name, region: regionName })}</p>
            {view.unverified.length > 0 ? <OptionList options={view.unverified} chosen={chosen} onPick={pick} /> : null}
          </>
        ) : null}
        {view.kind === "lead" ? (
          <>
            <p>{t("target.lead.title", { game: name, region: regionName })}</p>
            <ul>
              {view.leads.map((l) => (
                <li key={l.id}>
                  {l.label} · {t(`target.lead.reason.${l.reason}`)}
                </li>
              ))}
            </ul>
          </>
        ) : null}
        {status?.tier === "unverified" && view.kind === "one" ? (
          <div className="target-card__status">
            {t("target.status.unverified", { target: view.option.label, region: regionName })}
            <Button size="sm" disabled={!status.canConfirm} onClick={() => pick(view.option)}>
              {t("target.status.confirm", { region: regionName })}
            </Button>
          </div>
        ) : null}
        {status?.tier === "problem" && status.problem.kind === "gameRunning" ? <Notice tone="info">{t("blocker.gameRunning")}</Notice> : null}
        <Button size="sm" variant="ghost" onClick={() => void rescan()}>
          {t("path.rescan")}
        </Button>
      </section>
      {folder ? (
        <section className="runtime-status" data-runtime={runtime === null ? "" : runtime === "unavailable" ? "unavailable" : runtime.state}>
          {runtime === "unavailable" ? <p className="muted">{t("runtime.status.unavailable")}</p> : null}
        </section>
      ) : null}
    </section>
  );
}
