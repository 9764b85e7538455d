import type { ToolStore } from "./tools";

// The window keeps the tool list fresh for the whole run (at start, when the
// window comes back or becomes visible, every five minutes), and reads the
// account-link flag after it: the flag is read once the list was fetched,
// again whenever the list's fetch time changes, and on every window focus
// once a first read completed.

export const TOOL_LIST_TICK_MS = 5 * 60_000;

export interface ToolListWatchDeps {
  tools: Pick<ToolStore, "store" | "refreshIfStale">;
  readFlags: () => Promise<void>;
  flagsRead: () => boolean;
  onFocus: (handler: () => void) => () => void;
  onVisible: (handler: () => void) => () => void;
  setInterval: (fn: () => void, ms: number) => unknown;
  clearInterval: (handle: unknown) => void;
}

export function watchToolList(deps: ToolListWatchDeps): () => void {
  let stopped = false;
  const refresh = () => deps.tools.refreshIfStale().catch(() => undefined);
  if (deps.tools.store.getState().refreshedAt !== null) {
    void deps.readFlags();
  } else {
    void refresh().then(() => {
      // A fetched list reads the flag through its fetch time below.
      if (!stopped && deps.tools.store.getState().refreshedAt === null) void deps.readFlags();
    });
  }
  let fetchedAt = deps.tools.store.getState().refreshedAt;
  const unsubscribe = deps.tools.store.subscribe((s) => {
    if (s.refreshedAt === fetchedAt) return;
    fetchedAt = s.refreshedAt;
    void deps.readFlags();
  });
  const stopFocus = deps.onFocus(() => {
    void refresh();
    if (deps.flagsRead()) void deps.readFlags();
  });
  const stopVisible = deps.onVisible(() => void refresh());
  const timer = deps.setInterval(() => void refresh(), TOOL_LIST_TICK_MS);
  return () => {
    stopped = true;
    unsubscribe();
    stopFocus();
    stopVisible();
    deps.clearInterval(timer);
  };
}
