import { useEffect, useRef, useState, type ReactNode } from "react";
import { useStore } from "zustand";
import { toast } from "../components/ui/Toast";
import { t } from "../i18n/t";
import { useThemeStore, type ResolvedTheme } from "../theme";
import { BlockSurfaces } from "./BlockSurfaces";
import { BlockFolderSearchBar } from "./BlockFolderSearchBar";
import { BlockManagedLine } from "./BlockManagedLine";
import { BlockSaveSurfaces } from "./BlockSaveSurfaces";
import { CloudCheckDialog } from "./CloudCheckDialog";
import { Button } from "../components/ui/Button";
import { createLegacyModsView } from "./legacyMods";
import type { ManagedRegistration } from "./relays/managedRegistration";
import type { SaveOwnerPicker } from "./relays/saves";
import { startBlockFrameHost, type BlockFolderSearch, type FrameHostState } from "./frameHost";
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
  const surfaceOpen = useSurfaceOpen(surfaces);
  const [modsView] = useState(createLegacyModsView);
  const modsOpen = useStore(modsView, (s) => s.open);
  const offersLegacyMods = legacyMods !== undefined;
  useEffect(() => {
    const element = container.current;
    if (!element) return undefined;
    return startBlockFrameHost({
      container: element,
      game,
      theme,
      onState: setState,
      onSurfaces: setSurfaces,
      onFolderSearch: setFolderSearch,
      onManagedRegistration: setRegistration,
      onSaveOwner: setSaveOwner,
      onNotice: (key) => toast({ title: t(key) ?? "" }),
      legacyMods: offersLegacyMods ? modsView : undefined,
    });
  }, [game, offersLegacyMods, modsView]);
  // The page is hidden behind the legacy mods view: its surfaces go too.
  useEffect(() => {
    surfaces?.setHidden(state !== "attached" || modsOpen);
  }, [surfaces, state, modsOpen]);
  return (
    <>
      {modsOpen ? (
        <section className="block-legacy-mods" data-legacy-mods="">
          <div className="block-legacy-mods__bar">
            <Button size="sm" variant="outline" onClick={() => modsView.setState({ open: false })}>
              {t("game.block.legacyModsBack")}
            </Button>
          </div>
          {legacyMods}
        </section>
      ) : state === "legacy" ? (
        children
      ) : null}
      <div
        ref={container}
        className={surfaceOpen ? "game-region-block game-region-block--inert" : "game-region-block"}
        data-block-state={state}
        hidden={state === "legacy" || modsOpen}
        inert={surfaceOpen || undefined}
      />
      {folderSearch && state === "attached" && !modsOpen ? <BlockFolderSearchBar search={folderSearch} /> : null}
      {registration && state === "attached" && !modsOpen ? <BlockManagedLine registration={registration} /> : null}
      {state === "attached" && !modsOpen ? <BlockSaveSurfaces picker={saveOwner} /> : null}
      {surfaces ? <BlockSurfaces surfaces={surfaces} /> : null}
      {game === "gta6" ? <CloudCheckDialog /> : null}
    </>
  );
}
