import { createStore, type StoreApi } from "zustand/vanilla";

// The signed community-mods catalogue of VevidovORO ("pbz"): loaded once
// when the window starts ("startup") and again on visits of the game page
// ("page"). Loads that overlap share one call. A stale answer or a failed
// load keeps the catalogue already held and sets the notice.

export type CatalogTrigger = "startup" | "page";

export const CATALOG_NOTICE = "目录暂时无法更新。";

export interface CatalogState {
  /** The catalogue's items as the back end answers them; null before the first answer. */
  mods: readonly Record<string, unknown>[] | null;
  stale: boolean;
  notice: string | null;
  loading: boolean;
}

export interface ModsCatalog {
  store: StoreApi<CatalogState>;
  load: (trigger: CatalogTrigger) => Promise<void>;
  /** The window's start: the "startup" load, sent on the first call only. */
  loadAtStart: () => Promise<void>;
}

type Invoke = <T>(cmd: string, args: Record<string, unknown>) => Promise<T>;

const obj = (v: unknown): Record<string, unknown> | null => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null);

/** The view of a `mods_catalog_load` answer (JSON text), or null when it holds no catalogue. */
export function readCatalogAnswer(answer: unknown): { mods: Record<string, unknown>[]; stale: boolean } | null {
  let view: unknown = answer;
  if (typeof answer === "string") {
    try {
      view = JSON.parse(answer);
    } catch {
      return null;
    }
  }
  const catalog = obj(obj(view)?.catalog);
  if (!catalog || !Array.isArray(catalog.mods)) return null;
  const mods = catalog.mods.filter((m): m is Record<string, unknown> => obj(m) !== null);
  return { mods, stale: obj(view)?.stale === true };
}

export function createModsCatalog(invoke: Invoke, game = "pbz"): ModsCatalog {
  const store = createStore<CatalogState>()(() => ({ mods: null, stale: false, notice: null, loading: false }));
  let running: Promise<void> | null = null;
  let started: Promise<void> | null = null;

  const run = async (trigger: CatalogTrigger) => {
    store.setState({ loading: true });
    let read: ReturnType<typeof readCatalogAnswer> = null;
    try {
      read = readCatalogAnswer(await invoke<unknown>("mods_catalog_load", { game, trigger }));
    } catch {
      read = null;
    }
    if (!read) {
      store.setState({ loading: false, notice: CATALOG_NOTICE });
      return;
    }
    store.setState({ mods: read.mods, stale: read.stale, loading: false, notice: read.stale ? CATALOG_NOTICE : null });
  };

  const load = (trigger: CatalogTrigger) => {
    if (!running) {
      running = run(trigger).finally(() => {
        running = null;
      });
    }
    return running;
  };

  const loadAtStart = () => {
    started ??= load("startup");
    return started;
  };

  return { store, load, loadAtStart };
}
