import { create } from "zustand";
import type { ListedGame } from "./games";
import { resolveRoute, sameRoute, useRouteStore, type Route, type RouteContext } from "./route";

type RegionMemory = (game: string) => number | null;

interface GamesState {
  games: readonly ListedGame[] | null;
  setGames: (games: readonly ListedGame[] | null) => void;
}

/** The games list as last loaded; null until the first load. */
export const useGamesStore = create<GamesState>((set) => ({
  games: null,
  setGames: (games) => set({ games }),
}));

let regionMemory: RegionMemory = () => null;

/** Lets the game library tell which region each game last opened in. */
export function setRegionMemory(memory: RegionMemory): void {
  regionMemory = memory;
}

export function rememberedRegion(game: string): number {
  return regionMemory(game) ?? 0;
}

let accountLinkEnabled = (): boolean => false;

export function setAccountLinkSource(source: () => boolean): void {
  accountLinkEnabled = source;
}

export function routeContext(): RouteContext {
  return { games: useGamesStore.getState().games, accountLinkEnabled: accountLinkEnabled(), rememberedRegion };
}

/** Opens a game page; with no region the game's remembered region. */
export function openGame(game: string, regionId?: number): void {
  const resolved = resolveRoute({ kind: "game", game, regionId: regionId ?? rememberedRegion(game) }, routeContext());
  if (resolved.kind !== "game") {
    useRouteStore.getState().setRoute(resolved);
    return;
  }
  const region = regionId ?? regionMemory(game) ?? resolved.regionId;
  useRouteStore.getState().setRoute({ kind: "game", game, regionId: region });
}

/** Opens the home page, optionally highlighting one sidebar entry ("game:region"). */
export function goLibrary(flash?: string): void {
  useRouteStore.getState().setRoute(flash === undefined ? { kind: "library" } : { kind: "library", flash });
}

export function openPlaceholder(game: string): void {
  useRouteStore.getState().setRoute({ kind: "placeholder", name: game });
}

export function openAccountLink(): void {
  useRouteStore.getState().setRoute({ kind: "accountLink" });
}

/** Turns the "gta6" placeholder into its game page once the game is live. */
export function reconcileGta6Placeholder(): void {
  const route: Route = useRouteStore.getState().route;
  if (route.kind !== "placeholder" || route.name !== "gta6") return;
  const shown = resolveRoute(route, routeContext());
  if (shown.kind === "game" && !sameRoute(shown, route)) openGame("gta6");
}
