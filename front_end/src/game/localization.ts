import { createStore, type StoreApi } from "zustand/vanilla";
import { classifyFailure, failureDropsRecord, no_download_text, type ClassedError, type PoeSwitch, type Stage } from "./localizationErrors";
import { checkInstallNotice, checkMaintenance, type NoticeRule } from "./localizationNotices";
import { readWriteResult, type InstallFacts, type InstallOffer, type MismatchFacts } from "./localizationConfirm";
import { loadTutorial } from "./localizationTutorial";
import { pendingInstallStep, type PendingInstall } from "./localizationResume";
import { checkLocalizationFolder, folderKey, loadMemory, saveMemory, type FlowMemory, type FolderReason, type MemoryStorage, type RegionSource } from "./localizationTarget";
import { download_cancelled_marker, poeCanRestore, type PoeStatus } from "./poeLocalization";
import { poeAdapter } from "./poeAdapters";
import type { WireAnswer, WirePayload } from "../ipc/wireForms";

// A game's Chinese localization as its game page offers it: the catalogue
// (regions, platforms, languages, fonts) and the published packs and
// versions come from the maker's API service; the install runs as the game's
// back-end command. One controller per game lives for the program run.
//
// The feature entry's status decides what the page's localization panel
// shows: "pending" (not offered here), "unknown" (the catalogue could not be
// read: an error card with a retry), or the plans with their install. A
// failed answer of the API service or of the back end becomes one of these
// states; nothing is offered that the catalogue did not list.
//
// The folder comes from the game page and is used only once the game's own
// check accepted it; its region is the one the player bound it to, else the
// one its install record names, else the page's reading, and an install
// waits while that differs from the chosen region. Installs and restores run
// one at a time under the program's task lock (another game's task refuses
// them without a trace); a download that goes quiet for 30 s shows as
// stalled; a failure is classed for the panel (localizationErrors.ts) and may
// be retried when a retry can help. After every task, and when the window
// regains focus (at most every 5 s), the backup and the number of changed
// files are read again: an install whose files the game put back shows as
// needing a reinstall. A region chosen while a task runs waits for its end.

export interface CatalogRegion {
  id: number;
  name: string;
  key: string | null;
}
export interface Named {
  id: number;
  name: string;
}
export interface Catalog {
  regions: CatalogRegion[];
  platforms: Named[];
  languages: Named[];
  fonts: Named[];
}
export interface Pack {
  id: number;
  serverRegionId: number;
  platformId: number;
  languageId: number;
  fontId: number;
  downloadURL?: string;
}
export interface LatestVersion {
  version: string;
  releaseAt: number;
  summary: string;
  maintenance: { message: string | null } | null;
  /** A short text shown after the install, when it passed its check. */
  installNotice?: string;
}
export interface Plan {
  packId: number;
  pack: Pack;
  label: string;
  languageName: string;
  fontName: string;
}

export type CatalogStatus = "idle" | "loading" | "ready" | "error";
export type PlansStatus = "idle" | "loading" | "ready" | "needsLogin" | "error";
export type Availability = "available" | "noPlans" | "none" | "unknown";
export type EntryStatus = "available" | "noPlans" | "pending" | "unknown";

export type { Stage } from "./localizationErrors";

export interface Progress {
  stage: Stage;
  /** 0 to 100, or null while it cannot be told. */
  percent: number | null;
  fromCache: boolean;
  /** A download's bytes so far and in all (null while the size is unknown). */
  bytes?: { done: number; total: number | null };
  /** Units of work done and in all, where the back end counts them. */
  units?: { done: number; total: number };
}

export type TaskKind = "install" | "restore";

export interface TaskState {
  status: "idle" | "working" | "stalled" | "success" | "error";
  /** The back end's text of a failure. */
  error: string | null;
  progress?: Progress | null;
  kind?: TaskKind;
  /** What the failure means to the player (message, retry, files touched). */
  classed?: ClassedError | null;
  /** When the last progress event (or the start) was seen, in ms. */
  lastEventAt?: number;
  usedCache?: boolean;
  /** The install the player asked for before signing in, going on after it. */
  resumedFromLogin?: boolean;
  /** The published version's notice, shown on the success card. */
  installNotice?: string;
  restoreKept?: number;
  restoreStale?: number;
  restoreNeedsRepair?: number;
  restoreNeedsRepairFiles?: string[];
  /** The language switch this install began with (Path of Exile): the old language is put back first. */
  poeSwitch?: PoeSwitch;
  /** The task only fetches the region's package again (Path of Exile's recheck). */
  poeDownloadOnly?: boolean;
  /** The id the task's package download and its cancel and progress go by (Path of Exile installs off the legacy client). */
  operationId?: string;
  /** A cancel of the package download was asked for and has not been answered yet. */
  poeCancelPending?: boolean;
  /** The download's cancel was answered (or failed): it cannot be asked again. */
  poeCancelClosed?: boolean;
}

/** Whether a task is running (a stalled download still runs). */
export const taskRunning = (task: Pick<TaskState, "status">): boolean => task.status === "working" || task.status === "stalled";

/**
 * The region whose plans a flow reads again when the signed-in state
 * changes (signing in or out changes which packs the service lists, and a
 * pending install resumes from that read): the pending install's region, or
 * else the flow's own region once its catalogue is ready; none while a task
 * runs (it reads them at its end) or before the catalogue is ready.
 */
export function plansReloadOnSignIn(
  state: Pick<LocalizationState, "catalog" | "regionId" | "pendingInstall"> & { task: Pick<TaskState, "status"> },
): number | null {
  if (state.catalog.status !== "ready" || taskRunning(state.task)) return null;
  return state.pendingInstall?.regionId ?? state.regionId;
}

/** What the records service holds for an install folder. */
export interface InstalledRecord {
  serverRegionId: number;
  platformId: number;
  languageId: number;
  fontId: number;
  version: string;
  installPath: string;
  installedAt: number;
  method?: string;
}

export function readInstalled(raw: unknown): InstalledRecord | null {
  if (!isRecord(raw)) return null;
  const record: Partial<Record<keyof NonNullable<WireAnswer<"find_localization_record_by_path">>, unknown>> = raw;
  const ids = ["serverRegionId", "platformId", "languageId", "fontId"] as const;
  if (ids.some((k) => num(record[k]) === null) || typeof record.version !== "string" || typeof record.installPath !== "string") return null;
  return {
    serverRegionId: record.serverRegionId as number,
    platformId: record.platformId as number,
    languageId: record.languageId as number,
    fontId: record.fontId as number,
    version: record.version,
    installPath: record.installPath,
    installedAt: num(record.installedAt) ?? 0,
    ...(typeof record.method === "string" && record.method !== "" ? { method: record.method } : {}),
  };
}

const STAGES: readonly Stage[] = ["preparing", "backup", "downloading", "installing", "restoring", "complete"];

/** A "://progress" event of the single-command games as the task's progress. */
export function mapProgress(raw: unknown): Progress | null {
  if (!isRecord(raw)) return null;
  const payload: Partial<Record<keyof WirePayload<"lostark://progress">, unknown>> = raw;
  const stage: Stage = STAGES.includes(payload.stage as Stage) ? (payload.stage as Stage) : "installing";
  const cached = payload.cached === true;
  switch (stage) {
    case "preparing":
      return { stage, percent: 0, fromCache: false };
    case "backup":
      return { stage, percent: 5, fromCache: false };
    case "complete":
      return { stage, percent: 100, fromCache: false };
    case "downloading": {
      const total = num(payload.total_bytes);
      const done = num(payload.bytes_downloaded);
      // The bytes travel only when the event tells them.
      const bytes = done === null ? {} : { bytes: { done, total: total !== null && total > 0 ? total : null } };
      if (cached) return { stage, percent: 80, fromCache: true, ...bytes };
      if (total === null || total <= 0) return { stage, percent: null, fromCache: false, ...bytes };
      const pct = Math.min(100, Math.max(0, num(payload.percentage) ?? 0));
      return { stage, percent: 10 + 0.7 * pct, fromCache: false, ...bytes };
    }
    default:
      return { stage, percent: null, fromCache: false };
  }
}

export type VersionState = "none" | "notInstalled" | "otherPlan" | "update" | "needsReinstall" | "current";

/**
 * The version card's state for the selected plan of a region. An install
 * whose files changed since (the game's own repair or update put originals
 * back) needs a reinstall, unless an update replaces them anyway or a task
 * is running.
 */
export function versionState(installed: InstalledRecord | null, plan: Plan | null, regionId: number | null, latest: LatestVersion | null, drift = 0, running = false): VersionState {
  if (regionId === null) return "none";
  if (!installed || installed.serverRegionId !== regionId) return "notInstalled";
  const p = plan?.pack;
  if (p && (p.platformId !== installed.platformId || p.languageId !== installed.languageId || p.fontId !== installed.fontId)) return "otherPlan";
  if (latest && latest.version !== installed.version) return "update";
  return drift > 0 && !running ? "needsReinstall" : "current";
}

export interface TargetState {
  /** The folder the page handed over, as it was given. */
  folder: string | null;
  status: "empty" | "checking" | "valid" | "invalid";
  reason: FolderReason | null;
  /** The folder that passed the check (the install writes here). */
  path: string | null;
}

export type PlanSource = "user" | "record" | "locale" | "default";

export interface LocalizationState {
  catalog: { status: CatalogStatus; data: Catalog | null; error: string | null };
  regionAvail: Record<number, Availability>;
  latest: Record<number, LatestVersion | null>;
  plans: { status: PlansStatus; regionId: number | null; list: Plan[] };
  packId: number | null;
  planSource: PlanSource | null;
  task: TaskState;
  /** The install record of the page's folder, as last read. */
  installed: InstalledRecord | null;
  installedFolder: string | null;
  /**
   * The install record of each folder the library found, by folder key, as
   * last read (null: the folder holds none). A folder not read yet is absent.
   */
  foundRecords: Readonly<Record<string, InstalledRecord | null>>;
  target: TargetState;
  /** The region the flow works for; a choice made while a task runs waits in pendingRegion. */
  regionId: number | null;
  pendingRegion: number | null;
  /** The install asked for while signed out; it goes on once signed in and the plans are read. */
  pendingInstall: PendingInstall | null;
  /** The region the chosen folder belongs to, how that is known, and a text that says why. */
  folderRegion: number | null;
  regionSource: RegionSource | null;
  regionBasis: string | null;
  hasBackup: boolean;
  /** How many installed localization files changed since the install. */
  drift: number;
  /** An install the back end wants the player to confirm first. */
  installConfirmation: InstallOffer | null;
  /** What the last install (or its offer) said about files that did not match, and for which folder, region and plan. */
  versionMismatch: MismatchFacts | null;
  versionMismatchTarget: { folderKey: string; regionId: number; packId: number } | null;
  /** The folder's own status, for games whose back end reports one (Path of Exile). */
  poeStatus: PoeStatus | null;
  poeStatusState: "idle" | "loading" | "ready" | "error";
  /** A write that failed its check left the folder to be restored before anything else is installed. */
  poeRecoveryRequired: boolean;
}

/** The task a progress event is weighed against. */
export interface TaskProgressContext {
  folder: string;
  kind: TaskKind;
  rollback: boolean;
  /** The task's operation id, when it has one. */
  operationId: string | null;
}

export interface LocalizationAdapter {
  key: string;
  /** The game key of install records. */
  recordKey: string;
  toolsRegionsWithoutLocalization: boolean;
  /** Ask for changed files, and ask again when the window regains focus. */
  detectsDrift: boolean;
  /** The pack is downloaded from the plan's address (a plan without one cannot be installed). */
  needsDownload: boolean;
  /** The back end's progress event of an install or restore. */
  progressEvent: string;
  /** The back-end command that writes the pack into the folder. */
  install: (invoke: LocalizationDeps["invoke"], folder: string, plan: Plan, options: InstallOptions) => Promise<unknown>;
  /** The back-end command that puts the original files back. */
  reset: (invoke: LocalizationDeps["invoke"], folder: string, installed: InstalledRecord | null) => Promise<unknown>;
  /** Further progress events of a task, mapped by `mapTaskProgress` (all events go there when it is given). */
  progressEvents?: readonly string[];
  mapTaskProgress?: (event: string, raw: unknown, task: TaskProgressContext) => Progress | null;
  /** Lays the game's own failure codes over the flow's class. */
  classifyError?: (classed: ClassedError) => ClassedError;
  /** The folder's status as the back end reads it. */
  readStatus?: (invoke: LocalizationDeps["invoke"], folder: string, regionId: number | null, latest: string | null) => Promise<PoeStatus | null>;
  /** The version an install record takes from the install's answer (else the latest version). */
  recordVersion?: (answer: unknown) => string | null;
  /** What the install's offer or outcome tells beyond the back end's answer (none when absent). */
  installFacts?: (answer: unknown) => InstallFacts;
  /** The method an install record names for a plan. */
  recordMethod?: (plan: Plan) => string | null;
  /** Cancels the running task's package download; answers whether it was cancelled. */
  cancelDownload?: (invoke: LocalizationDeps["invoke"]) => Promise<boolean>;
  /** Downloads the plan's package again without installing it; answers the folder's new status. */
  refreshPackage?: (invoke: LocalizationDeps["invoke"], folder: string, plan: Plan, regionId: number, operationId: string | null, onStage?: (stage: Stage) => void) => Promise<PoeStatus | null>;
  /** Progress is told in units, never in percent. */
  unitProgress?: boolean;
  /** A fresh operation id for an install task in this folder, or null when the folder's installs use none. */
  taskOperationId?: (folder: string, status: PoeStatus | null) => string | null;
  /** The game's own plan choice, laid over the flow's once plans or the folder's status change. */
  preferPlan?: (plans: Plan[], status: PoeStatus | null, folder: string | null, current: number | null, userChose: boolean) => number | null;
  /** Whether the folder's status reads as holding no localization at all. */
  statusShowsNone?: (status: PoeStatus | null) => boolean;
  /** How the restore button answers for this folder, its install record, the chosen plan and the folder's status ("action" when not given). */
  restoreModeFor?: (folder: string, installed: InstalledRecord | null, plan: Plan | null, status: PoeStatus | null) => RestoreMode;
}

/** The restore button restores, or explains that this folder is put back by the game's platform. */
export type RestoreMode = "action" | "explain";

/** The restore mode of the checked folder: the adapter's answer, else "action". */
export function restoreModeOf(
  adapter: Pick<LocalizationAdapter, "restoreModeFor">,
  state: Pick<LocalizationState, "target" | "installed" | "plans" | "packId" | "poeStatus">,
): RestoreMode {
  const folder = checkedTargetFolder(state);
  if (folder === null || !adapter.restoreModeFor) return "action";
  const plan = state.plans.list.find((p) => p.packId === state.packId) ?? null;
  return adapter.restoreModeFor(folder, state.installed ?? null, plan, state.poeStatus ?? null);
}

export interface InstallOptions {
  /** The latest published version, or null. */
  version: string | null;
  region: CatalogRegion | null;
  /** The token of an offer the player confirmed. */
  confirmationToken: string | null;
  /** The earlier version a rollback installs again, or null. */
  previousVersion?: string | null;
  /** The folder's install record, as the flow last read it. */
  installed?: InstalledRecord | null;
  /** Told when the install switches languages: once before the old one is put back, once after. */
  onSwitch?: (change: PoeSwitch) => void;
  /** The task's operation id, when it has one. */
  operationId?: string | null;
  /** Moves the running task to a stage before any event of it arrives (its percent unknown). */
  onStage?: (stage: Stage) => void;
}

const single = (command: string): LocalizationAdapter["install"] => (invoke, folder, plan, options) =>
  invoke(command, {
    installPath: folder,
    downloadUrl: plan.pack.downloadURL ?? null,
    version: options.version,
    ...(options.confirmationToken !== null ? { confirmationToken: options.confirmationToken } : {}),
  });

/**
 * The client a catalogue region serves: Steam, the Taiwan client, Epic, or
 * the game's own default (PURPLE for Aion 2).
 */
export function regionClient(region: Pick<CatalogRegion, "name" | "key">, fallback: string | null): string | null {
  const text = `${region.name} ${region.key ?? ""}`.toLowerCase();
  if (text.includes("steam")) return "steam";
  if (region.name.includes("台") || /\btw\b/.test(text)) return "tw";
  if (text.includes("epic")) return "epic";
  return fallback;
}

const aion2Install: LocalizationAdapter["install"] = (invoke, folder, plan, options) => {
  const client = options.region ? regionClient(options.region, "purple") : null;
  return invoke("aion2_execute_localization", {
    installPath: folder,
    downloadUrl: plan.pack.downloadURL ?? null,
    version: options.version,
    platform: client === "steam" || client === "purple" ? client : null,
    ...(options.confirmationToken !== null ? { confirmationToken: options.confirmationToken } : {}),
  });
};
const resetBy = (command: string): LocalizationAdapter["reset"] => (invoke, folder) => invoke(command, { installPath: folder });
const common = { detectsDrift: true, needsDownload: true };

/**
 * The games that offer a localization. Path of Exile prepares its patch
 * first and applies it, or offers the confirmation the plan needs.
 */
export const LOCALIZATION_ADAPTERS: Readonly<Record<string, LocalizationAdapter>> = {
  lostark: { key: "lostark", recordKey: "lostark", toolsRegionsWithoutLocalization: false, ...common, progressEvent: "lostark://progress", install: single("lostark_execute_localization"), reset: resetBy("lostark_reset_localization") },
  throneAndLiberty: { key: "throneAndLiberty", recordKey: "throneAndLiberty", toolsRegionsWithoutLocalization: false, ...common, progressEvent: "tl://progress", install: single("tl_execute_localization"), reset: resetBy("tl_reset_localization") },
  aion2: { key: "aion2", recordKey: "aion2", toolsRegionsWithoutLocalization: true, ...common, progressEvent: "aion2://progress", install: aion2Install, reset: resetBy("aion2_reset_localization") },
  poe1: poeAdapter("poe1"),
  poe2: poeAdapter("poe2"),
};


const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : isRecord(v) && Array.isArray(v.list) ? v.list : []);

function readNamed(raw: unknown): Named | null {
  if (!isRecord(raw) || num(raw.id) === null) return null;
  return { id: raw.id as number, name: typeof raw.name === "string" ? raw.name : `#${raw.id as number}` };
}

export function readCatalog(regions: unknown, platforms: unknown, languages: unknown, fonts: unknown): Catalog {
  const named = (v: unknown) => list(v).map(readNamed).filter((n): n is Named => n !== null);
  return {
    regions: list(regions)
      .map((r) => {
        const n = readNamed(r);
        if (!n || !isRecord(r)) return null;
        const key = typeof r.key === "string" ? r.key : typeof r.code === "string" ? r.code : null;
        return { ...n, key };
      })
      .filter((r): r is CatalogRegion => r !== null),
    platforms: named(platforms),
    languages: named(languages),
    fonts: named(fonts),
  };
}

export function readPack(raw: unknown): Pack | null {
  if (!isRecord(raw)) return null;
  const fields = ["id", "serverRegionId", "platformId", "languageId", "fontId"] as const;
  if (fields.some((f) => num(raw[f]) === null)) return null;
  const pack: Pack = { id: raw.id as number, serverRegionId: raw.serverRegionId as number, platformId: raw.platformId as number, languageId: raw.languageId as number, fontId: raw.fontId as number };
  if (typeof raw.downloadURL === "string" && raw.downloadURL !== "") pack.downloadURL = raw.downloadURL;
  return pack;
}

/**
 * A published version. Its install notice and maintenance message are kept
 * only when they pass their checks; a text that fails is dropped and its rule
 * handed to `onRejected`, never failing the read.
 */
export function readLatest(raw: unknown, onRejected: (rule: NoticeRule) => void = () => {}): LatestVersion | null {
  if (!isRecord(raw) || typeof raw.version !== "string" || raw.version === "") return null;
  const { maintenance, rejected: badMessage } = checkMaintenance(raw.maintenance);
  const { notice, rejected: badNotice } = checkInstallNotice(raw.installNotice);
  if (badNotice) onRejected(badNotice);
  if (badMessage) onRejected(badMessage);
  return {
    version: raw.version,
    releaseAt: num(raw.releaseAt) ?? 0,
    summary: typeof raw.summary === "string" ? raw.summary : "",
    maintenance,
    ...(notice !== null ? { installNotice: notice } : {}),
  };
}

/** A plan's label: the language name and the font name, "字体" added unless the font name ends with it. */
export function planLabel(languageName: string, fontName: string): string {
  return `${languageName} · ${fontName.endsWith("字体") ? fontName : `${fontName}字体`}`;
}

function statusOf(error: unknown): number | null {
  return isRecord(error) && typeof error.status === "number" ? error.status : null;
}
function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return JSON.stringify(error);
}

/** The localization entry's status for a region (what the panel and the home badges show). */
export function entryStatus(
  adapter: Pick<LocalizationAdapter, "toolsRegionsWithoutLocalization">,
  state: Pick<LocalizationState, "catalog" | "regionAvail" | "latest">,
  pageRegionId: number,
  regionId: number = pageRegionId,
): EntryStatus {
  // A catalogue still on its way leaves a placeholder region "not open yet";
  // one that failed is not a closed localization but an unknown one, so the
  // panel offers its load error and retry instead.
  if (state.catalog.status === "error") return "unknown";
  if (state.catalog.status !== "ready") return adapter.toolsRegionsWithoutLocalization && pageRegionId >= 9001 ? "pending" : "unknown";
  if (state.latest[regionId]?.maintenance) return "available";
  if (adapter.toolsRegionsWithoutLocalization && (state.catalog.data?.regions.length ?? 0) === 0) return "pending";
  switch (state.regionAvail[regionId]) {
    case "available":
      return "available";
    case "noPlans":
      return "noPlans";
    case "none":
      return "pending";
    default:
      return "unknown";
  }
}

export interface LocalizationDeps {
  get: <T>(path: string, query?: Record<string, string | number>) => Promise<T>;
  invoke: <T>(cmd: string, args: Record<string, unknown>) => Promise<T>;
  signedIn: () => boolean;
  /** Taken for the length of an install; null when another task holds it. */
  acquireLock: () => (() => void) | null;
  subscribe: (event: string, handler: (payload: unknown) => void) => () => void;
  /** The wall clock in ms (stall check, re-check pace). */
  now?: () => number;
  /** Runs fn every ms milliseconds until the answer is called. */
  every?: (ms: number, fn: () => void) => () => void;
  /** Where the flow remembers folders and plans; none keeps them for the run only. */
  storage?: MemoryStorage | null;
  /** The web view's language (it picks the plan's script). */
  locale?: string;
  /** Calls `changed` whenever the signed-in state changes; its answer stops it. Without one the flow never reads its plans again by itself. */
  watchSignIn?: (changed: () => void) => () => void;
  /** After a failed task (the operation-failure report). */
  onTaskFailed?: (kind: TaskKind, error: ClassedError, context: { regionId: number | null; folder: string }) => void;
}

export interface LocalizationController {
  adapter: LocalizationAdapter;
  /** The game's tutorial as shown; null when there is none or it cannot be read. */
  tutorial: () => Promise<string | null>;
  store: StoreApi<LocalizationState>;
  init: () => Promise<void>;
  loadPlans: (regionId: number) => Promise<void>;
  selectPlan: (packId: number) => void;
  /** Reads the install record of a folder. */
  readFolder: (folder: string | null) => Promise<void>;
  /** Reads the install record of each found folder that was not read yet. */
  readFoundFolders: (folders: readonly string[]) => Promise<void>;
  /**
   * Takes the page's folder: checks it, reads what it holds and decides its
   * region (bound by the player, else its install record, else the page's
   * own reading given as hint).
   */
  setTarget: (folder: string | null, hintRegion: number | null) => Promise<void>;
  /** Chooses the region; while a task runs the choice waits for its end. */
  selectRegion: (regionId: number) => Promise<void>;
  /** Binds the chosen folder to the chosen region (the player said so). */
  confirmRegion: () => void;
  install: (folder: string, regionId: number, start?: InstallStart) => Promise<void>;
  /**
   * The player's install press: installs at once, or, signed out, keeps the
   * install waiting for the sign-in ("signIn": the panel opens it). During
   * maintenance a waiting install is dropped.
   */
  beginInstall: (folder: string, regionId: number) => "started" | "signIn";
  /** Drops the waiting install (the sign-in dialog closed without a sign-in). */
  cancelPendingInstall: () => void;
  /** Installs an earlier version again (games whose status lists rollback versions). */
  rollback: (version: string) => Promise<void>;
  /** Cancels the running install's package download; answers whether it was cancelled. */
  cancelDownload: () => Promise<boolean>;
  /** Downloads a plan's package again without installing it. */
  refreshPackage: (packId: number) => Promise<boolean>;
  /** Reads the folder's own status again (games whose back end reports one). */
  readStatus: () => Promise<PoeStatus | null>;
  /** Goes on with the offered install (only the offer still open, for what it was made). */
  confirmInstall: (offerId: number) => Promise<void>;
  cancelInstallConfirmation: () => void;
  restore: () => Promise<void>;
  retry: () => Promise<void>;
  /** Asks for the backup and changed files again, at most every 5 s. */
  recheck: () => Promise<void>;
  dismiss: () => void;
}

/** How an install was started: at once, or by the press that first asked for a sign-in. */
export type InstallStart = "direct" | "afterSignIn";

const idle_task: TaskState = { status: "idle", error: null };
const empty_target: TargetState = { folder: null, status: "empty", reason: null, path: null };
export const stall_after_ms = 30_000;
export const recheck_pace_ms = 5_000;
export const region_basis_record = "本目录上次安装";

const INITIAL: LocalizationState = {
  catalog: { status: "idle", data: null, error: null },
  regionAvail: {},
  latest: {},
  plans: { status: "idle", regionId: null, list: [] },
  packId: null,
  planSource: null,
  task: idle_task,
  installed: null,
  installedFolder: null,
  foundRecords: {},
  target: empty_target,
  regionId: null,
  pendingRegion: null,
  pendingInstall: null,
  folderRegion: null,
  regionSource: null,
  regionBasis: null,
  hasBackup: false,
  drift: 0,
  installConfirmation: null,
  versionMismatch: null,
  versionMismatchTarget: null,
  poeStatus: null,
  poeStatusState: "idle",
  poeRecoveryRequired: false,
};

/** The script of a plan's language: traditional, simplified, or neither. */
export function languageKind(languageName: string): "zh-Hant" | "zh-Hans" | "other" {
  if (languageName.includes("繁")) return "zh-Hant";
  if (languageName.includes("简") || languageName.includes("簡")) return "zh-Hans";
  return "other";
}

/** The script a locale reads: traditional for the Taiwan, Hong Kong and Macao forms. */
export function localeKind(locale: string): "zh-Hant" | "zh-Hans" {
  return /^zh[-_](tw|hk|mo|hant)/i.test(locale) ? "zh-Hant" : "zh-Hans";
}

/** A back-end restore result as the success card tells it. */
export function readRestoreResult(raw: unknown): Pick<TaskState, "restoreKept" | "restoreStale" | "restoreNeedsRepair" | "restoreNeedsRepairFiles"> {
  if (!isRecord(raw)) return {};
  const result: Partial<Record<keyof WireAnswer<"lostark_reset_localization">, unknown>> = raw;
  const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0);
  const files = Array.isArray(result.needsRepairFiles) ? result.needsRepairFiles.filter((f): f is string => typeof f === "string") : [];
  return { restoreKept: count(result.kept), restoreStale: count(result.stale), restoreNeedsRepair: count(result.needsRepair), restoreNeedsRepairFiles: files };
}

/** A failure of the records service after the files were written. */
class RecordFailure {
  constructor(readonly cause: unknown) {}
}

export function createLocalization(adapter: LocalizationAdapter, deps: LocalizationDeps): LocalizationController {
  const store = createStore<LocalizationState>()(() => INITIAL);
  const base = `games/${adapter.key}/localization`;
  const now = deps.now ?? (() => Date.now());
  const every =
    deps.every ??
    ((ms: number, fn: () => void) => {
      const handle = setInterval(fn, ms);
      return () => clearInterval(handle);
    });
  const memory: FlowMemory = deps.storage ? loadMemory(deps.storage, adapter.key) : { lastRegion: null, bindings: {} };
  const remember = () => {
    if (deps.storage) saveMemory(deps.storage, adapter.key, memory);
  };
  let initRun: Promise<void> | null = null;
  let plansGeneration = 0;
  let targetGeneration = 0;
  let probeGeneration = 0;
  /** The folder status read that runs, with what it was asked for. */
  let statusRead: { key: string; region: number | null; latest: string | null; promise: Promise<PoeStatus | null>; asked: Promise<void> } | null = null;
  let lastProbeAt = Number.NEGATIVE_INFINITY;
  let hint: number | null = null;
  let lastAction: { kind: "install"; folder: string; regionId: number; previousVersion: string | null } | { kind: "restore" } | null = null;
  /** The running task's folder and kind, for the progress filters. */
  let taskContext: TaskProgressContext | null = null;
  /** The sign-in changed while a task ran: the plans are read when it ends. */
  let signInSeenDuringTask = false;

  async function fetchLatest(regionId: number): Promise<LatestVersion | null> {
    // The service hears of a text it published that cannot be shown; that report may fail unnoticed.
    const report = (rule: NoticeRule) => void deps.invoke("localization_notice_rejected", { game: adapter.key, serverRegionId: regionId, rule }).catch(() => undefined);
    return readLatest(await deps.get<unknown>(`${base}/languagePacks/versions/latest`, { serverRegionId: regionId }), report);
  }

  function init(): Promise<void> {
    if (store.getState().catalog.status === "ready") {
      const region = store.getState().plans.regionId;
      return region === null ? Promise.resolve() : loadPlans(region);
    }
    initRun ??= (async () => {
      store.setState({ catalog: { status: "loading", data: null, error: null } });
      const paths = [`games/${adapter.key}/servers/regions`, `${base}/platforms`, `${base}/languages`, `${base}/fonts`];
      const answers = await Promise.allSettled(paths.map((p) => deps.get<unknown>(p)));
      const failures = answers.filter((a): a is PromiseRejectedResult => a.status === "rejected");
      let data: Catalog;
      if (failures.length === 4 && failures.every((f) => statusOf(f.reason) === 404)) {
        data = { regions: [], platforms: [], languages: [], fonts: [] };
      } else if (failures.length > 0) {
        store.setState({ catalog: { status: "error", data: null, error: messageOf(failures[0]!.reason) } });
        return;
      } else {
        const [r, p, l, f] = answers.map((a) => (a as PromiseFulfilledResult<unknown>).value);
        data = readCatalog(r, p, l, f);
      }
      store.setState({ catalog: { status: "ready", data, error: null } });
      // A folder chosen before the catalogue arrived gets its region now.
      decideFolderRegion();
      await Promise.all(
        data.regions.map(async (region) => {
          let latest: LatestVersion | null = null;
          let avail: Availability;
          try {
            latest = await fetchLatest(region.id);
            avail = latest ? "available" : "none";
          } catch {
            avail = "unknown";
          }
          store.setState((s) => ({ regionAvail: { ...s.regionAvail, [region.id]: avail }, latest: { ...s.latest, [region.id]: latest } }));
        }),
      );
    })().finally(() => {
      initRun = null;
    });
    return initRun;
  }

  /** The plan to offer first: the player's for this folder, the installed one, the locale's script, the first. */
  function choosePlan(plans: Plan[], installed: InstalledRecord | null, regionId: number): { packId: number | null; source: PlanSource | null } {
    const path = store.getState().target.path;
    const bound = path ? memory.bindings[folderKey(path)]?.packId : undefined;
    const user = plans.find((p) => p.packId === bound);
    if (user) return { packId: user.packId, source: "user" };
    const i = installed && installed.serverRegionId === regionId ? installed : null;
    const fromRecord = i ? plans.find((p) => p.pack.platformId === i.platformId && p.pack.languageId === i.languageId && p.pack.fontId === i.fontId) : undefined;
    if (fromRecord) return { packId: fromRecord.packId, source: "record" };
    const kind = localeKind(deps.locale ?? "zh-CN");
    const byLocale = plans.find((p) => languageKind(p.languageName) === kind);
    if (byLocale) return { packId: byLocale.packId, source: "locale" };
    return plans[0] ? { packId: plans[0].packId, source: "default" } : { packId: null, source: null };
  }

  async function loadPlans(regionId: number): Promise<void> {
    const data = store.getState().catalog.data;
    if (store.getState().catalog.status !== "ready" || !data) return;
    plansGeneration += 1;
    const mine = plansGeneration;
    store.setState({ plans: { status: "loading", regionId, list: [] }, packId: null, planSource: null, regionId });
    const packsPath = deps.signedIn() ? `${base}/languagePacks` : `${base}/languagePacks/public`;
    const [packs, latest] = await Promise.allSettled([deps.get<unknown>(packsPath, { serverRegionId: regionId }), fetchLatest(regionId)]);
    if (mine !== plansGeneration) return;
    if (latest.status === "fulfilled") store.setState((s) => ({ latest: { ...s.latest, [regionId]: latest.value } }));
    if (packs.status === "rejected") {
      store.setState({ plans: { status: statusOf(packs.reason) === 401 ? "needsLogin" : "error", regionId, list: [] } });
      return;
    }
    const name = (items: Named[], id: number) => items.find((i) => i.id === id)?.name ?? `#${id}`;
    const plans = list(packs.value)
      .map(readPack)
      .filter((p): p is Pack => p !== null && p.serverRegionId === regionId)
      .map((pack) => {
        const languageName = name(data.languages, pack.languageId);
        const fontName = name(data.fonts, pack.fontId);
        return { packId: pack.id, pack, languageName, fontName, label: planLabel(languageName, fontName) };
      });
    store.setState((s) => {
      const avail = s.regionAvail[regionId];
      const regionAvail = avail === "available" && plans.length === 0 ? "noPlans" : avail === "noPlans" && plans.length > 0 ? "available" : avail;
      const chosen = choosePlan(plans, s.installed, regionId);
      return {
        plans: { status: "ready", regionId, list: plans },
        packId: chosen.packId,
        planSource: chosen.source,
        regionAvail: { ...s.regionAvail, [regionId]: regionAvail ?? "unknown" },
      };
    });
    if (adapter.readStatus) {
      applyPlanPreference();
      await readPoeStatus();
    }
    if (mine === plansGeneration) resumePendingInstall();
  }

  /** The plans are ready: the install asked for before the sign-in starts, waits or is dropped. */
  function resumePendingInstall(): void {
    const s = store.getState();
    const pending = s.pendingInstall;
    if (pending === null) return;
    const region = pending.regionId;
    const plan = s.plans.list.find((p) => p.packId === s.packId);
    const step = pendingInstallStep({
      signedIn: deps.signedIn(),
      maintenance: Boolean(s.latest[region]?.maintenance),
      sameFolder: s.target.status === "valid" && s.target.folder !== null && folderKey(s.target.folder) === folderKey(pending.folder),
      sameRegion: s.regionId === region && s.plans.regionId === region,
      taskRunning: taskRunning(s.task),
      recoveryRequired: s.poeRecoveryRequired,
      chosen: plan ? { downloadable: Boolean(plan.pack.downloadURL) } : null,
      anyDownloadable: s.plans.list.some((p) => Boolean(p.pack.downloadURL)),
      needsDownload: adapter.needsDownload,
    });
    if (step === "wait") return;
    store.setState({ pendingInstall: null });
    if (step === "start") void install(pending.folder, region, "afterSignIn");
  }

  function beginInstall(folder: string, regionId: number): "started" | "signIn" {
    if (store.getState().latest[regionId]?.maintenance) {
      store.setState({ pendingInstall: null });
      return "started";
    }
    if (!deps.signedIn()) {
      store.setState({ pendingInstall: { folder, regionId } });
      return "signIn";
    }
    store.setState({ pendingInstall: null });
    void install(folder, regionId);
    return "started";
  }

  /** The game's own plan choice over the flow's; a choice it changes counts as the default. */
  function applyPlanPreference(): void {
    const s = store.getState();
    if (!adapter.preferPlan || s.plans.status !== "ready" || taskRunning(s.task)) return;
    const path = s.target.status === "valid" ? s.target.path : null;
    const chosen = adapter.preferPlan(s.plans.list, s.poeStatus, path, s.packId, s.planSource === "user");
    if (chosen !== s.packId) store.setState({ packId: chosen, planSource: "default" });
  }

  // ----- folder and region -----

  const regionExists = (regionId: number): boolean => {
    const data = store.getState().catalog.data;
    return data === null || data.regions.some((r) => r.id === regionId);
  };

  /** The chosen folder's own region: the player's binding, its install record, the page's reading. */
  function decideFolderRegion(): void {
    const s = store.getState();
    const path = s.target.status === "valid" ? s.target.path : null;
    if (path === null) {
      store.setState({ folderRegion: null, regionSource: null, regionBasis: null });
      return;
    }
    const binding = memory.bindings[folderKey(path)];
    const record = s.installed && s.installedFolder !== null && folderKey(s.installedFolder) === folderKey(path) ? s.installed : null;
    if (binding?.regionId != null && regionExists(binding.regionId)) {
      store.setState({ folderRegion: binding.regionId, regionSource: binding.regionSource ?? "asked", regionBasis: null });
    } else if (record && regionExists(record.serverRegionId)) {
      store.setState({ folderRegion: record.serverRegionId, regionSource: "record", regionBasis: region_basis_record });
    } else if (hint !== null) {
      store.setState({ folderRegion: hint, regionSource: "inferred", regionBasis: null });
    } else {
      store.setState({ folderRegion: null, regionSource: null, regionBasis: null });
    }
  }

  let recordGeneration = 0;
  async function readFolder(folder: string | null): Promise<void> {
    recordGeneration += 1;
    const mine = recordGeneration;
    if (folder === null) {
      store.setState({ installed: null, installedFolder: null });
      return;
    }
    const record = await askRecord(folder);
    if (mine !== recordGeneration) return;
    if (record === undefined) {
      // An unanswered read is no record either: the page shows none, and the
      // folder's home card says nothing until a later read answers (the home
      // page asks a folder it holds no answer for again).
      store.setState((s) => ({ installed: null, installedFolder: null, foundRecords: withoutRecord(s.foundRecords, folder) }));
      return;
    }
    store.setState((s) => ({ installed: record, installedFolder: folder, foundRecords: keptRecord(s.foundRecords, folder, record) }));
  }

  /** The folder's install record; undefined when the records service could not be asked. */
  async function askRecord(folder: string): Promise<InstalledRecord | null | undefined> {
    let answer: unknown;
    try {
      answer = await deps.invoke<unknown>("find_localization_record_by_path", { gameKey: adapter.recordKey, installPath: folder });
    } catch {
      return undefined;
    }
    return readInstalled(answer);
  }

  // A folder read once is not asked again: the page's own reads and the
  // flow's installs and restores keep its entry current.
  const foundAsking = new Set<string>();
  async function readFoundFolders(folders: readonly string[]): Promise<void> {
    const known = store.getState().foundRecords;
    const fresh = [...new Map(folders.map((folder) => [folderKey(folder), folder])).entries()].filter(([key]) => !(key in known) && !foundAsking.has(key));
    for (const [key] of fresh) foundAsking.add(key);
    await Promise.all(
      fresh.map(async ([key, folder]) => {
        const record = await askRecord(folder);
        foundAsking.delete(key);
        // An unanswered read leaves the card silent (a guess could deny an
        // installed localization) and the folder to be asked again; a read
        // of the page's own folder that ended meanwhile is the newer word.
        if (record === undefined) return;
        store.setState((s) => (key in s.foundRecords ? {} : { foundRecords: keptRecord(s.foundRecords, folder, record) }));
      }),
    );
  }

  async function setTarget(folder: string | null, hintRegion: number | null): Promise<void> {
    hint = hintRegion;
    const s = store.getState();
    const sameFolder = folder !== null && s.target.folder !== null && folderKey(folder) === folderKey(s.target.folder);
    // Another folder starts afresh: a finished task belonged to the old one.
    const clearTask = !sameFolder && (s.task.status === "success" || s.task.status === "error");
    // Another folder's status says nothing of this one.
    if (!sameFolder && adapter.readStatus && s.poeStatusState !== "idle") store.setState({ poeStatus: null, poeStatusState: "idle" });
    if (folder === null) {
      targetGeneration += 1;
      store.setState({ target: empty_target, installed: null, installedFolder: null, hasBackup: false, drift: 0, folderRegion: null, regionSource: null, regionBasis: null, ...(clearTask ? { task: idle_task } : {}) });
      return;
    }
    targetGeneration += 1;
    const mine = targetGeneration;
    store.setState({ target: { folder, status: "checking", reason: null, path: null }, ...(clearTask ? { task: idle_task } : {}) });
    const check = await checkLocalizationFolder(adapter.key, folder, deps.invoke);
    if (mine !== targetGeneration) return;
    if (!check.valid) {
      store.setState({ target: { folder, status: "invalid", reason: check.reason, path: null }, installed: null, installedFolder: null, hasBackup: false, drift: 0, folderRegion: null, regionSource: null, regionBasis: null });
      return;
    }
    store.setState({ target: { folder, status: "valid", reason: null, path: check.normalizedPath } });
    await readFolder(check.normalizedPath);
    if (mine !== targetGeneration) return;
    decideFolderRegion();
    const { plans, regionId } = store.getState();
    // The folder's own plan (chosen before, or installed there) is offered again.
    if (plans.status === "ready" && regionId !== null) {
      const chosen = choosePlan(plans.list, store.getState().installed, regionId);
      store.setState({ packId: chosen.packId, planSource: chosen.source });
    }
    await refreshProbes();
  }

  async function selectRegion(regionId: number): Promise<void> {
    const s = store.getState();
    if (taskRunning(s.task)) {
      store.setState({ pendingRegion: regionId === s.regionId ? null : regionId });
      return;
    }
    const clearTask = s.regionId !== regionId && (s.task.status === "success" || s.task.status === "error");
    store.setState({ regionId, pendingRegion: null, ...(clearTask ? { task: idle_task } : {}) });
    memory.lastRegion = { regionId, source: "user", basis: null };
    remember();
    if (s.catalog.status === "ready" && (s.plans.regionId !== regionId || s.plans.status === "idle")) await loadPlans(regionId);
  }

  function confirmRegion(): void {
    const s = store.getState();
    if (s.target.status !== "valid" || s.target.path === null || s.regionId === null) return;
    const key = folderKey(s.target.path);
    memory.bindings[key] = { regionId: s.regionId, regionSource: "asked", packId: memory.bindings[key]?.packId ?? null };
    remember();
    decideFolderRegion();
  }

  function applyPendingRegion(): void {
    const pending = store.getState().pendingRegion;
    if (pending === null) return;
    store.setState({ pendingRegion: null });
    void selectRegion(pending);
  }

  // ----- backup and changed files -----

  async function refreshProbes(): Promise<void> {
    probeGeneration += 1;
    const mine = probeGeneration;
    const s = store.getState();
    const path = s.target.status === "valid" ? s.target.path : null;
    if (path === null) {
      store.setState({ hasBackup: false, drift: 0 });
      return;
    }
    lastProbeAt = now();
    const args = { gameKey: adapter.recordKey, installPath: path };
    const [hasBackup, drift] = await Promise.all([
      deps.invoke<unknown>("has_install_backup", args).then(
        (v) => v === true,
        () => false,
      ),
      adapter.detectsDrift
        ? deps.invoke<unknown>("install_drift", args).then(
            (v) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0),
            () => 0,
          )
        : Promise.resolve(0),
    ]);
    const after = store.getState();
    if (mine !== probeGeneration || after.target.path !== path || after.regionId !== s.regionId) return;
    store.setState({ hasBackup, drift });
    await readPoeStatus();
  }

  /** Reads the folder's own status, for games whose back end reports one. */
  async function readPoeStatus(): Promise<PoeStatus | null> {
    const s = store.getState();
    const path = s.target.status === "valid" ? s.target.path : null;
    if (!adapter.readStatus || path === null) return null;
    const read = adapter.readStatus;
    const region = s.regionId;
    const latest = region === null ? null : (s.latest[region]?.version ?? null);
    const key = folderKey(path);
    // One read per folder at a time; a read of the same folder, region and
    // version joins the one running.
    const running = statusRead;
    if (running && running.key === key && running.region === region && running.latest === latest) return running.promise;
    const asked = (async (): Promise<{ status: PoeStatus | null; dropped: boolean }> => {
      if (running && running.key === key) await running.asked;
      // An answer counts only while its folder, region and version are still the chosen ones.
      const current = () => {
        const after = store.getState();
        return after.target.path === path && after.regionId === region && (region === null ? null : (after.latest[region]?.version ?? null)) === latest;
      };
      if (current()) store.setState({ poeStatusState: "loading" });
      let status: PoeStatus | null = null;
      let failed = false;
      try {
        status = await read(deps.invoke, path, region, latest);
      } catch {
        failed = true;
      }
      if (!current()) return { status: null, dropped: true };
      store.setState({ poeStatus: failed ? null : status, poeStatusState: !failed && status ? "ready" : "error" });
      if (!failed) applyPlanPreference();
      return { status, dropped: false };
    })();
    const promise: Promise<PoeStatus | null> = asked.then((answer) => {
      if (statusRead?.promise === promise) statusRead = null;
      // The region or its version changed meanwhile: the folder is read again for them.
      if (answer.dropped && store.getState().target.path === path) return readPoeStatus();
      return answer.status;
    });
    statusRead = { key, region, latest, promise, asked: asked.then(() => undefined) };
    return promise;
  }

  async function recheck(): Promise<void> {
    // A folder status read in the middle of a task would only show its half-way state.
    if (adapter.readStatus && taskRunning(store.getState().task)) return;
    if (now() - lastProbeAt < recheck_pace_ms) return;
    await refreshProbes();
  }

  // ----- tasks -----

  function onProgress(raw: unknown, event: string = adapter.progressEvent): void {
    const progress = adapter.mapTaskProgress ? (taskContext ? adapter.mapTaskProgress(event, raw, taskContext) : null) : mapProgress(raw);
    const task = store.getState().task;
    if (!progress || !taskRunning(task)) return;
    // A percent lower than the last one keeps the last one.
    const last = task.progress?.percent ?? null;
    const percent = progress.percent !== null && last !== null && progress.percent < last ? last : progress.percent;
    store.setState({ task: { ...task, status: "working", progress: { ...progress, percent }, lastEventAt: now(), ...(progress.fromCache ? { usedCache: true } : {}) } });
  }

  function checkStall(): void {
    const task = store.getState().task;
    if (task.status === "working" && task.progress?.stage === "downloading" && now() - (task.lastEventAt ?? now()) >= stall_after_ms) {
      store.setState({ task: { ...task, status: "stalled" } });
    }
  }

  /**
   * Runs one task under the program's task lock: another game's task (or
   * this game's) refuses it without a trace. The body answers whether it
   * changed anything; its failure is classed for the panel.
   */
  /** A stage the running task's body reached: shown at once, with no percent. */
  function moveTaskStage(stage: Stage): void {
    store.setState((s) =>
      taskRunning(s.task) && s.task.progress?.stage !== stage
        ? { task: { ...s.task, lastEventAt: now(), progress: { stage, percent: null, fromCache: s.task.progress?.fromCache ?? false } } }
        : {},
    );
  }

  async function runTask(
    kind: TaskKind,
    folder: string,
    body: () => Promise<"done" | "unchanged">,
    onFailure?: (error: ClassedError) => Promise<void>,
    start: InstallStart = "direct",
    rollbackTask = false,
  ): Promise<boolean> {
    if (taskRunning(store.getState().task)) return false;
    const release = deps.acquireLock();
    if (!release) return false;
    const operationId = kind === "install" && adapter.taskOperationId ? adapter.taskOperationId(folder, store.getState().poeStatus) : null;
    store.setState({
      task: {
        status: "working",
        kind,
        error: null,
        classed: null,
        progress: { stage: "preparing", percent: adapter.unitProgress ? null : 0, fromCache: false },
        lastEventAt: now(),
        ...(operationId !== null ? { operationId } : {}),
        ...(start === "afterSignIn" ? { resumedFromLogin: true } : {}),
      },
    });
    taskContext = { folder, kind, rollback: rollbackTask, operationId };
    const events = [adapter.progressEvent, ...(adapter.progressEvents ?? [])];
    const stops = events.map((event) => deps.subscribe(event, (raw) => onProgress(raw, event)));
    const stopEvents = () => stops.forEach((stop) => stop());
    const stopStall = every(1000, checkStall);
    let succeeded = false;
    try {
      const outcome = await body();
      if (outcome === "unchanged") store.setState({ task: idle_task });
      else {
        succeeded = true;
        store.setState((s) => ({ task: { ...s.task, status: "success", progress: { stage: "complete", percent: adapter.unitProgress ? null : 100, fromCache: s.task.progress?.fromCache ?? false } } }));
      }
    } catch (error) {
      const stage = store.getState().task.progress?.stage ?? null;
      let classed: ClassedError;
      if (error instanceof RecordFailure) {
        const { detail: _detail, ...rest } = classifyFailure(error.cause, stage);
        classed = { ...rest, code: "record", gameFilesTouched: false, retryable: true };
      } else {
        classed = classifyFailure(error, stage);
        if (adapter.classifyError) classed = adapter.classifyError(classed);
      }
      const change = store.getState().task.poeSwitch;
      if (change) classed = { ...classed, poeSwitch: change };
      if (classed.raw === download_cancelled_marker) {
        // The player cancelled the package download: nothing to report.
        store.setState({ task: idle_task });
      } else {
        if (adapter.readStatus && (classed as { poeCode?: string }).poeCode === "writeVerification") {
          // A write that failed its check must be restored first, unless the
          // folder already reads as holding no localization.
          const after = await readPoeStatus();
          const none = adapter.statusShowsNone ? adapter.statusShowsNone(after) : false;
          if (!none) store.setState({ poeRecoveryRequired: true });
        }
        if (onFailure) await onFailure(classed);
        store.setState((s) => ({ task: { ...s.task, status: "error", error: classed.raw, classed } }));
        deps.onTaskFailed?.(kind, classed, { regionId: store.getState().regionId, folder });
      }
    } finally {
      stopStall();
      stopEvents();
      taskContext = null;
      release();
    }
    await refreshProbes();
    const signInSeen = signInSeenDuringTask;
    signInSeenDuringTask = false;
    // A region chosen meanwhile reads its plans under the sign-in of now.
    if (store.getState().pendingRegion !== null) applyPendingRegion();
    else if (signInSeen) followSignIn();
    return succeeded;
  }

  function followSignIn(): void {
    const region = plansReloadOnSignIn(store.getState());
    if (region !== null) void loadPlans(region);
  }

  function recordKeyOf(record: InstalledRecord): Record<string, unknown> {
    return { gameKey: adapter.recordKey, serverRegionId: record.serverRegionId, platformId: record.platformId, languageId: record.languageId, fontId: record.fontId };
  }

  async function forgetInstall(record: InstalledRecord | null): Promise<void> {
    // A records service that cannot delete leaves a stale record; the
    // folder is still shown as the task left it.
    if (record) await deps.invoke("delete_localization_record", recordKeyOf(record)).catch(() => undefined);
    store.setState((s) => ({
      installed: null,
      versionMismatch: null,
      versionMismatchTarget: null,
      foundRecords: s.installedFolder !== null ? keptRecord(s.foundRecords, s.installedFolder, null) : s.foundRecords,
    }));
    decideFolderRegion();
  }

  // ----- install confirmation -----

  let offerCount = 0;
  /** The open offer's token, what it was made for, and the install to repeat. */
  let openOffer: { id: number; token: string; context: string; folder: string; regionId: number; start: InstallStart; previousVersion: string | null } | null = null;

  /** What an offer belongs to: folder, region, plan and its pack, version, plans. */
  function confirmationContext(s: LocalizationState): string {
    const region = s.regionId;
    const pack = s.plans.list.find((p) => p.packId === s.packId)?.pack ?? null;
    return JSON.stringify([s.target.path === null ? null : folderKey(s.target.path), region, s.packId, pack, region === null ? null : (s.latest[region]?.version ?? null), s.plans.status]);
  }

  function withdrawOffer(): void {
    openOffer = null;
    const s = store.getState();
    if (s.installConfirmation === null && s.versionMismatch?.phase !== "offered") return;
    store.setState({ installConfirmation: null, ...(s.versionMismatch?.phase === "offered" ? { versionMismatch: null, versionMismatchTarget: null } : {}) });
  }

  // Any change of what the offer was made for withdraws it.
  store.subscribe((now) => {
    if (openOffer !== null && confirmationContext(now) !== openOffer.context) withdrawOffer();
  });

  async function install(folder: string, regionId: number, start: InstallStart = "direct"): Promise<void> {
    withdrawOffer();
    await runInstall(folder, regionId, start, null, null);
  }

  async function rollback(version: string): Promise<void> {
    withdrawOffer();
    const s = store.getState();
    if (s.target.status !== "valid" || s.target.path === null || s.regionId === null || s.poeRecoveryRequired || !s.poeStatus?.rollbackVersions.includes(version)) return;
    await runInstall(s.target.path, s.regionId, "direct", null, version);
  }

  /** Downloads the region's package again (the recheck), changing nothing in the folder. */
  async function refreshPackage(packId: number): Promise<boolean> {
    const s = store.getState();
    const path = s.target.status === "valid" ? s.target.path : null;
    const plan = s.plans.list.find((p) => p.packId === packId);
    if (!adapter.refreshPackage || path === null || s.regionId === null || !plan || taskRunning(s.task)) return false;
    const regionId = s.regionId;
    return runTask("install", path, async () => {
      store.setState((st) => ({ task: { ...st.task, poeDownloadOnly: true } }));
      const status = await adapter.refreshPackage!(deps.invoke, path, plan, regionId, store.getState().task.operationId ?? null, moveTaskStage);
      if (store.getState().target.path === path) store.setState({ poeStatus: status, poeStatusState: status ? "ready" : "error" });
      return "unchanged";
    });
  }

  async function cancelDownload(): Promise<boolean> {
    const task = store.getState().task;
    if (!adapter.cancelDownload || !taskRunning(task) || task.progress?.stage !== "downloading" || task.poeCancelPending || task.poeCancelClosed) return false;
    const mark = (fields: Partial<TaskState>) => store.setState((st) => (taskRunning(st.task) ? { task: { ...st.task, ...fields } } : {}));
    mark({ poeCancelPending: true });
    try {
      return await adapter.cancelDownload(deps.invoke);
    } finally {
      mark({ poeCancelPending: false, poeCancelClosed: true });
    }
  }

  async function confirmInstall(offerId: number): Promise<void> {
    const s = store.getState();
    const offer = openOffer;
    if (offer === null || s.installConfirmation?.id !== offerId || offer.id !== offerId || confirmationContext(s) !== offer.context || taskRunning(s.task)) return;
    openOffer = null;
    store.setState({ installConfirmation: null });
    await runInstall(offer.folder, offer.regionId, offer.start, offer.token, offer.previousVersion);
  }

  async function runInstall(folder: string, regionId: number, start: InstallStart, token: string | null, previousVersion: string | null): Promise<void> {
    const s = store.getState();
    const plan = s.plans.list.find((p) => p.packId === s.packId);
    // A folder whose last write failed its check is restored before anything else goes in.
    if (!plan || s.plans.regionId !== regionId || taskRunning(s.task) || s.poeRecoveryRequired) return;
    const checked = s.target.status === "valid" && s.target.folder !== null && folderKey(s.target.folder) === folderKey(folder) ? s.target.path : null;
    const path = checked ?? folder;
    const latest = s.latest[regionId] ?? null;
    const region = s.catalog.data?.regions.find((r) => r.id === regionId) ?? null;
    const target = { folderKey: folderKey(path), regionId, packId: plan.packId };
    lastAction = { kind: "install", folder, regionId, previousVersion };
    await runTask(
      "install",
      path,
      async () => {
        if (adapter.needsDownload && !plan.pack.downloadURL) throw new Error(no_download_text);
        // Maintenance began meanwhile: nothing is written.
        if (store.getState().latest[regionId]?.maintenance) return "unchanged";
        const onSwitch = (change: PoeSwitch) => store.setState((st) => (taskRunning(st.task) ? { task: { ...st.task, poeSwitch: change } } : {}));
        const result = await adapter.install(deps.invoke, path, plan, { version: latest?.version ?? null, region, confirmationToken: token, previousVersion, installed: store.getState().installed, onSwitch, operationId: store.getState().task.operationId ?? null, onStage: moveTaskStage });
        const answer = readWriteResult(result, adapter.installFacts?.(result));
        if (answer.status === "needsConfirmation") {
          offerCount += 1;
          const offer: InstallOffer = { id: offerCount, ...answer.offer };
          const facts: MismatchFacts = { phase: "offered", mismatchCount: offer.mismatchCount, skippedCount: 0, legacyPackageUnverifiedSources: offer.legacyPackageUnverifiedSources, languageSlotSkipped: offer.languageSlotSkipped };
          store.setState({ installConfirmation: offer, versionMismatch: facts, versionMismatchTarget: target });
          openOffer = { id: offer.id, token: answer.token, context: confirmationContext(store.getState()), folder, regionId, start, previousVersion };
          return "unchanged";
        }
        if (answer.status !== "none") store.setState({ versionMismatch: answer.facts, versionMismatchTarget: answer.facts ? target : null });
        if (answer.status === "noChanges") return "unchanged";
        const ownVersion = adapter.recordVersion ? adapter.recordVersion(result) : null;
        if (previousVersion !== null && ownVersion === null) throw new Error("Missing native POE status after rollback");
        try {
          await deps.invoke("save_localization_record", {
            gameKey: adapter.recordKey,
            serverRegionId: regionId,
            platformId: plan.pack.platformId,
            languageId: plan.pack.languageId,
            fontId: plan.pack.fontId,
            version: ownVersion ?? latest?.version ?? "unknown",
            installPath: path,
            releaseAt: previousVersion !== null ? 0 : (latest?.releaseAt ?? 0),
            method: adapter.recordMethod ? adapter.recordMethod(plan) : null,
          });
        } catch (error) {
          // The files are in place; only the record of them is missing.
          throw new RecordFailure(error);
        }
        await readFolder(path);
        decideFolderRegion();
        if (latest?.installNotice) store.setState((st) => ({ task: { ...st.task, installNotice: latest.installNotice } }));
        return "done";
      },
      async (error) => {
        if (failureDropsRecord(error)) await forgetInstall(store.getState().installed);
      },
      start,
      previousVersion !== null,
    );
  }

  async function restore(): Promise<void> {
    withdrawOffer();
    const s = store.getState();
    const path = s.target.status === "valid" ? s.target.path : null;
    const restorable = adapter.readStatus ? poeCanRestore(s.poeStatus, s.installed !== null, s.hasBackup) : s.installed !== null || s.hasBackup;
    if (path === null || taskRunning(s.task) || !restorable || restoreModeOf(adapter, s) !== "action") return;
    const installed = s.installed;
    lastAction = { kind: "restore" };
    await runTask("restore", path, async () => {
      const result = await adapter.reset(deps.invoke, path, installed);
      const counts = readRestoreResult(result);
      store.setState((st) => ({ task: { ...st.task, ...counts }, poeRecoveryRequired: false }));
      await forgetInstall(installed);
      return "done";
    });
  }

  async function retry(): Promise<void> {
    const task = store.getState().task;
    if (task.status !== "error" || task.classed?.retryable !== true || lastAction === null) return;
    store.setState({ task: idle_task });
    if (lastAction.kind === "restore") await restore();
    else if (lastAction.previousVersion !== null) await rollback(lastAction.previousVersion);
    else await install(lastAction.folder, lastAction.regionId);
  }

  // Every flow, shown or not, follows the sign-in; a change seen while its
  // task runs is followed when the task ends.
  deps.watchSignIn?.(() => {
    if (taskRunning(store.getState().task)) signInSeenDuringTask = true;
    else followSignIn();
  });

  return {
    adapter,
    tutorial: () => loadTutorial(adapter.key, (path) => deps.get(path)),
    store,
    init,
    loadPlans,
    readFolder,
    readFoundFolders,
    setTarget,
    selectRegion,
    confirmRegion,
    selectPlan: (packId) => {
      const s = store.getState();
      const maintenance = s.regionId !== null && s.latest[s.regionId]?.maintenance;
      if (taskRunning(s.task) || maintenance || !s.plans.list.some((p) => p.packId === packId)) return;
      // The player's plan is offered again the next time this folder is chosen.
      if (s.target.status === "valid" && s.target.path !== null) {
        const key = folderKey(s.target.path);
        const binding = memory.bindings[key];
        memory.bindings[key] = { regionId: binding?.regionId ?? null, regionSource: binding?.regionSource ?? null, packId };
        remember();
      }
      store.setState({ packId, planSource: "user", task: s.task.status === "idle" ? s.task : idle_task });
    },
    install,
    beginInstall,
    cancelPendingInstall: () => store.setState({ pendingInstall: null }),
    rollback,
    cancelDownload,
    refreshPackage,
    readStatus: readPoeStatus,
    confirmInstall,
    cancelInstallConfirmation: withdrawOffer,
    restore,
    retry,
    recheck,
    dismiss: () => {
      if (!taskRunning(store.getState().task)) store.setState({ task: idle_task });
    },
  };
}

/** The catalogue region a page region stands for: itself, or for a local id the region of the same client. */
export function catalogRegionId(data: Catalog | null, regionId: number, client: string | undefined): number | null {
  if (!data) return null;
  if (data.regions.some((r) => r.id === regionId)) return regionId;
  if (regionId < 9001 || !client) return null;
  const match = data.regions.find((r) => {
    const text = `${r.name} ${r.key ?? ""}`.toLowerCase();
    return text.includes(client) || (client === "official" && r.name.includes("官方"));
  });
  return match?.id ?? null;
}

/**
 * The install folder the flow works on, as the game's own check gave it back;
 * none while no folder is taken, its check is pending or it did not pass.
 */
export function checkedTargetFolder(state: Pick<LocalizationState, "target">): string | null {
  return state.target.status === "valid" && state.target.path ? state.target.path : null;
}

/**
 * The localization entry of a home card. It counts only once the catalogue
 * was read: before that, or when the API service cannot be reached, a found
 * install stays on the home page and simply has no localization badge.
 */
export function homeEntry(
  adapter: Pick<LocalizationAdapter, "toolsRegionsWithoutLocalization">,
  state: Pick<LocalizationState, "catalog" | "regionAvail" | "latest">,
  regionId: number,
  client: string | undefined,
): { status: EntryStatus } | null {
  if (state.catalog.status !== "ready") return null;
  return { status: entryStatus(adapter, state, regionId, catalogRegionId(state.catalog.data, regionId, client) ?? regionId) };
}

const keptRecord = (records: Readonly<Record<string, InstalledRecord | null>>, folder: string, record: InstalledRecord | null) => ({
  ...records,
  [folderKey(folder)]: record,
});

const withoutRecord = (records: Readonly<Record<string, InstalledRecord | null>>, folder: string) => {
  const { [folderKey(folder)]: _dropped, ...rest } = records;
  return rest;
};

/**
 * What a home card says of its region's localization, from the install
 * record of the card's folder (the page's own read when the page holds that
 * folder, else the record read for the found folder): installed (and
 * whether the catalogue's latest version differs), or not installed.
 * Nothing while the folder's record was not read or the catalogue is not
 * loaded: a guess would tell a player with a localization that they have
 * none.
 */
export function homeLocalizationStatus(
  state: Pick<LocalizationState, "catalog" | "latest" | "installed" | "installedFolder" | "foundRecords">,
  folder: string | null,
  regionId: number,
  client: string | undefined,
): { key: "home.local.update" | "home.local.installed" | "home.local.notInstalled"; version?: string } | null {
  if (state.catalog.status !== "ready" || folder === null) return null;
  const pageHolds = state.installedFolder !== null && folderKey(state.installedFolder) === folderKey(folder);
  const read = pageHolds ? state.installed : state.foundRecords[folderKey(folder)];
  if (read === undefined) return null;
  const region = catalogRegionId(state.catalog.data, regionId, client) ?? regionId;
  const record = read && read.serverRegionId === region ? read : null;
  if (!record) return { key: "home.local.notInstalled" };
  const latest = state.latest[region];
  if (latest && latest.version !== record.version) return { key: "home.local.update", version: latest.version };
  return { key: "home.local.installed", version: record.version };
}

/**
 * The built-in region a region id stands for on a game page: a built-in id
 * itself, or a region of the loaded catalogue (as the home page's
 * promotions name them) as the built-in region of the same client.
 */
export function builtInRegionOf<R extends { id: number; client?: string }>(builtIn: readonly R[], data: Catalog | null, regionId: number): R | undefined {
  return builtIn.find((r) => r.id === regionId) ?? (data ? builtIn.find((r) => r.id >= 9001 && catalogRegionId(data, r.id, r.client) === regionId) : undefined);
}
