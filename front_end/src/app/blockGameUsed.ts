// "block-game-used": the back end says a block page used its game's saves
// (a snapshot or a restore succeeded), and the game's page region counts as
// used in the sidebar's list, as a launch from a game page does.
import { subscribe } from "../ipc/event";
import { myGames } from "../library/libraryStore";
import { BUILT_IN_REGIONS, entryRegion, type Region } from "../library/regions";
import { rememberedRegion } from "./navigator";

export interface UsedGames {
  use(game: string, regionId: number): void;
}

/** The region a game's page opens in: the remembered one, else its first. */
export function pageRegionOf(game: string, remembered: (game: string) => number): number | null {
  const regions = (BUILT_IN_REGIONS as Readonly<Record<string, readonly Region[] | undefined>>)[game];
  if (!regions) return null;
  const known = remembered(game);
  return entryRegion(regions, known === 0 ? null : known, null);
}

/** Marks the page region of each game named by the event; returns the unsubscriber. */
export function watchBlockGameUsed(
  listen: (handler: (game: unknown) => void) => () => void = (handler) => subscribe<unknown>("block-game-used", handler),
  games: UsedGames = myGames,
  remembered: (game: string) => number = rememberedRegion,
): () => void {
  return listen((game) => {
    if (typeof game !== "string") return;
    const region = pageRegionOf(game, remembered);
    if (region !== null) games.use(game, region);
  });
}
