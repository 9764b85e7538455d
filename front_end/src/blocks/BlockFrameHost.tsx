import { useEffect, useRef, useState, type ReactNode } from "react";
import { useStore } from "zustand";
import { toast } from "../components/ui/Toast";
import { t } from "../i18n/t";
import { useThemeStore, type ResolvedTheme } from "../theme";
import { BlockSurfaces } from "./BlockSurfaces";
import { BlockFolderSearchBar } from "./BlockFolderSearchBar";
import { BlockManagedLine } from "./BlockManagedLine";
import { BlockMapToolLine } from "./BlockMapToolLine";
import type { MapToolProgress } from "./relays/tools";
import { BlockSaveSurfaces } from "./BlockSaveSurfaces";
import { CloudCheckDialog } from "./CloudCheckDialog";
import { Button } from "../components/ui/Button";
import { createLegacyModsView } from "./legacyMods";
import type { ManagedRegistration } from "./relays/managedRegistration";
import type { SaveOwnerPicker } from "./relays/saves";
import { startBlockFrameHost, type BlockFolderSearch, type BlockFrameHostHandle, type FrameHostState } from "./frameHost";
import { requestLegacyFolderPick } from "./legacyPick";
import { GAME_NAMES, isGameKey } from "../app/games";
import type { PlatformSurfaces } from "./platformSurfaces";

const theme = {
  current: (): ResolvedTheme => useThemeStore.getState().resolved,
  subscribe: (listener: (mode: ResolvedTheme) => void) =>
    useThemeStore.subscribe((state, previous) => {
      if (state.resolved !== previous.resolved) listener(state.resolved);
    }),
};

const noSurfaces = { store: { getState: () => null, subscribe: () => () => undefined } };

/** Whether a surface of the page is open: the frame is then inert and greyed out. */
function useSurfaceOpen(surfaces: PlatformSurfaces | null): boolean {
  const store = (surfaces?.store ?? noSurfaces.store) as PlatformSurfaces["store"];
  return useStore(store, (state) => (state ? state.drawer !== null || state.dialog !== null : false));
}

/** How long a foreground attempt runs before its loading view appears, and before it offers ways round. */
const OPENING_SHOWN_MS = 300;
const OPENING_SLOW_MS = 10_000;

interface WaysOut {
  game: string;
  retry: () => void;
  chooseDirectory: () => void;
  showLegacy: () => void;
}

/** The return to the older page: for GTA6 it is where the game is launched from. */
function legacyButtonText(game: string): string {
  return t(game === "gta6" ? "game.block.openOldToLaunch" : "game.block.openOldPage") ?? "";
}

/**
 * The region while a page mounts in the foreground: nothing for a moment,
 * then the figure and "正在打开 {game}…", and after a while the two ways
 * round a slow page.
 */
function BlockOpening({ game, chooseDirectory, showLegacy }: Omit<WaysOut, "retry">) {
  const [stage, setStage] = useState<"quiet" | "opening" | "slow">("quiet");
  useEffect(() => {
    const shown = setTimeout(() => setStage("opening"), OPENING_SHOWN_MS);
    const slow = setTimeout(() => setStage("slow"), OPENING_SLOW_MS);
    return () => {
      clearTimeout(shown);
      clearTimeout(slow);
    };
  }, []);
  if (stage === "quiet") return null;
  const name = isGameKey(game) ? GAME_NAMES[game] : game;
  return (
    <div className="block-host-status" role="status" data-block-view="opening">
      <img className="block-host-status__figure animate-pulse" src="/brand/ridod.svg" alt="" draggable={false} />
      <p>{t("game.block.opening", { game: name })}</p>
      {stage === "slow" ? (
        <>
          <p className="block-host-status__note">{t("game.block.slow")}</p>
          <div className="block-host-status__actions">
            <Button size="sm" variant="outline" onClick={chooseDirectory}>
              {t("game.block.chooseDirectory")}
            </Button>
            <Button size="sm" variant="outline" onClick={showLegacy}>
              {legacyButtonText(game)}
            </Button>
          </div>
        </>
      ) : null}
    </div>
  );
}

/** The region after a foreground page failed to open: its three ways out. */
function BlockFailed({ game, retry, chooseDirectory, showLegacy }: WaysOut) {
  return (
    <div className="block-host-status" role="alert" data-block-view="failed">
      <p>{t("game.block.unavailable")}</p>
      <div className="block-host-status__actions">
        <Button size="sm" onClick={retry}>
          {t("common.retry")}
        </Button>
        <Button size="sm" variant="outline" onClick={chooseDirectory}>
          {t("target.lead.pick")}
        </Button>
        <Button size="sm" variant="outline" onClick={showLegacy}>
          {legacyButtonText(game)}
        </Button>
      </div>
    </div>
  );
}

/**
 * The game region of a block game: the mounted block page in its frame, or
 * the older built-in page (`children`) while no block page can be shown.
 * `legacyMods` is the built-in page's mods area, which a bound page may open
 * over itself; its back button returns to the page.
 */
export function BlockFrameHost({ game, children, legacyMods }: { game: string; children?: ReactNode; legacyMods?: ReactNode }) {
  const container = useRef<HTMLDivElement>(null);
  const [state, setState] = useState<FrameHostState>("loading");
  const [surfaces, setSurfaces] = useState<PlatformSurfaces | null>(null);
  const [folderSearch, setFolderSearch] = useState<BlockFolderSearch | null>(null);
  const [registration, setRegistration] = useState<ManagedRegistration | null>(null);
  const [saveOwner, setSaveOwner] = useState<SaveOwnerPicker | null>(null);
  const [mapProgress, setMapProgress] = useState<MapToolProgress | null>(null);
  const surfaceOpen = useSurfaceOpen(surfaces);
  const [modsView] = useState(createLegacyModsView);
  const modsOpen = useStore(modsView, (s) => s.open);
  const offersLegacyMods = legacyMods !== undefined;
  const host = useRef<BlockFrameHostHandle | null>(null);
  const ways: WaysOut = {
    game,
    retry: () => host.current?.retry(),
    // The older page opens its picker as it appears, for this page's region.
    chooseDirectory: () => {
      requestLegacyFolderPick(game);
      host.current?.showLegacy();
    },
    showLegacy: () => host.current?.showLegacy(),
  };
  useEffect(() => {
    const element = container.current;
    if (!element) return undefined;
    const started = startBlockFrameHost({
      container: element,
      game,
      theme,
      onState: setState,
      onSurfaces: setSurfaces,
      onFolderSearch: setFolderSearch,
      onManagedRegistration: setRegistration,
      onSaveOwner: setSaveOwner,
      onMapToolProgress: setMapProgress,
      onNotice: (key) => toast({ title: t(key) ?? "" }),
      legacyMods: offersLegacyMods ? modsView : undefined,
    });
    host.current = started;
    return () => {
      host.current = null;
      started();
    };
  }, [game, offersLegacyMods, modsView]);
  // The page is hidden behind the legacy mods view: its surfaces go too.
  useEffect(() => {
    surfaces?.setHidden(state !== "attached" || modsOpen);
  }, [surfaces, state, modsOpen]);
  return (
    <>
      {modsOpen ? (
        // Drawn as a page of its own, with the page's margins and scrolling.
        <section className="page block-legacy-mods" data-legacy-mods="">
          <div className="block-legacy-mods__bar">
            <Button size="sm" variant="outline" onClick={() => modsView.setState({ open: false })}>
              {t("game.block.legacyModsBack")}
            </Button>
          </div>
          {legacyMods}
        </section>
      ) : state === "legacy" ? (
        children
      ) : state === "loading" ? (
        <BlockOpening {...ways} />
      ) : state === "failed" ? (
        <BlockFailed {...ways} />
      ) : null}
      <div
        ref={container}
        className={surfaceOpen ? "game-region-block game-region-block--inert" : "game-region-block"}
        data-block-state={state}
        // The page loads out of sight until it is bound, as a background mount does.
        hidden={state !== "attached" || modsOpen}
        inert={surfaceOpen || undefined}
      />
      {folderSearch && state === "attached" && !modsOpen ? <BlockFolderSearchBar search={folderSearch} /> : null}
      {registration && state === "attached" && !modsOpen ? <BlockManagedLine registration={registration} /> : null}
      {mapProgress && state === "attached" && !modsOpen ? <BlockMapToolLine progress={mapProgress} /> : null}
      {state === "attached" && !modsOpen ? <BlockSaveSurfaces picker={saveOwner} /> : null}
      {surfaces ? <BlockSurfaces surfaces={surfaces} /> : null}
      {game === "gta6" ? <CloudCheckDialog /> : null}
    </>
  );
}
