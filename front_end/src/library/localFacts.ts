import { createStore } from "zustand/vanilla";
import { factsFolderKey } from "./facts";

// The local facts of an install (size on disk, last play), read once per
// game and folder for the whole run: the store's own facts first; when
// they give no size, the folder is measured. "game-files-changed" makes an
// install's facts stale, and they are read again, always measuring.

export interface LocalFacts {
  sizeBytes: number | null;
  lastPlayed: number | null;
  measuring: boolean;
}

type Invoke = <T>(command: string, args: Record<string, unknown>) => Promise<T>;

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : null);

export function createLocalFacts(invoke: Invoke) {
  const store = createStore<{ facts: Record<string, LocalFacts> }>()(() => ({ facts: {} }));
  const started = new Map<string, number>();
  let generation = 0;
  const keyOf = (game: string, folder: string) => `${game}|${factsFolderKey(folder)}`;
  const set = (key: string, facts: LocalFacts) => store.setState((s) => ({ facts: { ...s.facts, [key]: facts } }));
  const read = async (game: string, folder: string, measure: boolean) => {
    const key = keyOf(game, folder);
    const mine = ++generation;
    started.set(key, mine);
    const current = () => started.get(key) === mine;
    let size: number | null = null;
    let lastPlayed: number | null = null;
    if (!measure) {
      try {
        const answer = await invoke<{ sizeBytes?: unknown; lastPlayed?: unknown } | null>("game_local_facts", { gameKey: game, installPath: folder });
        size = num(answer?.sizeBytes);
        lastPlayed = num(answer?.lastPlayed);
      } catch {
        // Facts that cannot be read are measured instead.
      }
      if (!current()) return;
      if (size !== null) return set(key, { sizeBytes: size, lastPlayed, measuring: false });
    } else {
      lastPlayed = store.getState().facts[key]?.lastPlayed ?? null;
    }
    set(key, { sizeBytes: null, lastPlayed, measuring: true });
    try {
      size = num(await invoke<unknown>("measure_install_size", { installPath: folder }));
    } catch {
      size = null;
    }
    if (current()) set(key, { sizeBytes: size, lastPlayed, measuring: false });
  };
  return {
    store,
    keyOf,
    /** Reads the facts of an install once per run. */
    want: (game: string, folder: string) => {
      if (started.has(keyOf(game, folder))) return Promise.resolve();
      return read(game, folder, false);
    },
    /** The install's files changed: read again, measuring. */
    filesChanged: (game: string, folder: string) => read(game, folder, true),
  };
}
