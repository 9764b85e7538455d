import { compareVersions } from "./toolCards";
import { normalDigest, type ToolPrefsStore } from "./toolPrefs";
import { toolContext, type Probe, type Tool, type ToolsState, type ToolStore } from "./tools";

// What the program does with runtime tools on its own: it installs a tool
// once after the user agreed (preparation), updates installed tools while
// nothing of theirs runs, opens them when their game starts, and finishes
// installs the back end says were interrupted. All of it is retried by the
// next `reconcile` when it cannot run now, so a back end that cannot answer
// yet only means that nothing happens.
//
// The rules that keep it from surprising the user:
// - a game just found is left alone for 10 s, a game being launched for up
//   to 60 s (or until its process is reported), a running game always;
// - a tool opens once per game process, never again for the same process;
// - an update runs at most once per package digest (claimed in the stored
//   preferences before it starts), never on a metered network;
// - while the user quits or the program updates itself nothing starts;
// - `stop` ends everything: work started before it finds a newer generation
//   and drops what it was about to do.

export interface WatchedInstall {
  game: string;
  /** The tool region key of the install, or null. */
  region: string | null;
  installRoot: string;
  source: string;
  platform: string | null;
}

/** The game page on screen: its game, region key and found folder (if any). */
export interface PageContext {
  game: string;
  region: string | null;
  folder: { path: string; source: string; platform: string | null } | null;
}

export interface Suspension {
  isSuspended: () => boolean;
  setSuspended: (suspended: boolean) => void;
  /** Calls `changed` whenever the flag changes. */
  subscribe: (changed: () => void) => () => void;
}

export interface ToolAutomationDeps {
  tools: Pick<ToolStore, "store" | "install" | "launch" | "isActive" | "isHeld" | "pollRunning">;
  prefs: Pick<ToolPrefsStore, "get" | "autoOpen" | "prepared" | "claimPreparation" | "attempted" | "claimUpdate" | "subscribe">;
  invoke: <T>(cmd: string, args: Record<string, unknown>) => Promise<T>;
  signedIn: () => boolean;
  agreed: () => boolean;
  syncConsent: () => Promise<void>;
  suspension: Suspension;
  /** Calls `changed` when the sign-in or the agreement changes. */
  watchChanges: (changed: () => void) => () => void;
  now: () => number;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
}

export interface ToolAutomation {
  start: () => void;
  reconcile: () => Promise<void>;
  /** A "game-process" event. */
  event: (payload: unknown) => void;
  watches: (installs: readonly WatchedInstall[]) => void;
  page: (context: PageContext | null) => void;
  beginLaunch: (game: string) => void;
  installed: (id: string) => void;
  updated: (id: string) => void;
  suspend: () => void;
  resume: () => void;
  isSuspended: () => boolean;
  stop: () => void;
}

export const FIRST_SEEN_HOLD_MS = 10_000;
export const LAUNCH_HOLD_MS = 60_000;
export const RESUME_RETRY_MS = 10_000;
export const RUNTIME_CHECK_DELAYS_MS = [0, 15_000, 60_000] as const;
const MAX_PID = 4_294_967_295;

/** The GTA6 maker tools claim their preparation only once their install really starts. */
export const MAKER_TOOLS = new Set(["trellan-map", "trellan-doctor", "trellan-saves", "trellan-launcher"]);
/** Games whose page prepares tools only once an install folder was found. */
export const PAGE_NEEDS_FOLDER = new Set(["aion2", "pbz"]);

/** A folder as the back end and the page may spell it: case, "\" or "/", a trailing separator. */
export function sameFolder(a: string, b: string): boolean {
  const norm = (p: string) => p.replace(/\\/g, "/").replace(/\/+$/, "").toLowerCase();
  return norm(a) === norm(b);
}

export interface GameProcess {
  game: string;
  pid: number;
  state: string;
  installRoot: string;
}

/** A "game-process" payload, or null when it is not one (the pid must be 1 to 4294967295). */
export function readGameProcess(raw: unknown): GameProcess | null {
  if (typeof raw !== "object" || raw === null) return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.game !== "string" || typeof r.state !== "string" || typeof r.installRoot !== "string") return null;
  if (typeof r.pid !== "number" || !Number.isInteger(r.pid) || r.pid < 1 || r.pid > MAX_PID) return null;
  return { game: r.game, pid: r.pid, state: r.state, installRoot: r.installRoot };
}

/** What the eligibility rules look at for one tool. */
export interface ToolFacts {
  tool: Tool;
  probe: Probe | undefined;
  manifestReady: boolean;
  signedIn: boolean;
  agreed: boolean;
  autoPrepare: boolean;
  autoOpen: boolean;
  prepared: boolean;
  /** The package digest was already tried by an automatic update (or is not a digest). */
  attempted: boolean;
  toolRunning: boolean;
  gameRunning: boolean;
  launchHeld: boolean;
  gameReady: boolean;
  paused: boolean;
  installing: boolean;
  resuming: boolean;
}

const installed = (f: Pick<ToolFacts, "probe">) => f.probe?.install === "installed";

/** An update is there: a listed tool whose installed version is older than its package. */
export function updateAvailable(tool: Tool, probe: Probe | undefined): boolean {
  const want = tool.package?.version;
  if (!tool.listed || probe?.install !== "installed" || !probe.version || !want) return false;
  return (compareVersions(probe.version, want) ?? 0) < 0;
}

/** Why the tool is not opened with its game, or null when it is. */
export function openBlocker(f: ToolFacts): string | null {
  if (f.tool.kind !== "runtime") return "kind";
  if (!installed(f)) return "notInstalled";
  if (!f.agreed) return "agreement";
  if (!f.autoOpen) return "autoOpenOff";
  return null;
}

/** Why the tool is not prepared automatically, or null when it is. */
export function prepareBlocker(f: ToolFacts): string | null {
  if (!f.manifestReady) return "manifest";
  if (!f.tool.listed) return "delisted";
  if (f.tool.kind !== "runtime") return "kind";
  // An unknown probe is not "not installed": nothing is installed over a tool we cannot see.
  if (f.probe?.install !== "notInstalled") return "installed";
  if (!f.tool.package) return "package";
  if (!f.signedIn) return "signedOut";
  if (!f.agreed) return "agreement";
  if (!f.autoPrepare) return "autoPrepareOff";
  if (f.prepared) return "prepared";
  return null;
}

/** Why the tool is not updated automatically, or null when it is. */
export function updateBlocker(f: ToolFacts): string | null {
  if (!f.manifestReady) return "manifest";
  if (f.tool.kind !== "runtime") return "kind";
  if (!f.tool.package) return "package";
  if (!updateAvailable(f.tool, f.probe)) return "noUpdate";
  if (!f.signedIn) return "signedOut";
  if (!f.agreed) return "agreement";
  if (!f.autoOpen) return "autoOpenOff";
  if (f.attempted) return "attempted";
  if (f.toolRunning) return "toolRunning";
  if (f.gameRunning) return "gameRunning";
  if (f.launchHeld) return "launchHeld";
  if (!f.gameReady) return "gameNotReady";
  if (f.paused) return "paused";
  if (f.installing) return "installing";
  if (f.resuming) return "resuming";
  return null;
}

interface KnownProcess {
  game: string;
  install: WatchedInstall;
}

export function createToolAutomation(deps: ToolAutomationDeps): ToolAutomation {
  let started = false;
  let generation = 0;
  let installs: WatchedInstall[] = [];
  let shownPage: PageContext | null = null;
  const firstSeen = new Map<string, number>();
  const processes = new Map<number, KnownProcess>();
  /** "tool id|pid": opened (or counted as opened) for that process. */
  const opened = new Set<string>();
  const launchHolds = new Map<string, unknown>();
  const installedWhileSuspended = new Set<string>();
  const preparing = new Set<string>();
  const updating = new Set<string>();
  const resuming = new Set<string>();
  /** "tool id|digest" of resumed installs of tools that were not installed: once per run. */
  const resumeClaims = new Set<string>();
  const resumeRetry = new Map<string, unknown>();
  const timers = new Set<unknown>();
  const unsubscribers: Array<() => void> = [];

  // lifecycle_watch: one call at a time, the newest list after it.
  let watchSent = "[]";
  let watchBusy = false;
  let watchWanted: string | null = null;

  const later = (fn: () => void, ms: number) => {
    const handle = deps.setTimer(() => {
      timers.delete(handle);
      fn();
    }, ms);
    timers.add(handle);
    return handle;
  };
  const openKey = (id: string, pid: number) => `${id}|${pid}`;
  const suspended = () => deps.suspension.isSuspended();
  const current = (gen: number) => started && gen === generation;
  const pidsOf = (game: string) => [...processes].filter(([, p]) => p.game === game).map(([pid]) => pid);
  const gameRunning = (game: string) => pidsOf(game).length > 0;
  const gameReady = (game: string) => {
    const seen = firstSeen.get(game);
    return seen !== undefined && deps.now() - seen > FIRST_SEEN_HOLD_MS && !gameRunning(game) && !launchHolds.has(game);
  };

  function factsOf(state: ToolsState, tool: Tool): ToolFacts {
    const prefs = deps.prefs.get();
    const digest = tool.package?.sha256 ?? null;
    return {
      tool,
      probe: state.probes[tool.id],
      manifestReady: state.manifest === "ready",
      signedIn: deps.signedIn(),
      agreed: deps.agreed(),
      autoPrepare: prefs.autoPrepare,
      autoOpen: deps.prefs.autoOpen(tool.id),
      prepared: deps.prefs.prepared(tool.id),
      attempted: digest === null || deps.prefs.attempted(tool.id, digest),
      toolRunning: state.runs[tool.id]?.running === true,
      gameRunning: gameRunning(tool.game),
      launchHeld: launchHolds.has(tool.game),
      gameReady: gameReady(tool.game),
      paused: state.tasks[tool.id]?.stage === "paused",
      installing: deps.tools.isActive(tool.id) || deps.tools.isHeld(tool.id) || preparing.has(tool.id) || updating.has(tool.id),
      resuming: resuming.has(tool.id) || state.resumeTools.includes(tool.id),
    };
  }
  const toolOf = (id: string) => deps.tools.store.getState().tools.find((t) => t.id === id);

  async function metered(): Promise<boolean> {
    try {
      return (await deps.invoke<unknown>("network_metered", {})) !== false;
    } catch {
      // Not knowing counts as metered: the work waits for the next reconcile.
      return true;
    }
  }

  async function toolRunsNow(id: string): Promise<boolean> {
    await deps.tools.pollRunning([id]);
    return deps.tools.store.getState().runs[id]?.running === true;
  }

  function openFor(tool: Tool, pid: number, gen: number): void {
    const key = openKey(tool.id, pid);
    const proc = processes.get(pid);
    if (!proc || opened.has(key)) return;
    opened.add(key);
    void (async () => {
      try {
        await deps.syncConsent();
      } catch {
        opened.delete(key);
        return;
      }
      const state = deps.tools.store.getState();
      const stillTool = state.tools.find((t) => t.id === tool.id);
      if (!current(gen) || suspended() || processes.get(pid) !== proc || !stillTool || openBlocker(factsOf(state, stillTool)) !== null) {
        if (current(gen)) opened.delete(key);
        return;
      }
      const install = proc.install;
      const context = toolContext(tool.game, install.region, { path: install.installRoot, source: install.source, platform: install.platform });
      await deps.tools.launch(tool.id, "autoOpen", { ...context, gamePid: pid });
    })();
  }

  function openForProcesses(id: string, gen: number): void {
    const tool = toolOf(id);
    if (!tool) return;
    for (const pid of pidsOf(tool.game)) openFor(tool, pid, gen);
  }

  function prepare(tool: Tool, gen: number): void {
    preparing.add(tool.id);
    void (async () => {
      try {
        if (await metered()) return;
        if (!current(gen) || suspended()) return;
        const maker = MAKER_TOOLS.has(tool.id);
        if (!maker && !deps.prefs.claimPreparation(tool.id)) return;
        const ok = await deps.tools.install(tool.id, {
          automatic: true,
          canStart: () => current(gen),
          ...(maker ? { claimStart: () => deps.prefs.claimPreparation(tool.id) } : {}),
        });
        if (ok && current(gen)) automation.installed(tool.id);
      } finally {
        preparing.delete(tool.id);
      }
    })();
  }

  function update(tool: Tool, gen: number): void {
    const digest = tool.package?.sha256;
    if (!digest) return;
    updating.add(tool.id);
    void (async () => {
      try {
        if (await metered()) return;
        if (await toolRunsNow(tool.id)) return;
        if (!current(gen) || suspended()) return;
        const ok = await deps.tools.install(tool.id, {
          automatic: true,
          canStart: () => current(gen) && !gameRunning(tool.game) && !launchHolds.has(tool.game),
          claimStart: () => deps.prefs.claimUpdate(tool.id, digest),
        });
        if (ok && current(gen)) automation.updated(tool.id);
      } finally {
        updating.delete(tool.id);
      }
    })();
  }

  function retryResumeLater(id: string): void {
    if (resumeRetry.has(id)) return;
    resumeRetry.set(
      id,
      later(() => {
        resumeRetry.delete(id);
        void automation.reconcile();
      }, RESUME_RETRY_MS),
    );
  }

  async function gameRunsForUpdate(game: string): Promise<boolean> {
    for (const install of installs.filter((i) => i.game === game)) {
      try {
        if ((await deps.invoke<unknown>("game_running", { gameKey: game, installPath: install.installRoot, forToolUpdate: true })) !== false) return true;
      } catch {
        return true;
      }
    }
    return false;
  }

  function resume(tool: Tool, gen: number): void {
    const digest = tool.package?.sha256 ?? null;
    if (resuming.has(tool.id) || digest === null || normalDigest(digest) === null) return;
    const state = deps.tools.store.getState();
    const probe = state.probes[tool.id];
    if (!tool.listed || state.tasks[tool.id]?.stage === "paused" || deps.tools.isActive(tool.id)) return;
    const isInstalled = probe?.install === "installed";
    if (isInstalled) {
      if (!updateAvailable(tool, probe) || deps.prefs.attempted(tool.id, digest) || !gameReady(tool.game)) return;
    } else if (probe?.install !== "notInstalled" || resumeClaims.has(`${tool.id}|${normalDigest(digest)}`)) return;
    resuming.add(tool.id);
    void (async () => {
      try {
        if (tool.kind === "runtime") {
          const wait = (await gameRunsForUpdate(tool.game)) || (await toolRunsNow(tool.id)) || (await metered());
          if (wait) {
            if (current(gen)) retryResumeLater(tool.id);
            return;
          }
        }
        const now = deps.tools.store.getState();
        const still = now.tools.find((t) => t.id === tool.id);
        const stillWanted = current(gen) && !suspended() && deps.signedIn() && deps.agreed() && now.resumeTools.includes(tool.id);
        if (!stillWanted || still?.package?.sha256 !== digest) return;
        const claim = isInstalled
          ? () => deps.prefs.claimUpdate(tool.id, digest)
          : () => {
              const key = `${tool.id}|${normalDigest(digest)}`;
              if (resumeClaims.has(key)) return false;
              resumeClaims.add(key);
              return true;
            };
        await deps.tools.install(tool.id, { automatic: true, resumeSha256: digest, claimStart: claim, canStart: () => current(gen) });
      } finally {
        resuming.delete(tool.id);
      }
    })();
  }

  function reconcileNow(): void {
    if (!started) return;
    const gen = generation;
    const state = deps.tools.store.getState();
    // (a) a tool already running counts as opened for its game's processes.
    for (const tool of state.tools) {
      if (tool.kind !== "runtime" || state.runs[tool.id]?.running !== true) continue;
      for (const pid of pidsOf(tool.game)) opened.add(openKey(tool.id, pid));
    }
    // (b)
    if (suspended()) return;
    // (c) interrupted installs and updates.
    if (state.manifest === "ready" && deps.signedIn() && deps.agreed()) {
      for (const id of state.resumeTools) {
        const tool = state.tools.find((t) => t.id === id);
        if (tool?.package) resume(tool, gen);
      }
    }
    // (d)
    for (const id of [...installedWhileSuspended]) {
      installedWhileSuspended.delete(id);
      openForProcesses(id, gen);
    }
    // (e) an installed tool never needs preparing again, even after its removal.
    for (const tool of state.tools) {
      if (tool.kind === "runtime" && state.probes[tool.id]?.install === "installed" && !deps.prefs.prepared(tool.id)) deps.prefs.claimPreparation(tool.id);
    }
    // (f)
    for (const [pid, proc] of processes) {
      for (const tool of state.tools) {
        if (tool.game !== proc.game || opened.has(openKey(tool.id, pid))) continue;
        if (openBlocker(factsOf(state, tool)) === null) openFor(tool, pid, gen);
      }
    }
    // (g) tools of running games and of the page on screen.
    const games = new Set([...processes.values()].map((p) => p.game));
    if (shownPage && (!PAGE_NEEDS_FOLDER.has(shownPage.game) || shownPage.folder)) games.add(shownPage.game);
    for (const tool of state.tools) {
      if (!games.has(tool.game) || resuming.has(tool.id) || preparing.has(tool.id) || deps.tools.isActive(tool.id)) continue;
      if (prepareBlocker(factsOf(state, tool)) === null) prepare(tool, gen);
    }
    // (h)
    for (const tool of state.tools) {
      if (updateBlocker(factsOf(state, tool)) === null) update(tool, gen);
    }
  }

  let queued: Promise<void> | null = null;
  function reconcile(): Promise<void> {
    // Changes often come in bursts (a manifest, then its probes): one pass after them.
    queued ??= Promise.resolve().then(() => {
      queued = null;
      reconcileNow();
    });
    return queued;
  }

  function sendWatches(): void {
    if (watchBusy || watchWanted === null || watchWanted === watchSent) return;
    const list = watchWanted;
    watchWanted = null;
    watchBusy = true;
    const body = (JSON.parse(list) as WatchedInstall[]).map((i) => ({ game: i.game, region: i.region, installRoot: i.installRoot }));
    void deps
      .invoke("lifecycle_watch", { installs: body })
      .then(
        () => {
          watchSent = list;
        },
        () => undefined,
      )
      .finally(() => {
        watchBusy = false;
        sendWatches();
      });
  }

  function holdGameLaunch(game: string): void {
    const earlier = launchHolds.get(game);
    if (earlier !== undefined) deps.clearTimer(earlier);
    launchHolds.set(
      game,
      later(() => {
        launchHolds.delete(game);
        void reconcile();
      }, LAUNCH_HOLD_MS),
    );
  }

  function endGameLaunch(game: string): void {
    const hold = launchHolds.get(game);
    if (hold === undefined) return;
    deps.clearTimer(hold);
    timers.delete(hold);
    launchHolds.delete(game);
  }

  const automation: ToolAutomation = {
    start: () => {
      if (started) return;
      started = true;
      generation += 1;
      let last = deps.tools.store.getState();
      unsubscribers.push(
        deps.tools.store.subscribe((s) => {
          // Runs and install progress change all the time; they do not make new work.
          const relevant = s.tools !== last.tools || s.probes !== last.probes || s.removals !== last.removals || s.manifest !== last.manifest || s.resumeTools !== last.resumeTools;
          last = s;
          if (relevant) void reconcile();
        }),
        deps.prefs.subscribe(() => void reconcile()),
        deps.watchChanges(() => void reconcile()),
        deps.suspension.subscribe(() => void reconcile()),
      );
      void reconcile();
    },
    reconcile,
    event: (payload) => {
      if (!started) return;
      const proc = readGameProcess(payload);
      if (!proc) return;
      if (proc.state === "exited") {
        processes.delete(proc.pid);
        for (const key of [...opened]) if (key.endsWith(`|${proc.pid}`)) opened.delete(key);
        // The game may be ready for updates now.
        void reconcile();
        return;
      }
      const install = installs.find((i) => i.game === proc.game && sameFolder(i.installRoot, proc.installRoot));
      if (!install) return;
      const known = processes.get(proc.pid);
      if (!known || known.game !== proc.game || known.install !== install) processes.set(proc.pid, { game: proc.game, install });
      endGameLaunch(proc.game);
      void reconcile();
    },
    watches: (list) => {
      if (!started) return;
      installs = list.map((i) => ({ ...i }));
      for (const game of new Set(installs.map((i) => i.game))) {
        if (firstSeen.has(game)) continue;
        firstSeen.set(game, deps.now());
        later(() => void reconcile(), FIRST_SEEN_HOLD_MS + 1);
      }
      watchWanted = JSON.stringify(installs);
      sendWatches();
      void reconcile();
    },
    page: (context) => {
      shownPage = context;
      void reconcile();
    },
    beginLaunch: (game) => {
      if (!started) return;
      holdGameLaunch(game);
    },
    installed: (id) => {
      if (suspended()) installedWhileSuspended.add(id);
      void reconcile();
    },
    updated: (id) => {
      const tool = toolOf(id);
      if (!tool || !started) return;
      if (tool.gameMod) for (const pid of pidsOf(tool.game)) opened.add(openKey(id, pid));
      else openForProcesses(id, generation);
      const check = () => {
        for (const install of installs.filter((i) => i.game === tool.game)) {
          void deps.invoke("runtime_check", { game: tool.game, root: install.installRoot }).catch(() => undefined);
        }
      };
      for (const delay of RUNTIME_CHECK_DELAYS_MS) {
        if (delay === 0) check();
        else later(check, delay);
      }
    },
    suspend: () => deps.suspension.setSuspended(true),
    resume: () => {
      deps.suspension.setSuspended(false);
      void reconcile();
    },
    isSuspended: suspended,
    stop: () => {
      if (!started) return;
      started = false;
      generation += 1;
      unsubscribers.splice(0).forEach((off) => off());
      timers.forEach((handle) => deps.clearTimer(handle));
      timers.clear();
      launchHolds.clear();
      resumeRetry.clear();
      processes.clear();
      opened.clear();
      firstSeen.clear();
      installedWhileSuspended.clear();
      installs = [];
      shownPage = null;
      watchWanted = "[]";
      sendWatches();
    },
  };
  return automation;
}
