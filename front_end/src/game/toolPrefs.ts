import { readToolLifecycle, type ToolLifecycle, type ToolPrefs } from "../prefs/preferences";

// The tool preferences the automation works from, kept in local storage
// beside the tray switch ("ridod.tool-lifecycle"): whether tools open with
// their game, whether missing tools are prepared automatically, which tools
// were prepared once, and which package digests an automatic update already
// tried. The claims are what keep the automation from doing a thing twice:
// a tool is prepared at most once (a removed tool stays removed), and an
// automatic update never runs twice for one package, even after a restart,
// because the claim is written before the update starts.

export interface ToolPrefsDeps {
  read: () => ToolLifecycle;
  write: (next: ToolLifecycle) => void;
}

export interface ToolPrefsStore {
  get: () => ToolLifecycle;
  autoOpen: (id: string) => boolean;
  setAutoOpen: (id: string, on: boolean) => void;
  setAutoPrepare: (on: boolean) => void;
  prepared: (id: string) => boolean;
  /** True the first time for a tool, then false: the tool counts as prepared from now on. */
  claimPreparation: (id: string) => boolean;
  attempted: (id: string, sha256: string) => boolean;
  /** True once per tool and package digest; false for a digest that is not 64 hexadecimal digits. */
  claimUpdate: (id: string, sha256: string) => boolean;
  /** Calls `changed` after every write made through this store. */
  subscribe: (changed: () => void) => () => void;
}

const DIGEST = /^[0-9a-fA-F]{64}$/;

/** The digest as it is kept (lower case), or null when it is not a package digest. */
export function normalDigest(sha256: string | null | undefined): string | null {
  return typeof sha256 === "string" && DIGEST.test(sha256) ? sha256.toLowerCase() : null;
}

const DEFAULT_TOOL: ToolPrefs = { autoOpen: true, autoPrepared: false };

export function createToolPrefs(deps: ToolPrefsDeps): ToolPrefsStore {
  const listeners = new Set<() => void>();
  // Every write starts from a fresh read, so the tray switch's writes and
  // ours never undo each other; the read also normalises what was stored.
  const update = (change: (lifecycle: ToolLifecycle) => ToolLifecycle | null): boolean => {
    const next = change(readToolLifecycle(JSON.stringify(deps.read())));
    if (!next) return false;
    deps.write(next);
    listeners.forEach((changed) => changed());
    return true;
  };
  const toolOf = (lifecycle: ToolLifecycle, id: string): ToolPrefs => lifecycle.tools[id] ?? DEFAULT_TOOL;
  const withTool = (lifecycle: ToolLifecycle, id: string, prefs: ToolPrefs): ToolLifecycle => ({ ...lifecycle, tools: { ...lifecycle.tools, [id]: prefs } });

  return {
    get: () => deps.read(),
    autoOpen: (id) => toolOf(deps.read(), id).autoOpen,
    setAutoOpen: (id, on) => void update((l) => (toolOf(l, id).autoOpen === on ? null : withTool(l, id, { ...toolOf(l, id), autoOpen: on }))),
    setAutoPrepare: (on) => void update((l) => (l.autoPrepare === on ? null : { ...l, autoPrepare: on })),
    prepared: (id) => toolOf(deps.read(), id).autoPrepared,
    claimPreparation: (id) => update((l) => (toolOf(l, id).autoPrepared ? null : withTool(l, id, { ...toolOf(l, id), autoPrepared: true }))),
    attempted: (id, sha256) => {
      const digest = normalDigest(sha256);
      return digest === null || (toolOf(deps.read(), id).attemptedUpdates ?? []).includes(digest);
    },
    claimUpdate: (id, sha256) => {
      const digest = normalDigest(sha256);
      if (digest === null) return false;
      return update((l) => {
        const prefs = toolOf(l, id);
        const tried = prefs.attemptedUpdates ?? [];
        return tried.includes(digest) ? null : withTool(l, id, { ...prefs, attemptedUpdates: [...tried, digest] });
      });
    },
    subscribe: (changed) => {
      listeners.add(changed);
      return () => void listeners.delete(changed);
    },
  };
}
