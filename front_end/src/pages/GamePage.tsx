import { Art } from "../components/ui/Art";
import { useEffect, useMemo, useRef, useState } from "react";
import { FolderOpen, Pin, PinOff, X } from "lucide-react";
import { useStore } from "zustand";
import { Button } from "../components/ui/Button";
import { Notice } from "../components/ui/Notice";
import { Spinner } from "../components/ui/Spinner";
import { GAME_NAMES, isGameKey, type GameKey } from "../app/games";
import { goLibrary, openGame } from "../app/navigator";
import { gameTaskLock } from "../app/services";
import { createLaunchController, launchButton, launchView, watchRunning, type RuntimeRecord } from "../game/launch";
import { t } from "../i18n/t";
import { invoke } from "../ipc/core";
import { usePbzHub } from "../hub";
import { subscribe } from "../ipc/event";
import { openGameFolder } from "../ipc/shell";
import { folderKey, platformName, type Candidate } from "../library/candidates";
import { factsFolderKey } from "../library/facts";
import { heroSources, loadCover, loadHero, myGames, rescan, useLibrary } from "../library/libraryStore";
import { BUILT_IN_REGIONS } from "../library/regions";
import { buildTargetView, resolveRegion, targetDiagnostics, workingFolder, type CheckedCandidate, type TargetOption } from "../library/targets";
import { checkPickedFolder, type FolderCheck } from "../game/folderCheck";
import { invalidOptionText, leadText, TargetCard } from "./TargetCard";
import { FolderSearchBar } from "./FolderSearchBar";
import { GroupPill, MobileAppPill } from "./GameEntries";
import { factsLine, useLocalFacts } from "../library/localFactsStore";
import { useFeatureFlags } from "../app/featureFlags";
import { automation, localizationOf, runtimeRecords, toolStore } from "../game/services";
import { useToolAutomationPage } from "../game/toolAutomationPage";
import { LAUNCH_CONFIGS, LAUNCH_REFRESH_MS } from "../game/toolLaunch";
import { TOOLS_ONLY_GAMES, toolContext, toolRegionKey } from "../game/tools";
import { PoeLinkCard } from "./AccountLinkPage";
import { LocalizationPanel } from "./LocalizationPanel";
import { ToolLaunchCard } from "./ToolLaunchCard";
import { VoicePanel } from "./VoicePanel";
import { voicePack } from "../game/voicePackService";
import { voicePackWorks } from "../game/voicePack";
import { ToolsSection } from "./ToolsSection";
import { ModsArea } from "./ModsArea";
import { takeLegacyFolderPick } from "../blocks/legacyPick";
import { builtInRegionOf } from "../game/localization";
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

const REGIONS_KEY = "ridod.folderRegions";

/** The region the player bound a folder to, by game and folder key. */
function boundRegion(game: string, path: string): number | null {
  try {
    const map = JSON.parse(window.localStorage.getItem(REGIONS_KEY) ?? "{}") as Record<string, unknown>;
    const value = map[`${game}:${folderKey(path)}`];
    return typeof value === "number" ? value : null;
  } catch {
    return null;
  }
}

function bindRegion(game: string, path: string, regionId: number): void {
  let map: Record<string, unknown> = {};
  try {
    map = JSON.parse(window.localStorage.getItem(REGIONS_KEY) ?? "{}") as Record<string, unknown>;
  } catch {
    map = {};
  }
  map[`${game}:${folderKey(path)}`] = regionId;
  window.localStorage.setItem(REGIONS_KEY, JSON.stringify(map));
}

/**
 * One game in one region: hero with launch, install target, runtime status.
 * The "mods" view is VevidovORO's community mods area alone, as a block page
 * shows it over itself.
 */
export default function GamePage({ game, regionId, view = "page" }: { game: string; regionId: number; view?: "page" | "mods" }) {
  const key = isGameKey(game) ? game : null;
  const regions = key ? BUILT_IN_REGIONS[key] : [];
  // A region of the game's loaded catalogue opens the built-in region of the same client.
  const region = builtInRegionOf(regions, key ? (localizationOf(key)?.store.getState().catalog.data ?? null) : null, regionId);
  useEffect(() => {
    if (!key || !region) goLibrary();
  }, [key, region]);
  if (!key || !region) return null;
  return <GamePageBody game={key} regionId={region.id} regionName={region.name} only={view} />;
}

function GamePageBody({ game, regionId, regionName, only }: { game: GameKey; regionId: number; regionName: string; only: "page" | "mods" }) {
  const regions = BUILT_IN_REGIONS[game];
  const finding = useLibrary((s) => s.findings[game]);
  const leads = useLibrary((s) => s.leads[game]) ?? [];
  const cover = useLibrary((s) => s.covers[game]);
  const localHero = useLibrary((s) => s.heroes[game]);
  const entries = useLibrary((s) => s.entries);
  const finderError = useLibrary((s) => s.finderError);
  const [chosen, setChosen] = useState<string | null>(() => chosenFolder(game, regionId));
  const [picked, setPicked] = useState<{ path: string; check: FolderCheck } | null>(null);
  const [pickError, setPickError] = useState<string | null>(null);
  const [bindings, setBindings] = useState(0);
  const [running, setRunning] = useState(false);
  const [runtime, setRuntime] = useState<RuntimeRecord | null>(null);
  const controller = useMemo(
    () =>
      createLaunchController({
        invoke: (c, a) => invoke(c, a),
        setTimer: timers.setTimer,
        markUsed: () => myGames.use(game, regionId),
        beginLaunch: (key) => automation.beginLaunch(key),
        beforeLaunch: () => toolStore.refreshIfOlder(LAUNCH_REFRESH_MS),
      }),
    [game, regionId],
  );
  const launchState = useStore(controller.store);
  // The Aion 2 voice pack's job blocks a launch like a localization task does.
  const voiceWorks = useStore(voicePack.store, voicePackWorks) && game === "aion2";
  useEffect(() => {
    loadCover(game);
    if (only === "page") loadHero(game);
    if (!finding) void rescan();
  }, [game, finding, only]);

  const candidates: CheckedCandidate[] = useMemo(() => {
    const found: Candidate[] = finding?.state === "done" ? [...finding.candidates] : [];
    const checks = new Map<string, FolderCheck>();
    if (picked && !found.some((c) => folderKey(c.path) === folderKey(picked.path))) {
      found.unshift({ path: picked.path, label: "", source: "manual", evidence: [], regionHint: null, platformName: null, launch: null, exe: null, note: null });
      checks.set(folderKey(picked.path), picked.check);
    }
    return found.map((c) => {
      const check = checks.get(folderKey(c.path));
      return {
        ...c,
        check: check === undefined || check.valid ? { valid: true } : { valid: false, reason: check.reason },
        region: boundRegion(game, c.path) ?? resolveRegion(c, regions, game),
      };
    });
  }, [finding, regions, picked, game, bindings]); // eslint-disable-line react-hooks/exhaustive-deps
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
    blockedByTask: gameTaskLock.held() || voiceWorks,
    gameRunning: running,
    status: launchState.status,
  });
  const button = launchButton(launch);
  const facts = useLocalFacts(game, folder);
  const pinned = useStore(myGames.store, (s) => s.entries.some((e) => e.game === game && e.regionId === regionId && e.pinned));

  useEffect(() => {
    if (!folder) return;
    const stopped = game === "aion2" ? () => voicePack.clearRunningError(folder) : undefined;
    return watchRunning({ invoke: (c, a) => invoke(c, a), ...timers }, game, folder, setRunning, stopped);
  }, [game, folder]);

  // Leaving the page, or another folder, drops the voice pack's completion box.
  useEffect(() => {
    if (game !== "aion2" || !folder) return;
    return () => voicePack.dismissCompletion(folder);
  }, [game, folder]);

  useEffect(() => {
    if (!folder) return;
    let alive = true;
    // Another folder's record says nothing about this one.
    setRuntime(null);
    void invoke("runtime_check", { game, root: folder }).catch(() => {});
    // The page shows the program's store of runtime records, which the
    // runtime notice reads too. The folder's events go into that store
    // before they are shown, so the store can tell a status read that
    // answers after one of them, and keeps the event's newer word, even
    // while the window's own feed of the store has not started yet.
    const stopRecords = runtimeRecords.subscribe(() => {
      const record = runtimeRecords.recordOf(game, folder);
      if (alive && record) setRuntime(record);
    });
    const stop = subscribe<{ game?: unknown; root?: unknown }>("game-runtime-state", (payload) => {
      if (payload?.game !== game || typeof payload.root !== "string" || factsFolderKey(payload.root) !== factsFolderKey(folder)) return;
      runtimeRecords.event(payload);
    });
    runtimeRecords.read(game, folder).then(
      (record) => alive && setRuntime(record),
      // A game without a managed runtime answers with an error too; the
      // runtime's state is shown by the cards that use it, so a read that
      // fails leaves the page as it was instead of alarming the player.
      () => {},
    );
    return () => {
      alive = false;
      stopRecords();
      stop();
    };
  }, [game, folder]);

  const pick = (option: TargetOption) => {
    chooseFolder(game, regionId, option.path);
    setChosen(option.path);
  };
  // A folder picked by hand in an earlier run is no candidate of the search:
  // it is checked again so the page can work with it.
  useEffect(() => {
    if (finding?.state !== "done" || chosen === null || picked !== null) return;
    if (finding.candidates.some((c) => folderKey(c.path) === folderKey(chosen))) return;
    let alive = true;
    void checkPickedFolder(game, chosen, (c, a) => invoke(c, a)).then((check) => alive && setPicked({ path: chosen, check }));
    return () => {
      alive = false;
    };
  }, [finding, chosen, picked, game]);
  const cancelSearch = useRef<() => void>(() => {});
  const takeFolder = async (path: string): Promise<boolean> => {
    const check = await checkPickedFolder(game, path, (c, a) => invoke(c, a));
    setPicked({ path, check });
    setPickError(!check.valid && check.message ? check.message : null);
    chooseFolder(game, regionId, path);
    setChosen(path);
    return check.valid;
  };
  const browse = async () => {
    cancelSearch.current();
    setPickError(null);
    let path: string | null = null;
    try {
      path = await invoke<string | null>("shell:dialog_open", { directory: true });
    } catch {
      path = null;
    }
    if (!path) return;
    await takeFolder(path);
  };
  // The block page's host asked for this page's picker on its way back here.
  useEffect(() => {
    if (only === "page" && takeLegacyFolderPick(game)) void browse();
  }, []);
  const confirm = (option: TargetOption) => {
    bindRegion(game, option.path, regionId);
    pick(option);
    setBindings((n) => n + 1);
  };
  const goRegion = (other: number) => {
    const current = workingFolder(chosen, candidates, regionId);
    if (current) chooseFolder(game, other, current);
    openGame(game, other);
  };
  const chosenCandidate = (() => {
    const path = workingFolder(chosen, candidates, regionId);
    return path === null ? null : (candidates.find((c) => folderKey(c.path) === folderKey(path)) ?? null);
  })();
  const diagnostics = targetDiagnostics({
    chosen: chosenCandidate,
    regionVia: chosenCandidate && boundRegion(game, chosenCandidate.path) !== null ? "asked" : chosen !== null ? "user" : "inferred",
    regionName: chosenCandidate && typeof chosenCandidate.region === "number" ? (regions.find((r) => r.id === chosenCandidate.region)?.name ?? null) : null,
    candidates,
    regionId,
    leads,
    leadText,
    invalidText: (c) => invalidOptionText(c),
    t: (key, params) => t(key, params) ?? key,
  });
  const name = GAME_NAMES[game];
  const hubName = usePbzHub((h) => h.data?.nameEn ?? null);
  const hubBanner = usePbzHub((h) => h.images.banner);
  const heroArt = heroSources(game, { entries, hubBanner, local: localHero, cover });
  const launchConfig = LAUNCH_CONFIGS[game];
  const accountLinkOn = useFeatureFlags((s) => s.enabled);
  const localization = localizationOf(game);
  const regionRecord = regions.find((r) => r.id === regionId)!;
  const context = useMemo(
    () =>
      toolContext(
        game,
        toolRegionKey(game, regionRecord),
        folder && folderCandidate ? { path: folder, source: folderCandidate.source, platform: platformName(folderCandidate) } : null,
      ),
    [game, regionRecord, folder, folderCandidate],
  );
  useToolAutomationPage(automation, game, context);
  const chosenCheck = picked && chosen !== null && folderKey(picked.path) === folderKey(chosen) && !picked.check.valid ? picked.check.reason : null;

  if (only === "mods") {
    return game === "pbz" ? <ModsArea folder={folder} gameRunning={running} runtime={runtime} /> : null;
  }
  return (
    <section className="page game-page" data-page="game" data-game={game} data-region={regionId}>
      <header className="game-hero">
        <Art sources={heroArt} className="game-hero__art" fallback={null} />
        <div className="game-hero__text">
          <h1>{game === "pbz" || regionName === "" || (TOOLS_ONLY_GAMES.has(game) && regionName === name) ? name : t("game.title", { game: name, region: regionName })}</h1>
          <button
            type="button"
            className="game-hero__pin"
            aria-label={(pinned ? t("nav.unpin") : t("nav.pin")) ?? ""}
            title={(pinned ? t("nav.unpin") : t("nav.pin")) ?? ""}
            onClick={() => myGames.pin(game, regionId, !pinned)}
          >
            {pinned ? <PinOff aria-hidden="true" /> : <Pin aria-hidden="true" />}
          </button>
          <GroupPill game={game} />
          <MobileAppPill game={game} />
          {game === "pbz" && hubName ? <p className="game-hero__subtitle">{hubName}</p> : null}
          {folder ? <p className="game-hero__facts">{factsLine(folderCandidate ? platformName(folderCandidate) : null, facts)}</p> : null}
        </div>
        <div className="game-hero__launch" data-launch={launchConfig ? "tool" : button.kind} hidden={launchConfig !== undefined}>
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
                <Button size="sm" variant="outline" onClick={() => void openGameFolder(folder).catch(() => {})}>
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
      {finderError ? <Notice tone="warning">{finderError}</Notice> : null}
      <TargetCard
        game={game}
        gameName={name}
        regionName={regionName}
        toolsOnly={TOOLS_ONLY_GAMES.has(game)}
        view={view}
        status={status}
        chosen={workingFolder(chosen, candidates, regionId)}
        diagnostics={diagnostics}
        pickError={pickError}
        onPick={pick}
        onBrowse={() => void browse()}
        onRescan={() => void rescan()}
        onConfirm={confirm}
        onGoRegion={goRegion}
      />
      {game === "gta6" ? (
        <FolderSearchBar
          game={game}
          folder={folder}
          remembered={chosen !== null}
          blocked={running || gameTaskLock.held()}
          accept={takeFolder}
          pickByHand={() => void browse()}
          onController={(cancel) => (cancelSearch.current = cancel)}
        />
      ) : null}
      {launchConfig ? (
        <ToolLaunchCard
          game={game}
          gameName={name}
          folder={folder ?? workingFolder(chosen, candidates, regionId)}
          folderFailed={chosenCheck}
          gameRunning={running}
          context={context}
          onChangeFolder={() => void browse()}
          onLaunched={() => myGames.use(game, regionId)}
        />
      ) : null}
      <ToolsSection
        game={game}
        context={context}
        gameRunning={running}
        platform={folderCandidate ? platformName(folderCandidate) : null}
        runtime={runtime}
        onUsed={TOOLS_ONLY_GAMES.has(game) ? () => myGames.use(game, regionId) : undefined}
        accountCard={accountLinkOn && (game === "poe1" || game === "poe2") ? <PoeLinkCard compact /> : null}
        localization={
          localization && game === "aion2" ? (
            <VoicePanel controller={localization} gameName={name} regionId={regionId} client={regionRecord.client} folder={folder} gameRunning={running} onBrowse={() => void browse()} onUsed={() => myGames.use(game, regionId)} />
          ) : localization ? (
            <LocalizationPanel controller={localization} gameName={name} regionId={regionId} client={regionRecord.client} folder={folder} gameRunning={running} onBrowse={() => void browse()} onUsed={() => myGames.use(game, regionId)} />
          ) : null
        }
      />
      {game === "pbz" ? <ModsArea folder={folder} gameRunning={running} runtime={runtime} /> : null}
      {folder ? (
        <section className="runtime-status" data-runtime={runtime === null ? "" : runtime.state} />
      ) : null}
    </section>
  );
}
