import { create } from "zustand";
import type { ListedGame } from "./games";

export type Route =
  | { kind: "library"; flash?: string }
  | { kind: "game"; game: string; regionId: number }
  | { kind: "placeholder"; name: string }
  | { kind: "accountLink" };

export interface RouteContext {
  /** The games list; null while it is not known yet. */
  games: readonly ListedGame[] | null;
  accountLinkEnabled: boolean;
  /** The region a game opens in when none is named. */
  rememberedRegion: (game: string) => number;
}

function gameRoute(game: string, ctx: RouteContext): Route {
  return { kind: "game", game, regionId: ctx.rememberedRegion(game) };
}

/** The page to show for a stored route, given what is known about the games. */
export function resolveRoute(route: Route, ctx: RouteContext): Route {
  if (route.kind === "accountLink") return ctx.accountLinkEnabled ? route : { kind: "library" };
  if (route.kind === "library") return route;
  if (route.kind === "game" && route.game === "gta6") return route;
  const key = route.kind === "game" ? route.game : route.name;
  const listed = ctx.games?.find((g) => g.key === key);
  if (route.kind === "placeholder" && key === "gta6") {
    return ctx.games === null || listed?.live ? gameRoute("gta6", ctx) : route;
  }
  if (ctx.games === null) return route;
  if (!listed) return { kind: "library" };
  if (route.kind === "game" && !listed.live) return { kind: "placeholder", name: key };
  return route;
}

export function sameRoute(a: Route, b: Route): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

interface RouteState {
  route: Route;
  setRoute: (route: Route) => void;
}

/** Which page is shown; not persisted, so every start begins on the home page. */
export const useRouteStore = create<RouteState>((set) => ({
  route: { kind: "library" },
  setRoute: (route) => set({ route }),
}));
