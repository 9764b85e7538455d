import { create } from "zustand";
import { api } from "../api";
import { GAME_KEYS, GAME_NAMES, type GameKey } from "../app/games";
import { setRegionMemory, useGamesStore } from "../app/navigator";
import { useRecentGames } from "../app/recent";
import { invoke } from "../ipc/core";
import { pbzHub } from "../hub";
import { readCandidates, readLeads, type Lead } from "./candidates";
import { builtInGamesList, classify, displayName, readGamesList, type GameEntry } from "./gamesList";
import { createMyGames } from "./myGames";
import { BUILT_IN_REGIONS } from "./regions";
import type { Finding } from "./rows";

// What the home page and the game pages share for the whole run: the games
// list, the back end's install candidates and leads of every game, covers,
// the hero pictures Steam keeps on this machine and the player's own
// games. A finder the back end does not offer (yet) counts as having found
// nothing; nothing is made up in its place.

interface LibraryState {
  entries: GameEntry[] | null;
  findings: Partial<Record<GameKey, Finding>>;
  leads: Partial<Record<GameKey, Lead[]>>;
  covers: Partial<Record<GameKey, string | null>>;
  /** The hero picture the back end found on this machine for a game (null: none). */
  heroes: Partial<Record<GameKey, string | null>>;
  /** Why the machine search could not run, when the back end refused it. */
  finderError: string | null;
}

export const useLibrary = create<LibraryState>(() => ({ entries: null, findings: {}, leads: {}, covers: {}, heroes: {}, finderError: null }));

export const myGames = createMyGames(window.localStorage, () => Date.now());
setRegionMemory((game) => myGames.ordered().find((e) => e.game === game)?.regionId ?? null);

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : JSON.stringify(error);
}

let listLoad: Promise<void> | null = null;
let listLoadedAt = 0;
const LIST_MAX_AGE_MS = 30 * 60_000;

/** Loads the games list; concurrent loads share one request; a failure keeps the list held. */
export function loadGamesList(): Promise<void> {
  listLoad ??= api
    .get<unknown>("games")
    .then((data) => {
      const entries = readGamesList(data);
      if (JSON.stringify(entries) !== JSON.stringify(useLibrary.getState().entries)) useLibrary.setState({ entries });
      listLoadedAt = Date.now();
    })
    .catch(() => {
      if (useLibrary.getState().entries === null) useLibrary.setState({ entries: builtInGamesList() });
    })
    .finally(() => {
      listLoad = null;
      const entries = useLibrary.getState().entries ?? [];
      useGamesStore.getState().setGames(classify(entries).map((k) => ({ key: k.kind === "game" ? k.key : k.entry.name, live: k.kind === "game" })));
    });
  return listLoad;
}

/** Whether the games list has been read from the API service in this run. */
export function gamesListLoaded(): boolean {
  return listLoadedAt > 0;
}

export function refreshGamesListIfOld(): void {
  if (Date.now() - listLoadedAt > LIST_MAX_AGE_MS) void loadGamesList();
}

/** Asks the back end again where every game is installed, and its leads. */
export function rescan(): Promise<void> {
  const findings: Partial<Record<GameKey, Finding>> = {};
  for (const key of GAME_KEYS) if (key !== "gta6") findings[key] = { state: "loading" };
  useLibrary.setState({ findings, finderError: null });
  return Promise.all(
    GAME_KEYS.filter((key) => key !== "gta6").map(async (key) => {
      const [installs, leads] = await Promise.all([
        invoke<unknown>("find_game_installs", { gameKey: key }).then(
          (data) => readCandidates(data),
          (error: unknown) => {
            useLibrary.setState({ finderError: errorText(error) });
            return [];
          },
        ),
        invoke<unknown>("find_game_leads", { gameKey: key }).then(readLeads, () => [] as Lead[]),
      ]);
      useLibrary.setState((s) => ({ findings: { ...s.findings, [key]: { state: "done", candidates: installs } }, leads: { ...s.leads, [key]: leads } }));
    }),
  ).then(() => undefined);
}

const coverAsked = new Set<GameKey>();
/** A game's cover from the back end, once per run; a missing answer leaves none. */
export function loadCover(game: GameKey): void {
  if (coverAsked.has(game)) return;
  coverAsked.add(game);
  invoke<unknown>("game_art", { gameKey: game }).then(
    (cover) => useLibrary.setState((s) => ({ covers: { ...s.covers, [game]: typeof cover === "string" && cover !== "" ? cover : null } })),
    () => useLibrary.setState((s) => ({ covers: { ...s.covers, [game]: null } })),
  );
}

const heroAsked = new Set<GameKey>();
/** A game's local hero picture from the back end, once per run; a missing answer leaves none. */
export function loadHero(game: GameKey): void {
  if (heroAsked.has(game)) return;
  heroAsked.add(game);
  invoke<unknown>("game_hero_local", { gameKey: game }).then(
    (hero) => useLibrary.setState((s) => ({ heroes: { ...s.heroes, [game]: typeof hero === "string" && hero !== "" ? hero : null } })),
    () => useLibrary.setState((s) => ({ heroes: { ...s.heroes, [game]: null } })),
  );
}

/**
 * The pictures a game page's hero tries, best first: the games list's
 * banner, VevidovORO's hub banner, the picture found on this machine, then
 * the cover (so a page never goes without one the home card shows).
 */
export function heroSources(
  game: GameKey,
  from: { entries: readonly GameEntry[] | null; hubBanner: string | null; local: string | null | undefined; cover: string | null | undefined },
): string[] {
  const listed = from.entries ? classify(from.entries).find((k) => k.kind === "game" && k.key === game) : undefined;
  const banner = listed ? listed.entry.banner : null;
  return [banner, game === "pbz" ? from.hubBanner : null, from.local, from.cover].filter((s): s is string => typeof s === "string" && s !== "");
}

/** Keeps the sidebar's recent list in step with my games. */
export function syncRecentGames(): () => void {
  const sync = () => {
    const entries = useLibrary.getState().entries ?? builtInGamesList();
    useRecentGames.getState().setEntries(
      myGames.ordered().map((e) => {
        const key = e.game as GameKey;
        const listed = entries.find((g) => g.name === e.game);
        const region = BUILT_IN_REGIONS[key]?.find((r) => r.id === e.regionId);
        return {
          game: e.game,
          regionId: e.regionId,
          name: listed ? displayName(listed) : (GAME_NAMES[key] ?? e.game),
          regionName: region?.name ?? String(e.regionId),
          icon: listed?.icon ?? (e.game === "pbz" ? pbzHub.store.getState().images.icon : null),
          pinned: e.pinned,
        };
      }),
    );
  };
  useRecentGames.getState().setActions({
    pin: (entry) => myGames.pin(entry.game, entry.regionId, true),
    unpin: (entry) => myGames.pin(entry.game, entry.regionId, false),
    remove: (entry) => myGames.remove(entry.game, entry.regionId),
  });
  sync();
  const a = myGames.store.subscribe(sync);
  const b = useLibrary.subscribe(sync);
  const c = pbzHub.store.subscribe(sync);
  return () => {
    a();
    b();
    c();
  };
}
