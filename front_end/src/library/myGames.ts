import { createStore, type StoreApi } from "zustand/vanilla";

// The player's own list of games (local storage "ridod.myGames", version 2):
// games launched or pinned, unique by game and region; it feeds the sidebar.

export type MyGameSource = "user" | "installed" | "migrated";

export interface MyGameEntry {
  game: string;
  regionId: number;
  addedAt: number;
  source: MyGameSource;
  pinned: boolean;
  usedAt: number | null;
}

export interface MyGamesRecord {
  version: 2;
  entries: MyGameEntry[];
  seededGames: string[];
  legacyPbzModsChecked: boolean;
}

export const MY_GAMES_KEY = "ridod.myGames";

/** VevidovORO's region, the one its mods of an earlier version belong to. */
export const LEGACY_PBZ_REGION = 9031;

function emptyRecord(): MyGamesRecord {
  return { version: 2, entries: [], seededGames: [], legacyPbzModsChecked: false };
}

function readEntry(raw: unknown): MyGameEntry | null {
  if (typeof raw !== "object" || raw === null) return null;
  const e = raw as Record<string, unknown>;
  if (typeof e.game !== "string" || typeof e.regionId !== "number" || !Number.isInteger(e.regionId)) return null;
  const source: MyGameSource = e.source === "installed" || e.source === "migrated" ? e.source : "user";
  return {
    game: e.game,
    regionId: e.regionId,
    addedAt: typeof e.addedAt === "number" ? e.addedAt : 0,
    source,
    pinned: e.pinned === true,
    usedAt: typeof e.usedAt === "number" ? e.usedAt : null,
  };
}

/** Reads the stored list; a version-1 list is kept with every entry pinned and never used. */
export function readMyGames(storage: Pick<Storage, "getItem">): MyGamesRecord {
  try {
    const raw = storage.getItem(MY_GAMES_KEY);
    if (!raw) return emptyRecord();
    const parsed = JSON.parse(raw) as Record<string, unknown>;
    const list = Array.isArray(parsed.entries) ? parsed.entries : [];
    let entries = list.map(readEntry).filter((e): e is MyGameEntry => e !== null);
    if (parsed.version === 1) entries = entries.map((e) => ({ ...e, pinned: true, usedAt: null }));
    const seen = new Set<string>();
    entries = entries.filter((e) => {
      const key = `${e.game}:${e.regionId}`;
      if (seen.has(key)) return false;
      seen.add(key);
      return true;
    });
    return {
      version: 2,
      entries,
      seededGames: Array.isArray(parsed.seededGames) ? parsed.seededGames.filter((g): g is string => typeof g === "string") : [],
      legacyPbzModsChecked: parsed.legacyPbzModsChecked === true,
    };
  } catch {
    return emptyRecord();
  }
}

export interface MyGames {
  store: StoreApi<MyGamesRecord>;
  has: (game: string, regionId: number) => boolean;
  add: (game: string, regionId: number, source?: MyGameSource) => void;
  use: (game: string, regionId: number) => void;
  pin: (game: string, regionId: number, pinned: boolean) => void;
  remove: (game: string, regionId: number) => void;
  /** Pinned first, then by last use (newest first), then by when added. */
  ordered: () => MyGameEntry[];
  /**
   * The start-up's one check for VevidovORO mods an earlier version of the
   * program installed: a list already holding VevidovORO is done with it;
   * otherwise the back end's count decides, a positive count adding
   * VevidovORO as a used, unpinned, "migrated" entry. A count the back end
   * could not take (null) leaves the check for the next start.
   */
  checkLegacyPbzMods: (countLegacy: () => Promise<number | null>) => Promise<void>;
}

export function createMyGames(storage: Pick<Storage, "getItem" | "setItem">, now: () => number): MyGames {
  const store = createStore<MyGamesRecord>()(() => readMyGames(storage));
  store.subscribe((record) => {
    try {
      storage.setItem(MY_GAMES_KEY, JSON.stringify(record));
    } catch {
      // The list then lives for this run only.
    }
  });
  const find = (game: string, regionId: number) => store.getState().entries.find((e) => e.game === game && e.regionId === regionId);
  const update = (game: string, regionId: number, change: (e: MyGameEntry) => MyGameEntry | null) =>
    store.setState((s) => ({
      entries: s.entries.flatMap((e) => (e.game === game && e.regionId === regionId ? [change(e)].filter((x): x is MyGameEntry => x !== null) : [e])),
    }));
  const append = (entry: MyGameEntry) => store.setState((s) => ({ entries: [...s.entries, entry] }));

  const use = (game: string, regionId: number) => {
    if (find(game, regionId)) update(game, regionId, (e) => ({ ...e, usedAt: now() }));
    else append({ game, regionId, addedAt: now(), source: "installed", pinned: false, usedAt: now() });
  };

  return {
    store,
    has: (game, regionId) => find(game, regionId) !== undefined,
    add: (game, regionId, source = "user") => {
      if (source === "installed") return use(game, regionId);
      if (find(game, regionId)) update(game, regionId, (e) => ({ ...e, pinned: true }));
      else append({ game, regionId, addedAt: now(), source: "user", pinned: true, usedAt: null });
    },
    use,
    pin: (game, regionId, pinned) => {
      const entry = find(game, regionId);
      if (pinned) {
        if (entry) update(game, regionId, (e) => ({ ...e, pinned: true }));
        else append({ game, regionId, addedAt: now(), source: "user", pinned: true, usedAt: null });
        return;
      }
      if (!entry) return;
      update(game, regionId, (e) => (e.usedAt === null ? null : { ...e, pinned: false }));
    },
    remove: (game, regionId) => {
      update(game, regionId, () => null);
      if (game === "pbz" && regionId === LEGACY_PBZ_REGION) store.setState({ legacyPbzModsChecked: true });
    },
    ordered: () =>
      [...store.getState().entries].sort(
        (a, b) => Number(b.pinned) - Number(a.pinned) || (b.usedAt ?? -1) - (a.usedAt ?? -1) || a.addedAt - b.addedAt,
      ),
    checkLegacyPbzMods: async (countLegacy) => {
      const done = () => store.getState().legacyPbzModsChecked;
      if (done()) return;
      if (find("pbz", LEGACY_PBZ_REGION)) return store.setState({ legacyPbzModsChecked: true });
      const count = await countLegacy();
      if (count === null || done()) return;
      if (count > 0 && !find("pbz", LEGACY_PBZ_REGION)) {
        append({ game: "pbz", regionId: LEGACY_PBZ_REGION, addedAt: now(), source: "migrated", pinned: false, usedAt: now() });
      }
      store.setState({ legacyPbzModsChecked: true });
    },
  };
}
