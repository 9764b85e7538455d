import { createStore, type StoreApi } from "zustand/vanilla";
import type { RowTool } from "../library/toolBadges";
import type { WireAnswer } from "../ipc/wireForms";

// The maker's external tools as the front end knows them: the manifest the
// back end keeps, one probe per tool (installed or not, which version), the
// run of each tool and its install task. Everything here comes from the back
// end's answers; when the back end cannot give the manifest the store says
// so ("unavailable") and knows no tools, so no page and no home card shows a
// tool that nobody could install or open.

export type ToolKind = "runtime" | "content";

/** The game mod a tool puts into its game, under a managed runtime: what the back end writes as the install's `gameMod`. */
export type GameMod = NonNullable<WireAnswer<"ext_tools_manifest">["tools"][number]["install"]["gameMod"]>;

export interface ToolPackage {
  size: number | null;
  version: string | null;
  sha256: string | null;
}

export interface Tool {
  id: string;
  game: string;
  name: string;
  summary: string;
  description: string[];
  kind: ToolKind;
  listed: boolean;
  package: ToolPackage | null;
  /** Null for a tool that installs no game mod. */
  gameMod: GameMod | null;
  purgeOnUninstall: boolean;
  contract: { min: number | null; max: number | null };
  minLanternhall: string | null;
  permissions: string[];
  preview: string | null;
}

export type InstallState = "installed" | "notInstalled" | "unknown";

export interface Probe {
  id: string;
  install: InstallState;
  version: string | null;
  needsReinstall: boolean;
}

export type RunError = { kind: "spawnFailed"; osCode: number | null } | { kind: "exitedEarly"; exitCode: number | null };

export interface Run {
  status: "idle" | "launching" | "failed";
  error: RunError | null;
  token: number;
  action: string | null;
  running: boolean;
}

export type InstallStage = "waitingAgreement" | "download" | "verify" | "install" | "paused" | "failed";

/** Why an install failed, as the back end classes it (plus the agreement sync of the front end). */
export type InstallError =
  | { kind: "download"; raw: string }
  | { kind: "diskFull"; drive: string; need: number; free: number }
  | { kind: "hashMismatch" }
  | { kind: "badSignature"; raw: string }
  | { kind: "installFailed"; code: number | null; raw: string }
  | { kind: "installIncomplete"; code: number }
  | { kind: "unavailable" }
  | { kind: "busy" }
  | { kind: "consentSync"; raw: string };

export interface InstallTask {
  stage: InstallStage;
  done: number;
  total: number | null;
  updatingTo: string | null;
  error: InstallError | null;
  launchPreparation: boolean;
  pauseRequested: boolean;
  /** Started by the automation rather than the user. */
  automatic?: boolean;
}

/** What a caller of `install` may add: the automation's own conditions, and a resumed package. */
export interface InstallOptions {
  launchPreparation?: boolean;
  /** Started by the automation: only for a signed-in user who agreed, never through the sign-in dialog. */
  automatic?: boolean;
  /** Checked again right before the install starts; false drops the task quietly. */
  canStart?: () => boolean;
  /** May still cancel the install after the agreement was synchronised. */
  beforeInstall?: () => boolean | Promise<boolean>;
  /** An automatic install starts only when it wins this claim. */
  claimStart?: () => boolean;
  /** The digest of an interrupted package the back end resumes. */
  resumeSha256?: string;
  /** The page the user installs from: its facts open the tool after a manual install, and name the game in a failure report. */
  context?: LaunchContext;
}

export interface RemovalStep {
  step: string;
  success: boolean;
  skipped: boolean;
  warning: boolean;
  detail: string | null;
}

export interface Removal {
  busy: boolean;
  report: RemovalStep[];
  error: string | null;
  automatic?: boolean;
}

export type RemovalAnswer = "removed" | "skipped" | "failed";

/** Why an automatic removal did not run; the back end's own reasons come in its report. */
export const AUTO_SKIP_REASONS = [
  "alreadyTried",
  "operationBusy",
  "jobBusy",
  "frontendBusy",
  "gameRunning",
  "notEligible",
  "probeFailed",
  "requestFailed",
  "guardFailed",
  "failureLimit",
  "historyUnreadable",
  "stateUnavailable",
  "retryExhausted",
] as const;
export type AutoSkipReason = (typeof AUTO_SKIP_REASONS)[number];

/** The answer of an automatic removal: the reason of a known automaticSkipped step, else the plain answer. */
export function automaticRemovalAnswer(report: readonly RemovalStep[]): RemovalAnswer | AutoSkipReason {
  for (const step of report) {
    if (step.step !== "automaticSkipped") continue;
    const reason = AUTO_SKIP_REASONS.find((r) => r === step.detail);
    if (reason) return reason;
  }
  return removalAnswer(report);
}

export function readRemovalReport(raw: unknown): RemovalStep[] {
  const steps = isRecord(raw) && Array.isArray(raw.steps) ? raw.steps : Array.isArray(raw) ? raw : [];
  return steps
    .filter(isRecord)
    .filter((s) => typeof s.step === "string")
    .map((s) => ({ step: s.step as string, success: s.success === true, skipped: s.skipped === true, warning: s.warning === true, detail: text(s.detail) }));
}

/**
 * Whether a removal runs: the store then takes no install and no launch of
 * any tool, so whatever would start one waits until it ends.
 */
export function removalRunning(state: Pick<ToolsState, "removals">): boolean {
  return Object.values(state.removals).some((r) => r.busy);
}

/** The removal's outcome: removed when the uninstall step succeeded, skipped when every step was, else failed. */
export function removalAnswer(report: readonly RemovalStep[]): RemovalAnswer {
  if (report.some((s) => s.step === "uninstall" && s.success && !s.skipped)) return "removed";
  if (report.length > 0 && report.every((s) => s.skipped)) return "skipped";
  return "failed";
}

export type ManifestStatus = "idle" | "loading" | "ready" | "unavailable";

export interface ToolsState {
  manifest: ManifestStatus;
  /** Why the last manifest load failed, as the back end said it. */
  manifestError: string | null;
  tools: Tool[];
  resumeTools: string[];
  probes: Record<string, Probe>;
  runs: Record<string, Run>;
  tasks: Record<string, InstallTask>;
  removals: Record<string, Removal>;
  /** Each tool's icon as an image address, null when it has none or it could not be read; absent until asked. */
  icons: Record<string, string | null>;
  /** Each tool's published latest version (null when it has none or it could not be read) and when it was read; absent until asked. */
  latest: Record<string, { version: string | null; at: number }>;
  refreshedAt: number | null;
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown): string | null => (typeof v === "string" ? v : null);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

function readPackage(raw: unknown): ToolPackage | null {
  if (!isRecord(raw)) return null;
  return { size: num(raw.size), version: text(raw.version), sha256: text(raw.sha256) };
}

function readGameMod(raw: unknown): GameMod | null {
  if (!isRecord(raw)) return null;
  const runtime = text(raw.runtime);
  const name = text(raw.name);
  const source = text(raw.source);
  if (runtime === null || name === null || source === null || !Array.isArray(raw.builds)) return null;
  return { runtime, name, source, builds: raw.builds.filter((b): b is string => typeof b === "string") };
}

/** One manifest entry; null when it has no id or game. Unknown kinds count as runtime. */
export function readTool(raw: unknown): Tool | null {
  if (!isRecord(raw)) return null;
  const id = text(raw.id);
  const game = text(raw.game);
  if (!id || !game) return null;
  const install = isRecord(raw.install) ? raw.install : {};
  const contract = isRecord(raw.contract) ? raw.contract : {};
  return {
    id,
    game,
    name: text(raw.name) ?? id,
    summary: text(raw.summary) ?? "",
    description: Array.isArray(raw.description) ? raw.description.filter((l): l is string => typeof l === "string") : [],
    kind: raw.kind === "content" ? "content" : "runtime",
    listed: raw.listed === true,
    package: readPackage(install.package),
    gameMod: readGameMod(install.gameMod),
    purgeOnUninstall: install.purgeOnUninstall === true,
    contract: { min: num(contract.min), max: num(contract.max) },
    minLanternhall: text(raw.minLanternhall),
    permissions: Array.isArray(raw.permissions) ? raw.permissions.filter((p): p is string => typeof p === "string") : [],
    preview: text(raw.preview),
  };
}

export function readManifest(raw: unknown): { tools: Tool[]; resumeTools: string[] } {
  if (!isRecord(raw)) throw new Error("工具清单格式不对");
  const tools = Array.isArray(raw.tools) ? raw.tools.map(readTool).filter((t): t is Tool => t !== null) : [];
  const resumeTools = Array.isArray(raw.resumeTools) ? raw.resumeTools.filter((id): id is string => typeof id === "string") : [];
  return { tools, resumeTools };
}

export function readProbe(raw: unknown): Probe | null {
  if (!isRecord(raw) || typeof raw.id !== "string") return null;
  const install: InstallState = raw.install === "installed" || raw.install === "notInstalled" ? raw.install : "unknown";
  return { id: raw.id, install, version: text(raw.version), needsReinstall: raw.needsReinstall === true };
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (isRecord(error) && typeof error.message === "string") return error.message;
  return JSON.stringify(error);
}

/** The install error a failed `ext_tool_install` stands for; "paused" is not an error. Anything unknown is a download failure with its text. */
export function classifyInstallFailure(error: unknown): InstallError | "paused" {
  const fallback: InstallError = { kind: "download", raw: errorText(error) };
  if (!isRecord(error)) return fallback;
  switch (error.kind) {
    case "paused":
      return "paused";
    case "unavailable":
    case "busy":
    case "hashMismatch":
      return { kind: error.kind };
    case "download":
      return typeof error.raw === "string" ? { kind: "download", raw: error.raw } : fallback;
    case "diskFull": {
      const need = num(error.need);
      const free = num(error.free);
      return typeof error.drive === "string" && need !== null && free !== null ? { kind: "diskFull", drive: error.drive, need, free } : fallback;
    }
    case "badSignature":
      return { kind: "badSignature", raw: text(error.raw) ?? "" };
    case "installFailed":
      return { kind: "installFailed", code: num(error.code), raw: text(error.raw) ?? "" };
    case "installIncomplete": {
      const code = num(error.code);
      return code !== null ? { kind: "installIncomplete", code } : fallback;
    }
    default:
      return fallback;
  }
}

export interface ToolStoreDeps {
  invoke: <T>(cmd: string, args: Record<string, unknown>) => Promise<T>;
  now: () => number;
  /** Hands the user's agreement to the back end before an install. */
  syncConsent: () => Promise<void>;
  /** Runs an action as a signed-in user; false when the user declined. */
  withSignIn: (action: () => Promise<void>) => Promise<boolean>;
  /** Subscribes to "ext-tool-install" progress. */
  onInstallProgress: (handler: (payload: unknown) => void) => () => void;
  setTimer: (fn: () => void, ms: number) => unknown;
  /** The automation is suspended (the app quits or updates itself): nothing is installed or launched. */
  suspended?: () => boolean;
  /** A user is signed in and agreed: automatic installs need both. */
  signedIn?: () => boolean;
  agreed?: () => boolean;
  /** The program installs an update of itself: automatic removals wait. */
  updateRunning?: () => boolean;
  /** A removed tool counts as prepared, so automatic preparation does not bring it back. */
  claimPreparation?: (id: string) => void;
  /**
   * Opens the agreement prompt and resolves true once the same user agreed;
   * false when the prompt closed without agreement or another user signed in.
   */
  askAgreement?: () => Promise<boolean>;
  /** Opens the agreement prompt again for an install that already waits for it. */
  reopenAgreement?: () => void;
  /** Reports a failed install to the error reports. */
  reportError?: (op: string, error: unknown, extra: { code?: string; game?: { key: string; region?: string }; gameDir?: string }) => void;
  log?: (message: string, detail: unknown) => void;
}

export const STALE_MS = 30 * 60_000;
/** Games whose tools can be opened only while the game runs. */
export const GAME_RUNNING_FIRST: ReadonlySet<string> = new Set(["pbz"]);
/** Games the program offers tools for and nothing else: no localization, no voice pack. */
export const TOOLS_ONLY_GAMES: ReadonlySet<string> = new Set(["gta6", "pbz", "torchlightInfinite"]);
export const LAUNCH_SETTLE_MS = 3000;

export interface LaunchContext {
  facts: unknown;
  gameDir: string | null;
  region: string | null;
  gamePid?: number;
  view?: string;
}

export interface ToolStore {
  store: StoreApi<ToolsState>;
  init: () => Promise<void>;
  refreshIfStale: () => Promise<void>;
  /** Reloads the manifest when the last refresh is older than `ms` (or never happened). */
  refreshIfOlder: (ms: number) => Promise<void>;
  probe: (ids: readonly string[]) => Promise<void>;
  /** Reads the icon of each tool not asked yet (once per tool; a failure keeps null). */
  loadIcons: (ids: readonly string[]) => Promise<void>;
  /** Reads the latest version of each tool whose answer is missing or `STALE_MS` old (a failure keeps null). */
  loadLatest: (ids: readonly string[]) => Promise<void>;
  pollRunning: (ids: readonly string[]) => Promise<void>;
  install: (id: string, options?: InstallOptions) => Promise<boolean>;
  /** Marks the tool as held by a game launch until the returned release runs (once). */
  holdForLaunch: (id: string) => () => void;
  isHeld: (id: string) => boolean;
  /** Calls `idle` with the tool's id whenever one of its installs ends. */
  subscribeIdle: (idle: (id: string) => void) => () => void;
  /** Calls `refreshed` after every manifest refresh, once its tools are probed. */
  subscribeRefreshed: (refreshed: () => void) => () => void;
  pause: (id: string) => Promise<void>;
  launch: (id: string, action: string, context: LaunchContext) => Promise<boolean>;
  clearFailures: (ids: readonly string[], includePlay: boolean) => void;
  /**
   * What the tools of a page leave when the page goes: their failed runs
   * (a failed "play" stays, the launch card tells it) and their finished
   * removal results.
   */
  clearPageResults: (ids: readonly string[]) => void;
  remove: (id: string, purge: boolean, automatic?: boolean) => Promise<RemovalAnswer | AutoSkipReason>;
  dismissRemoval: (id: string) => void;
  isActive: (id: string) => boolean;
}

const IDLE_RUN: Run = { status: "idle", error: null, token: 0, action: null, running: false };

export function createToolStore(deps: ToolStoreDeps): ToolStore {
  const store = createStore<ToolsState>()(() => ({
    manifest: "idle",
    manifestError: null,
    tools: [],
    resumeTools: [],
    probes: {},
    runs: {},
    tasks: {},
    removals: {},
    icons: {},
    latest: {},
    refreshedAt: null,
  }));
  let loading: Promise<void> | null = null;
  // Per tool: a probe that started before an install or removal is stale.
  const changes = new Map<string, number>();
  const active = new Set<string>();
  const holds = new Map<string, number>();
  const idleListeners = new Set<(id: string) => void>();
  const refreshedListeners = new Set<() => void>();
  const suspended = () => deps.suspended?.() === true;
  const removing = () => removalRunning(store.getState());

  const setRun = (id: string, run: Partial<Run>) =>
    store.setState((s) => ({ runs: { ...s.runs, [id]: { ...(s.runs[id] ?? IDLE_RUN), ...run } } }));
  const setTask = (id: string, task: InstallTask | null) =>
    store.setState((s) => {
      const tasks = { ...s.tasks };
      if (task) tasks[id] = task;
      else delete tasks[id];
      return { tasks };
    });

  async function probe(ids: readonly string[]): Promise<void> {
    if (ids.length === 0) return;
    const asked = new Map(ids.map((id) => [id, changes.get(id) ?? 0]));
    let answer: unknown;
    try {
      answer = await deps.invoke<unknown>("ext_tools_probe", { ids: [...ids] });
    } catch {
      return;
    }
    if (!Array.isArray(answer)) return;
    const probes = { ...store.getState().probes };
    let changed = false;
    for (const raw of answer) {
      const p = readProbe(raw);
      if (!p || !asked.has(p.id) || asked.get(p.id) !== (changes.get(p.id) ?? 0)) continue;
      if (JSON.stringify(probes[p.id]) === JSON.stringify(p)) continue;
      probes[p.id] = p;
      changed = true;
    }
    if (changed) store.setState({ probes });
  }

  // Per tool, once for the store's lifetime: the read of its icon.
  const iconReads = new Map<string, Promise<void>>();
  function loadIcons(ids: readonly string[]): Promise<void> {
    const reads = ids.map((id) => {
      let read = iconReads.get(id);
      if (!read) {
        read = deps.invoke<unknown>("ext_tool_icon", { id }).then(
          (answer) => (typeof answer === "string" && answer.startsWith("data:image/") ? answer : null),
          () => null,
        ).then((icon) => store.setState((s) => ({ icons: { ...s.icons, [id]: icon } })));
        iconReads.set(id, read);
      }
      return read;
    });
    return Promise.all(reads).then(() => undefined);
  }

  // Per tool: the read of its latest version under way.
  const latestReads = new Map<string, Promise<void>>();
  function loadLatest(ids: readonly string[]): Promise<void> {
    const reads = ids.map((id) => {
      const known = store.getState().latest[id];
      if (known && deps.now() - known.at < STALE_MS) return undefined;
      let read = latestReads.get(id);
      if (!read) {
        read = deps
          .invoke<unknown>("ext_tool_latest", { id })
          .then(
            (answer) => (typeof answer === "string" && answer !== "" ? answer : null),
            () => null,
          )
          .then((version) => store.setState((s) => ({ latest: { ...s.latest, [id]: { version, at: deps.now() } } })))
          .finally(() => latestReads.delete(id));
        latestReads.set(id, read);
      }
      return read;
    });
    return Promise.all(reads).then(() => undefined);
  }

  function init(): Promise<void> {
    loading ??= (async () => {
      store.setState({ manifest: "loading" });
      try {
        const manifest = readManifest(await deps.invoke<unknown>("ext_tools_manifest", { refresh: true }));
        store.setState({ tools: manifest.tools, resumeTools: manifest.resumeTools, refreshedAt: deps.now(), manifestError: null });
        await probe(manifest.tools.map((t) => t.id));
        store.setState({ manifest: "ready" });
        refreshedListeners.forEach((refreshed) => refreshed());
      } catch (error) {
        // The tools known before stay; they are probed again.
        store.setState({ manifest: "unavailable", manifestError: errorText(error) });
        await probe(store.getState().tools.map((t) => t.id));
      }
    })().finally(() => {
      loading = null;
    });
    return loading;
  }

  function refreshIfOlder(ms: number): Promise<void> {
    const at = store.getState().refreshedAt;
    return at === null || deps.now() - at >= ms ? init() : Promise.resolve();
  }

  function markInstalled(id: string, version: string | null): void {
    changes.set(id, (changes.get(id) ?? 0) + 1);
    store.setState((s) => ({ probes: { ...s.probes, [id]: { id, install: "installed", version, needsReinstall: false } } }));
  }

  async function install(id: string, options: InstallOptions = {}): Promise<boolean> {
    const automatic = options.automatic === true;
    const allowedNow = () => deps.signedIn?.() !== false && deps.agreed?.() !== false;
    if (suspended() || removing()) return false;
    if (active.has(id)) {
      // Asked again while the first request waits for the agreement: show the prompt again.
      if (!automatic && store.getState().tasks[id]?.stage === "waitingAgreement") deps.reopenAgreement?.();
      return false;
    }
    if (automatic && !allowedNow()) return false;
    const tool = store.getState().tools.find((t) => t.id === id);
    const earlier = store.getState().tasks[id];
    const base: InstallTask = {
      stage: "download",
      // A paused or failed task's bytes stay: the back end resumes the download.
      done: earlier && (earlier.stage === "paused" || earlier.stage === "failed") ? earlier.done : 0,
      total: tool?.package?.size ?? null,
      updatingTo: null,
      error: null,
      launchPreparation: options.launchPreparation === true || holds.has(id),
      pauseRequested: false,
      automatic,
    };
    if (!tool?.package) {
      if (!automatic) setTask(id, { ...base, stage: "failed", error: { kind: "unavailable" } });
      return false;
    }
    const probeNow = store.getState().probes[id];
    if (probeNow?.install === "installed" && probeNow.version !== tool.package.version) base.updatingTo = tool.package.version;
    active.add(id);
    let installed = false;
    const stop = deps.onInstallProgress((payload) => {
      if (!isRecord(payload) || payload.id !== id) return;
      const task = store.getState().tasks[id];
      if (!task || task.stage === "paused" || task.stage === "failed") return;
      const stage = payload.stage === "verify" || payload.stage === "install" ? payload.stage : "download";
      setTask(id, { ...task, stage, done: num(payload.done) ?? task.done, total: num(payload.total) ?? task.total });
    });
    const run = async () => {
      if (!automatic && deps.agreed?.() === false) {
        setTask(id, { ...base, stage: "waitingAgreement" });
        if ((await deps.askAgreement?.()) !== true) {
          setTask(id, earlier ?? null);
          return;
        }
      }
      setTask(id, base);
      try {
        await deps.syncConsent();
      } catch (error) {
        setTask(id, { ...base, stage: "failed", error: { kind: "consentSync", raw: errorText(error) } });
        return;
      }
      // Things may have changed while the agreement was synchronised.
      const stillWanted =
        !suspended() && (!automatic || allowedNow()) && (options.canStart?.() ?? true) && (options.beforeInstall ? await options.beforeInstall() : true);
      if (!stillWanted || (automatic && options.claimStart && !options.claimStart())) {
        setTask(id, earlier ?? null);
        return;
      }
      const args: Record<string, unknown> = { id };
      if (options.resumeSha256) args.resumeSha256 = options.resumeSha256;
      try {
        const version = await deps.invoke<unknown>("ext_tool_install", args);
        markInstalled(id, text(version) ?? tool.package?.version ?? null);
        // Installed again, the tool is past its last removal, whether or not it opens now.
        clearFinishedRemoval(id);
        setTask(id, null);
        installed = true;
        // The user asked for the tool: open it. A resumed install or one held for a game launch ends here.
        if (!automatic && !options.resumeSha256 && !base.launchPreparation && !holds.has(id) && options.context) {
          await deps.syncConsent().catch(() => undefined);
          await launch(id, "open", options.context);
        }
      } catch (error) {
        const failure = classifyInstallFailure(error);
        const task = store.getState().tasks[id] ?? base;
        if (failure === "paused") setTask(id, { ...task, stage: "paused", pauseRequested: false });
        else if (automatic && base.updatingTo !== null) {
          // A failed automatic update leaves the installed tool as it was; the user saw nothing start.
          deps.log?.("tools.update", failure);
          setTask(id, null);
        } else {
          const region = options.context?.region ?? undefined;
          deps.reportError?.("tools.prepare", new Error(`工具 ${id} 准备失败`), {
            code: failure.kind,
            game: { key: tool.game, ...(region ? { region } : {}) },
            ...(options.context?.gameDir ? { gameDir: options.context.gameDir } : {}),
          });
          setTask(id, { ...task, stage: "failed", error: failure });
        }
      }
    };
    try {
      if (automatic) await run();
      else if (!(await deps.withSignIn(run))) setTask(id, null);
    } finally {
      stop();
      active.delete(id);
      idleListeners.forEach((idle) => idle(id));
    }
    return installed;
  }

  /** Tools of a game that must run before they open ("pbz") open only beside the running game. */
  async function launchCheck(id: string, action: string, context: LaunchContext): Promise<boolean> {
    const game = store.getState().tools.find((t) => t.id === id)?.game;
    if (!game || !GAME_RUNNING_FIRST.has(game) || (action !== "open" && action !== "autoOpen")) return true;
    if (!context.gameDir) return false;
    try {
      return (await deps.invoke<unknown>("game_running", { gameKey: game, installPath: context.gameDir })) === true;
    } catch {
      return false;
    }
  }

  async function launch(id: string, action: string, context: LaunchContext): Promise<boolean> {
    if (suspended() || removing()) return false;
    if (!(await launchCheck(id, action, context))) return false;
    const run = store.getState().runs[id] ?? IDLE_RUN;
    if (run.status === "launching" && action !== "autoOpen") return false;
    const token = run.token + 1;
    // Opened again, the tool is past its last removal: that result no longer holds.
    clearFinishedRemoval(id);
    setRun(id, { status: "launching", error: null, token, action });
    deps.setTimer(() => {
      const now = store.getState().runs[id];
      if (now?.token === token && now.status === "launching") void pollRunning([id]).then(() => setRun(id, { status: "idle" }));
    }, LAUNCH_SETTLE_MS);
    if (context.facts !== undefined && context.facts !== null) {
      await deps.invoke("ext_tool_write_facts", { id, facts: context.facts }).catch(() => undefined);
    }
    // The app may have begun to quit, or the game to end, while the facts were written.
    if (suspended() || !(await launchCheck(id, action, context))) {
      if (store.getState().runs[id]?.token === token) setRun(id, { status: "idle" });
      return false;
    }
    const args: Record<string, unknown> = { id, action, gameDir: context.gameDir, region: context.region };
    if (context.gamePid !== undefined) args.gamePid = context.gamePid;
    if (context.view !== undefined) args.view = context.view;
    let answer: unknown;
    try {
      answer = await deps.invoke<unknown>("ext_tool_launch", args);
    } catch {
      if (store.getState().runs[id]?.token === token) setRun(id, { status: "idle" });
      void probe([id]);
      return false;
    }
    if (store.getState().runs[id]?.token !== token) return false;
    const outcome: Partial<WireAnswer<"ext_tool_launch">> = isRecord(answer) ? answer : {};
    if (outcome.kind === "spawnFailed") {
      setRun(id, { status: "failed", error: { kind: "spawnFailed", osCode: num(outcome.osCode) } });
      return false;
    }
    if (outcome.kind === "exitedEarly") {
      setRun(id, { status: "failed", error: { kind: "exitedEarly", exitCode: num(outcome.exitCode) } });
      return false;
    }
    if (outcome.kind === "running") setRun(id, { running: true });
    return outcome.kind === "running" || outcome.kind === "handedOff";
  }

  async function pollRunning(ids: readonly string[]): Promise<void> {
    if (ids.length === 0) return;
    let answer: unknown;
    try {
      answer = await deps.invoke<unknown>("ext_tools_running", { ids: [...ids] });
    } catch {
      return;
    }
    const running = new Set(Array.isArray(answer) ? answer.filter((id): id is string => typeof id === "string") : []);
    for (const id of ids) {
      if ((store.getState().runs[id]?.running ?? false) !== running.has(id)) setRun(id, { running: running.has(id) });
    }
  }

  return {
    store,
    init,
    refreshIfStale: () => refreshIfOlder(STALE_MS),
    refreshIfOlder,
    probe,
    loadIcons,
    loadLatest,
    pollRunning,
    install,
    pause: async (id) => {
      const task = store.getState().tasks[id];
      if (!task || (task.stage !== "download" && task.stage !== "verify") || task.pauseRequested) return;
      setTask(id, { ...task, pauseRequested: true });
      await deps.invoke("ext_tool_install_pause", { id }).catch(() => undefined);
      const now = store.getState().tasks[id];
      if (now) setTask(id, { ...now, pauseRequested: false });
    },
    launch,
    clearFailures,
    clearPageResults: (ids) => {
      clearFailures(ids, false);
      for (const id of ids) clearFinishedRemoval(id);
    },
    isActive: (id) => active.has(id),
    holdForLaunch: (id) => {
      holds.set(id, (holds.get(id) ?? 0) + 1);
      let released = false;
      return () => {
        if (released) return;
        released = true;
        const left = (holds.get(id) ?? 1) - 1;
        if (left > 0) holds.set(id, left);
        else holds.delete(id);
      };
    },
    isHeld: (id) => holds.has(id),
    subscribeIdle: (idle) => {
      idleListeners.add(idle);
      return () => void idleListeners.delete(idle);
    },
    subscribeRefreshed: (refreshed) => {
      refreshedListeners.add(refreshed);
      return () => void refreshedListeners.delete(refreshed);
    },
    remove,
    dismissRemoval: clearFinishedRemoval,
  };

  function clearFailures(ids: readonly string[], includePlay: boolean): void {
    for (const id of ids) {
      const run = store.getState().runs[id];
      if (run?.status === "failed" && (includePlay || run.action !== "play")) setRun(id, { status: "idle", error: null });
    }
  }

  /** Drops the tool's removal result once the removal has ended; a running one stays. */
  function clearFinishedRemoval(id: string): void {
    const removal = store.getState().removals[id];
    if (removal && !removal.busy) clearRemoval(id);
  }

  async function remove(id: string, purge: boolean, automatic = false): Promise<RemovalAnswer | AutoSkipReason> {
    const skip = (reason: AutoSkipReason): AutoSkipReason | "skipped" => {
      if (!automatic) return "skipped";
      void deps.invoke("ext_tool_auto_remove_skip", { id, reason }).catch(() => undefined);
      return reason;
    };
    const state = store.getState();
    const probeNow = state.probes[id];
    const eligible = probeNow?.install === "installed" || (automatic && probeNow?.needsReinstall === true);
    if (!eligible) return skip("notEligible");
    if (removing() || active.has(id) || (automatic && (deps.updateRunning?.() === true || active.size > 0))) return skip("frontendBusy");
    const tool = state.tools.find((t) => t.id === id);
    const setRemoval = (removal: Removal) => store.setState((s) => ({ removals: { ...s.removals, [id]: removal } }));
    setRemoval({ busy: true, report: [], error: null, automatic });
    changes.set(id, (changes.get(id) ?? 0) + 1);
    let report: RemovalStep[];
    try {
      const wantPurge = !automatic && purge && tool?.purgeOnUninstall === true;
      report = readRemovalReport(await deps.invoke<unknown>("ext_tool_remove", { id, purge: wantPurge, automatic }));
    } catch (error) {
      if (automatic) {
        deps.log?.("tools.remove.automatic", error);
        clearRemoval(id);
        void probe([id]);
        return skip("requestFailed");
      }
      setRemoval({ busy: false, report: [], error: errorText(error), automatic });
      void probe([id]);
      return "failed";
    }
    const purgeStep = report.find((s) => s.step === "purge");
    if (purgeStep && !purgeStep.success && !purgeStep.skipped) deps.log?.("tools.remove.purge", purgeStep.detail);
    const uninstalled = report.some((s) => s.step === "uninstall" && s.success && !s.skipped && !s.warning);
    if (uninstalled) {
      deps.claimPreparation?.(id);
      changes.set(id, (changes.get(id) ?? 0) + 1);
      store.setState((s) => ({ probes: { ...s.probes, [id]: { id, install: "notInstalled", version: null, needsReinstall: false } } }));
    }
    setRemoval({ busy: false, report, error: null, automatic });
    void probe([id]);
    if (automatic) clearRemoval(id);
    return automatic ? automaticRemovalAnswer(report) : removalAnswer(report);
  }

  function clearRemoval(id: string): void {
    store.setState((s) => {
      const removals = { ...s.removals };
      delete removals[id];
      return { removals };
    });
  }
}

/** The tools of a game that are listed or installed. */
export function toolsOfGame(state: Pick<ToolsState, "tools" | "probes">, game: string): Tool[] {
  return state.tools.filter((t) => t.game === game && (t.listed || state.probes[t.id]?.install === "installed"));
}

/**
 * The tools a game page shows a card for: the listed or installed ones, and
 * a delisted tool a removal the player asked for took out (or is taking
 * out) while that removal's result stands, so its card can still say how
 * the removal went; it goes with the result (the page left, the result
 * closed). That card is marked delisted and has no package: the back end
 * installs no delisted tool, so the card offers no install. An automatic
 * removal keeps no result, and so no card.
 */
export function pageToolsOfGame(state: Pick<ToolsState, "tools" | "probes" | "removals">, game: string): Tool[] {
  const shown = new Set(toolsOfGame(state, game));
  return state.tools.flatMap((t): Tool[] => {
    if (shown.has(t)) return [t];
    const removal = state.removals[t.id];
    return t.game === game && removal && removal.automatic !== true ? [{ ...t, listed: false, package: null }] : [];
  });
}

/**
 * The home card's tool entries of a game: one per listed or installed tool,
 * available. No icon image is known until the tool's icon is read.
 */
export function toolFeatures(state: Pick<ToolsState, "tools" | "probes">, game: string): RowTool[] {
  return toolsOfGame(state, game).map((t) => ({ key: `ext:${t.id}`, kind: t.kind, name: t.name, icon: null, status: "available" }));
}

/** The region argument of a tool: fixed keys for some regions, else the client, else a plain region key. */
export function toolRegionKey(game: string, region: { id: number; key?: string; client?: string }): string | null {
  if (game === "throneAndLiberty") return region.id === 1 ? "intl" : region.id === 2 ? "ru" : null;
  if (game === "poe1" && (region.id === 2 || region.id === 5)) return region.id === 2 ? "official" : "steam";
  if (region.client) return region.client;
  return region.key && /^[a-z0-9-]{1,32}$/.test(region.key) ? region.key : null;
}

/** What a tool is told about the game: the chosen folder, where it came from, its region and platform. */
export function toolContext(game: string, regionKey: string | null, folder: { path: string; source: string; platform: string | null } | null): LaunchContext {
  const installs = folder
    ? [
        {
          dir: folder.path,
          dirSource: folder.source,
          current: true,
          region: { value: regionKey, source: folder.source, verified: true },
          channel: { value: folder.platform, source: folder.source, verified: true },
        },
      ]
    : [];
  return { facts: { game, installs }, gameDir: folder?.path ?? null, region: regionKey };
}
