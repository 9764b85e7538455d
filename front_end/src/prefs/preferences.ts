import { createStore } from "zustand/vanilla";
import type { WireAnswer } from "../ipc/wireForms";

// The app-wide preferences of the settings dialog: the theme, the tool
// lifecycle preferences, the tray switch's writes, the error-report
// setting and the cache panel.

export type Theme = "dark" | "light" | "system";
export const THEME_KEY = "theme-store";

export interface ThemeState {
  theme: Theme;
  systemTheme: "dark" | "light";
  actualTheme: "dark" | "light";
}

export interface ThemeDeps {
  storage: Pick<Storage, "getItem" | "setItem">;
  systemPrefersDark: () => boolean;
  apply: (actual: "dark" | "light") => void;
}

function readTheme(storage: Pick<Storage, "getItem">): Theme {
  try {
    const theme = (JSON.parse(storage.getItem(THEME_KEY) ?? "{}") as { state?: { theme?: unknown } }).state?.theme;
    return theme === "light" || theme === "system" || theme === "dark" ? theme : "dark";
  } catch {
    return "dark";
  }
}

export function createThemeStore(deps: ThemeDeps) {
  const actual = (theme: Theme, system: "dark" | "light") => (theme === "system" ? system : theme);
  const system = deps.systemPrefersDark() ? "dark" : "light";
  const theme = readTheme(deps.storage);
  const store = createStore<ThemeState>()(() => ({ theme, systemTheme: system, actualTheme: actual(theme, system) }));
  deps.apply(store.getState().actualTheme);
  return {
    store,
    setTheme: (next: Theme) => {
      const s = store.getState();
      store.setState({ theme: next, actualTheme: actual(next, s.systemTheme) });
      try {
        deps.storage.setItem(THEME_KEY, JSON.stringify({ state: { theme: next }, version: 0 }));
      } catch {
        // The choice then lasts for this run.
      }
      deps.apply(store.getState().actualTheme);
    },
    systemChanged: (prefersDark: boolean) => {
      const s = store.getState();
      const sys = prefersDark ? "dark" : "light";
      store.setState({ systemTheme: sys, actualTheme: actual(s.theme, sys) });
      if (s.theme === "system") deps.apply(store.getState().actualTheme);
    },
  };
}

export const TOOL_LIFECYCLE_KEY = "ridod.tool-lifecycle";

export interface ToolPrefs {
  autoOpen: boolean;
  autoPrepared: boolean;
  attemptedUpdates?: string[];
}

export interface ToolLifecycle {
  initialized: boolean;
  tray: boolean;
  autoPrepare: boolean;
  tools: Record<string, ToolPrefs>;
}

/** The stored preferences normalised: flags by their rules, digests lowercase, valid and once each. */
export function readToolLifecycle(raw: string | null): ToolLifecycle {
  let stored: Record<string, unknown> = {};
  try {
    const parsed: unknown = raw === null ? {} : JSON.parse(raw);
    if (typeof parsed === "object" && parsed !== null && !Array.isArray(parsed)) stored = parsed as Record<string, unknown>;
  } catch {
    stored = {};
  }
  const tools: Record<string, ToolPrefs> = {};
  const rawTools = typeof stored.tools === "object" && stored.tools !== null ? (stored.tools as Record<string, unknown>) : {};
  for (const [id, value] of Object.entries(rawTools)) {
    const v = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
    const digests = Array.isArray(v.attemptedUpdates)
      ? [...new Set(v.attemptedUpdates.filter((d): d is string => typeof d === "string" && /^[0-9a-fA-F]{64}$/.test(d)).map((d) => d.toLowerCase()))]
      : [];
    tools[id] = { autoOpen: v.autoOpen !== false, autoPrepared: v.autoPrepared === true, ...(digests.length > 0 ? { attemptedUpdates: digests } : {}) };
  }
  return { initialized: stored.initialized === true, tray: stored.tray !== false, autoPrepare: stored.autoPrepare !== false, tools };
}

export interface TrayDeps {
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  read: () => ToolLifecycle;
  write: (next: ToolLifecycle) => void;
}

/** The tray switch's writes: strictly one after another. */
export function createTrayWriter(deps: TrayDeps) {
  const store = createStore<{ busy: boolean; error: string | null; wanted: boolean | null }>()(() => ({ busy: false, error: null, wanted: null }));
  let chain: Promise<void> = Promise.resolve();
  let pending = 0;
  let initialized = false;

  const writeOnce = async (wanted: boolean) => {
    try {
      const present = (await deps.invoke<unknown>("autostart_get")) === true;
      if (wanted || wanted !== present) await deps.invoke("autostart_set", { on: wanted });
      deps.write({ ...deps.read(), initialized: true, tray: wanted });
      store.setState({ error: null });
    } catch (error) {
      try {
        const present = (await deps.invoke<unknown>("autostart_get")) === true;
        deps.write({ ...deps.read(), tray: present });
      } catch {
        // The switch keeps its value until a read works.
      }
      store.setState({ error: error instanceof Error ? error.message : String(error) });
      throw error;
    }
  };

  const write = (wanted: boolean): Promise<void> => {
    pending += 1;
    store.setState({ wanted, busy: true });
    const done = chain
      .then(() => writeOnce(wanted))
      .finally(() => {
        pending -= 1;
        if (pending === 0) store.setState({ busy: false });
      });
    chain = done.catch(() => undefined);
    return done;
  };

  return {
    store,
    write,
    retry: () => {
      const wanted = store.getState().wanted;
      return wanted === null ? Promise.resolve() : write(wanted);
    },
    initialize: async () => {
      if (initialized) return;
      initialized = true;
      try {
        await write(deps.read().tray);
      } catch {
        initialized = false;
      }
    },
  };
}

export interface ReportsState {
  available: boolean;
  enabled: boolean;
  loaded: boolean;
  busy: boolean;
  error: boolean;
}

/** The error-report setting: an availability event wins over a read that was running when it came. */
export function createReportsSetting(invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>) {
  const store = createStore<ReportsState>()(() => ({ available: false, enabled: true, loaded: false, busy: false, error: false }));
  let generation = 0;
  let wanted: boolean | null = null;
  const apply = (answer: unknown, since: number) => {
    const a = (answer ?? {}) as Partial<WireAnswer<"reports_settings_get">>;
    store.setState({ enabled: a.enabled === true, loaded: true });
    if (since === generation) store.setState({ available: a.available === true });
  };
  const read = async () => {
    const since = generation;
    apply(await invoke("reports_settings_get"), since);
  };
  const change = async (enabled: boolean) => {
    if (store.getState().busy) return;
    wanted = enabled;
    store.setState({ busy: true, error: false });
    const since = generation;
    try {
      apply(await invoke("reports_settings_set", { enabled }), since);
      wanted = null;
    } catch {
      await read().catch(() => undefined);
      store.setState({ error: true });
    } finally {
      store.setState({ busy: false });
    }
  };
  return {
    store,
    availabilityChanged: (available: boolean) => {
      generation += 1;
      store.setState({ available });
    },
    read,
    change,
    /** Repeats the pending change, or reads again when none is pending. */
    retry: () => (wanted === null ? read() : change(wanted)),
  };
}

export type CacheUsage = { state: "loading" } | { state: "ready"; packs: number; art: number } | { state: "error" };
export type CacheClear = { state: "idle" } | { state: "clearing" } | { state: "done"; freed: number; skipped: number } | { state: "error" };

/** The cache panel: a newer usage read voids older answers; clearing is refused while busy. */
export function createCachePanel(invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>, lockHeld: () => boolean) {
  const store = createStore<{ usage: CacheUsage; clear: CacheClear }>()(() => ({ usage: { state: "loading" }, clear: { state: "idle" } }));
  let reads = 0;
  const readUsage = async () => {
    const mine = ++reads;
    store.setState({ usage: { state: "loading" } });
    try {
      const u: Partial<WireAnswer<"cache_usage">> = (await invoke<WireAnswer<"cache_usage"> | null>("cache_usage")) ?? {};
      if (mine !== reads) return;
      store.setState({ usage: { state: "ready", packs: typeof u.packs === "number" ? u.packs : 0, art: typeof u.art === "number" ? u.art : 0 } });
    } catch {
      if (mine === reads) store.setState({ usage: { state: "error" } });
    }
  };
  return {
    store,
    open: () => {
      if (store.getState().clear.state !== "clearing") store.setState({ clear: { state: "idle" } });
      return readUsage();
    },
    clear: async () => {
      if (lockHeld() || store.getState().clear.state === "clearing") return;
      store.setState({ clear: { state: "clearing" } });
      try {
        const r: Partial<WireAnswer<"clear_cache">> = (await invoke<WireAnswer<"clear_cache"> | null>("clear_cache")) ?? {};
        store.setState({ clear: { state: "done", freed: typeof r.freed === "number" ? r.freed : 0, skipped: typeof r.skipped === "number" ? r.skipped : 0 } });
      } catch {
        store.setState({ clear: { state: "error" } });
      }
      await readUsage();
    },
  };
}

export interface CloudSaveState {
  /** The row shows only while cloud saves are available. */
  visible: boolean;
  /** The switch's value; null until a read answers. */
  automatic: boolean | null;
  writing: boolean;
  error: "read" | "write" | null;
}

/**
 * The automatic cloud-save upload switch while the settings dialog is open.
 * A null answer means cloud saves are not available here and hides the row;
 * a failed read keeps the row as it was (so a failed first read leaves it
 * hidden). An availability event of false drops the read in flight.
 */
export function createCloudSaveSwitch(invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>) {
  const store = createStore<CloudSaveState>()(() => ({ visible: false, automatic: null, writing: false, error: null }));
  let generation = 0;
  const valueOf = (answer: WireAnswer<"cloud_save_settings_get"> | WireAnswer<"cloud_save_settings_set"> | undefined): boolean | null => {
    if (typeof answer !== "object" || answer === null) return null;
    return answer.automaticCloudBackup === true;
  };
  const read = async () => {
    const mine = ++generation;
    store.setState({ error: null });
    try {
      const answer = await invoke<WireAnswer<"cloud_save_settings_get">>("cloud_save_settings_get");
      if (mine !== generation) return;
      if (answer === null || typeof answer !== "object") store.setState({ visible: false, automatic: null });
      else store.setState({ visible: true, automatic: valueOf(answer) });
    } catch {
      if (mine === generation) store.setState({ automatic: null, error: "read" });
    }
  };
  return {
    store,
    read,
    availabilityChanged: (available: boolean) => {
      if (available) return read();
      generation += 1;
      store.setState({ visible: false });
      return Promise.resolve();
    },
    change: async (enabled: boolean) => {
      const s = store.getState();
      if (s.writing || s.automatic === null) return;
      store.setState({ writing: true, error: null });
      try {
        const answer = await invoke<WireAnswer<"cloud_save_settings_set">>("cloud_save_settings_set", { enabled });
        store.setState({ automatic: valueOf(answer) ?? s.automatic });
      } catch {
        store.setState({ error: "write" });
      } finally {
        store.setState({ writing: false });
      }
    },
  };
}
