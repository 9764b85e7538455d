import type { ClassedError, Stage } from "./localizationErrors";
import type { Progress } from "./localization";
import type { WireAnswer } from "../ipc/wireForms";
import { folderKey } from "./localizationTarget";

// Path of Exile's two games as the localization flow drives them.
//
// Unlike the other games, the back end first prepares a language patch plan
// for the game's bundle files and applies it in a second call. A plan that
// does not fit the game version needs the player's word: it is remembered
// (one per folder, dropped when it expires) and offered as a confirmation;
// confirming applies that very plan with `confirmIrreversible`, and a plan
// that expired meanwhile is prepared again and offered again rather than
// failing. A Simplified Chinese install first downloads the region's package
// under an operation id of its own, which a cancel names; a cancelled
// download ends the task quietly.
//
// Everything here is plain logic over the back end's answers: the status
// model and its derived facts, the failure codes of the back end's texts,
// the progress filters, the plan preference and the setup guide's memory.
// The commands are reached through the `invoke` handed in.

export type PoeGame = "poe1" | "poe2";
export type PoeLanguage = "zh-CN" | "zh-TW";
type Invoke = <T>(cmd: string, args: Record<string, unknown>) => Promise<T>;

export interface PoeAvailability {
  available: boolean;
  reason: string | null;
  confirmationReasons: string[];
}
export interface PoeFact {
  state: "ok" | "stale" | "unknown";
  value: string | null;
}
export interface PoeStatus {
  mechanism: "bundles2" | "ggpk" | null;
  region: string | null;
  cn: PoeAvailability;
  tw: PoeAvailability;
  installedLanguage: PoeFact;
  patchVersion: PoeFact;
  languageSlotEnabled: boolean | null;
  partialPatchVersion: string | null;
  skippedFiles: string[];
  compatibilityConfirmation: { reasons: string[] } | null;
  officialRepairRequired: boolean;
  canRestore: boolean | null;
  rollbackVersions: string[];
  estimatedPeakMemoryBytes: number | null;
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

function readAvailability(raw: unknown): PoeAvailability {
  if (!isRecord(raw)) return { available: false, reason: null, confirmationReasons: [] };
  return { available: raw.available === true, reason: text(raw.reason), confirmationReasons: texts(raw.confirmationReasons) };
}
function readFact(raw: unknown): PoeFact {
  if (!isRecord(raw)) return { state: "unknown", value: null };
  const state = raw.state === "ok" || raw.state === "stale" ? raw.state : "unknown";
  return { state, value: text(raw.value) };
}

/** The status answer of a folder; null when it is not a status at all. */
export function readPoeStatus(value: unknown): PoeStatus | null {
  if (!isRecord(value)) return null;
  // Either game's status as the back end writes it: a read of a key neither
  // writes does not compile.
  const raw: Partial<Record<keyof WireAnswer<"poe_get_localization_status"> | keyof WireAnswer<"poe2_get_localization_status">, unknown>> = value;
  const mechanism = raw.mechanism === "bundles2" || raw.mechanism === "ggpk" ? raw.mechanism : null;
  const localization = isRecord(raw.localization) ? raw.localization : {};
  const skipped = Array.isArray(raw.skippedFiles) ? raw.skippedFiles.map((f) => (isRecord(f) ? text(f.path) : text(f))).filter((p): p is string => p !== null) : [];
  const confirmation = isRecord(raw.compatibilityConfirmation) ? { reasons: texts(raw.compatibilityConfirmation.reasons) } : null;
  const peak = raw.estimatedPeakMemoryBytes;
  return {
    mechanism,
    region: text(raw.region),
    cn: readAvailability(raw.cn),
    tw: readAvailability(raw.tw),
    installedLanguage: readFact(localization.installedLanguage),
    patchVersion: readFact(localization.patchVersion),
    languageSlotEnabled: typeof raw.languageSlotEnabled === "boolean" ? raw.languageSlotEnabled : null,
    partialPatchVersion: text(raw.partialPatchVersion),
    skippedFiles: skipped,
    compatibilityConfirmation: confirmation,
    officialRepairRequired: raw.officialRepairRequired === true,
    canRestore: typeof raw.canRestore === "boolean" ? raw.canRestore : null,
    rollbackVersions: texts(raw.rollbackVersions),
    estimatedPeakMemoryBytes: typeof peak === "number" && Number.isFinite(peak) && peak >= 0 ? peak : null,
  };
}

// ----- derived facts -----

/** The legacy official client: Path of Exile 1 on a "Content.ggpk" client. */
export function isLegacyClient(game: PoeGame, clientType: string | null, status: PoeStatus | null): boolean {
  return game === "poe1" && (clientType === "ggpk" || status?.mechanism === "ggpk");
}

/** The installed language, when the status is sure of it. */
export function installedLanguage(status: PoeStatus | null): PoeLanguage | null {
  if (!status || status.installedLanguage.state !== "ok") return null;
  const v = status.installedLanguage.value;
  return v === "zh-CN" || v === "zh-TW" ? v : null;
}

/** A second-game install whose language slot stayed off: its partial version counts as Simplified Chinese. */
export function isPartialInstall(status: PoeStatus | null): boolean {
  return status !== null && status.mechanism === "bundles2" && status.languageSlotEnabled === false && status.partialPatchVersion !== null;
}

const mismatch_reasons = ["versionMismatch", "legacyPackageUnverifiedSources", "languageSlotSkipped"];

function versionMismatchReported(status: PoeStatus): boolean {
  return status.cn.reason === "versionMismatch" || status.cn.reason === "languageSlotSkipped" || status.cn.confirmationReasons.some((r) => mismatch_reasons.includes(r));
}

/** The plan a player may choose: its language and how it installs. */
export interface PoePlanFacts {
  language: PoeLanguage;
  method: "zip" | "traditional";
}

/** Whether the status allows a plan. */
export function planAllowed(game: PoeGame, legacy: boolean, status: PoeStatus | null, plan: PoePlanFacts): boolean {
  if (legacy) return plan.language === "zh-TW" && plan.method === "traditional";
  if (game === "poe2" && plan.language === "zh-TW") return false;
  if (!status || status.mechanism !== "bundles2") return false;
  if (plan.language === "zh-TW") return status.tw.available;
  return status.cn.available || status.cn.reason === "packageNotDownloaded" || versionMismatchReported(status);
}

/** Whether the region's package may be downloaded again (the recheck button). */
export function packageRefreshPossible(game: PoeGame, status: PoeStatus | null): boolean {
  if (!status || status.mechanism !== "bundles2") return false;
  if (game === "poe1") return status.tw.available;
  if (status.region === "epic" || status.officialRepairRequired) return false;
  return !["epicReadOnly", "unrecognizedClient", "missingIndex"].includes(status.cn.reason ?? "");
}

export interface PoeMismatchNotice {
  installed: boolean;
  skippedCount: number;
  legacyPackageUnverifiedSources: boolean;
  languageSlotSkipped: boolean;
}

/** The version-mismatch notice of a Simplified Chinese plan, or none. */
export function versionMismatchNotice(status: PoeStatus | null, language: PoeLanguage | null): PoeMismatchNotice | null {
  if (!status || status.mechanism !== "bundles2" || language !== "zh-CN") return null;
  const cnInstalled = installedLanguage(status) === "zh-CN" || isPartialInstall(status);
  if (cnInstalled && status.compatibilityConfirmation) {
    const reasons = status.compatibilityConfirmation.reasons;
    return {
      installed: true,
      skippedCount: status.skippedFiles.length,
      legacyPackageUnverifiedSources: reasons.includes("legacyPackageUnverifiedSources"),
      languageSlotSkipped: reasons.includes("languageSlotSkipped") || status.languageSlotEnabled === false || status.skippedFiles.some((p) => p.toLowerCase() === "data/balance/languages.dat"),
    };
  }
  if (!versionMismatchReported(status)) return null;
  const reasons = status.cn.confirmationReasons;
  return {
    installed: false,
    skippedCount: 0,
    legacyPackageUnverifiedSources: reasons.includes("legacyPackageUnverifiedSources"),
    languageSlotSkipped: reasons.includes("languageSlotSkipped") || status.cn.reason === "languageSlotSkipped",
  };
}

/**
 * Whether the folder may be restored: the status's own answer once read;
 * without one, an install record, a backup, an installed language or (on a
 * bundle client) a Traditional Chinese that needs a restore first.
 */
export function poeCanRestore(status: PoeStatus | null, hasRecord: boolean, hasBackup: boolean): boolean {
  if (status?.canRestore !== null && status?.canRestore !== undefined) return status.canRestore;
  return hasRecord || hasBackup || installedLanguage(status) !== null || (status?.mechanism === "bundles2" && status.tw.reason === "restoreRequired");
}

/** The language a rollback reinstalls, or null when there is none to roll back. */
export function rollbackLanguage(game: PoeGame, status: PoeStatus | null): PoeLanguage | null {
  const installed = installedLanguage(status);
  if (installed) return installed;
  if (game === "poe2" && status && (isPartialInstall(status) || status.rollbackVersions.length > 0)) return "zh-CN";
  return null;
}

// ----- failure codes -----

export type PoeCode =
  | "planExpired"
  | "unsupportedLayout"
  | "incompatiblePackage"
  | "cnUnavailable"
  | "unsupportedFormat"
  | "writeVerification"
  | "operationBusy"
  | "confirmationRequired"
  | "installConfirmationRequired"
  | "restoreRequired"
  | "noPreviousVersion"
  | "insufficientMemory";

export const poe_prefixes: ReadonlyArray<readonly [string, PoeCode]> = [
  ["汉化计划已过期:", "planExpired"],
  ["语言表结构不支持:", "unsupportedLayout"],
  ["汉化包与当前版本不兼容:", "incompatiblePackage"],
  ["新版简中包未到:", "cnUnavailable"],
  ["游戏压缩格式不支持:", "unsupportedFormat"],
  ["汉化写入校验失败:", "writeVerification"],
  ["汉化操作进行中:", "operationBusy"],
  ["官方客户端安装需要确认:", "confirmationRequired"],
  ["本次汉化安装需要确认:", "installConfirmationRequired"],
  ["旧汉化需要先还原:", "restoreRequired"],
  ["没有兼容的上一版汉化:", "noPreviousVersion"],
  ["可用内存不足:", "insufficientMemory"],
];

/** The marker a cancelled package download fails with: the task ends quietly. */
export const download_cancelled_marker = "poe_cn_download_cancelled";

export function poeCodeOf(raw: string): PoeCode | null {
  return poe_prefixes.find(([prefix]) => raw.startsWith(prefix))?.[1] ?? null;
}

export interface PoeClassedError extends ClassedError {
  poeCode?: PoeCode;
}

const touching_stages: ReadonlySet<Stage | null> = new Set<Stage | null>(["restoring", "installing", "verifying"]);

/** The flow's class of a failure with the Path of Exile code laid over it. */
export function classifyPoeError(base: ClassedError): PoeClassedError {
  const poeCode = poeCodeOf(base.raw);
  if (poeCode === null) return base;
  if (poeCode === "installConfirmationRequired") return { ...base, code: "unknown", retryable: false, gameFilesTouched: false, poeCode };
  if (poeCode === "insufficientMemory") return { ...base, retryable: true, gameFilesTouched: false, poeCode };
  const touched = poeCode === "writeVerification" || touching_stages.has(base.stage);
  return { ...base, gameFilesTouched: touched, retryable: poeCode === "planExpired" && !touched, poeCode };
}

/** The status card's text (dictionary keys, shown in order) for an error with a Path of Exile code. */
export function poeErrorText(game: PoeGame, error: PoeClassedError, switchRestored = false): { keys: string[]; params?: Record<string, string> } | null {
  const raw = error.raw;
  switch (error.poeCode) {
    case undefined:
      return null;
    case "installConfirmationRequired":
      return { keys: ["err.unknown"] };
    case "planExpired":
      return { keys: ["poe.error.planExpired"] };
    case "unsupportedLayout":
    case "incompatiblePackage":
    case "unsupportedFormat":
      return { keys: ["poe.error.incompatible"] };
    case "cnUnavailable":
      return { keys: game === "poe1" ? ["poe.cn.pending.body", "poe.cn.pending.tw"] : ["poe.cn.pending.body"] };
    case "confirmationRequired":
      if (game === "poe1") return { keys: ["poe.unsupported.body"] };
      return { keys: [raw.includes("epicReadOnly") ? "poe2.readonly.epic" : raw.includes("unrecognizedClient") ? "poe2.readonly.unrecognized" : "poe2.readonly.official"] };
    case "writeVerification":
      return { keys: [switchRestored ? "poe.switch.restored" : "poe.error.writeVerification"] };
    case "operationBusy":
      if (game === "poe2" && raw.includes("Steam")) return { keys: ["poe2.error.steamBusy"] };
      return { keys: ["blocker.busyElsewhere"], params: { game: game === "poe2" ? "流放之路 2" : "流放之路" } };
    case "restoreRequired":
      return { keys: [game === "poe2" && raw.includes("steamVerifyRequired") ? "poe2.error.steamVerifyRequired" : "poe.error.restoreRequired"] };
    case "noPreviousVersion":
      return { keys: ["poe.error.noPreviousVersion"] };
    case "insufficientMemory":
      return { keys: ["poe2.error.insufficientMemory"] };
  }
}

// ----- prepare and apply -----

/** A plan the back end prepared and the player has not yet confirmed. */
export interface RememberedPlan {
  planId: string;
  folderKey: string;
  language: PoeLanguage;
  region: number | null;
  previousVersion: string | null;
  /** Seconds since the epoch. */
  expiresAt: number;
  skippedFiles: string[];
  confirmationReasons: string[];
  languageSlotEnabled: boolean | null;
  targets: number;
  requiresIrreversibleConfirmation: boolean;
}

/** The remembered plans of one game: at most one per folder. */
export class PoePlanMemory {
  private plans = new Map<string, RememberedPlan>();
  remember(plan: RememberedPlan, nowSeconds: number): void {
    this.plans.delete(plan.folderKey);
    for (const [key, p] of this.plans) if (p.expiresAt <= nowSeconds) this.plans.delete(key);
    this.plans.set(plan.folderKey, plan);
  }
  take(planId: string): RememberedPlan | null {
    for (const [key, p] of this.plans) {
      if (p.planId === planId) {
        this.plans.delete(key);
        return p;
      }
    }
    return null;
  }
  size(): number {
    return this.plans.size;
  }
}

export interface PoeInstallRequest {
  game: PoeGame;
  folder: string;
  language: PoeLanguage;
  region: number | null;
  token: string | null;
  previousVersion: string | null;
}

export interface PoeInstallAnswer {
  status: "needsConfirmation" | "installed" | "noChanges";
  reason?: "versionMismatch";
  confirmationMode?: "skipMismatched" | "wholePackage";
  confirmationToken?: string;
  mismatchCount: number;
  skippedCount: number;
  writtenCount: number;
  legacyPackageUnverifiedSources: boolean;
  languageSlotSkipped: boolean;
  poeStatus?: PoeStatus | null;
  action?: "rollback";
}

const commands = (game: PoeGame) => (game === "poe2" ? "poe2" : "poe");

function readPlan(raw: unknown, request: PoeInstallRequest): RememberedPlan {
  if (!isRecord(raw) || typeof raw.planId !== "string" || raw.planId === "") throw new Error("汉化计划已过期: prepare answered no plan");
  const skipped = Array.isArray(raw.skippedFiles) ? raw.skippedFiles.map((f) => (isRecord(f) ? text(f.path) : text(f))).filter((p): p is string => p !== null) : [];
  return {
    planId: raw.planId,
    folderKey: folderKey(request.folder),
    language: request.language,
    region: request.region,
    previousVersion: request.previousVersion,
    expiresAt: typeof raw.expiresAt === "number" ? raw.expiresAt : 0,
    skippedFiles: skipped,
    confirmationReasons: texts(raw.confirmationReasons),
    languageSlotEnabled: typeof raw.languageSlotEnabled === "boolean" ? raw.languageSlotEnabled : null,
    targets: Array.isArray(raw.targets) ? raw.targets.length : 0,
    requiresIrreversibleConfirmation: raw.requiresIrreversibleConfirmation === true,
  };
}

function planReason(plan: RememberedPlan): boolean {
  return plan.confirmationReasons.some((r) => mismatch_reasons.includes(r)) || plan.languageSlotEnabled === false;
}

function offerOf(plan: RememberedPlan, request: PoeInstallRequest): PoeInstallAnswer {
  const legacy = plan.confirmationReasons.includes("legacyPackageUnverifiedSources");
  return {
    status: "needsConfirmation",
    reason: "versionMismatch",
    mismatchCount: plan.skippedFiles.length,
    skippedCount: 0,
    writtenCount: 0,
    confirmationToken: plan.planId,
    confirmationMode: legacy ? "wholePackage" : "skipMismatched",
    legacyPackageUnverifiedSources: legacy,
    languageSlotSkipped: plan.confirmationReasons.includes("languageSlotSkipped") || plan.languageSlotEnabled === false,
    ...(request.previousVersion !== null ? { action: "rollback" as const } : {}),
  };
}

async function prepare(invoke: Invoke, request: PoeInstallRequest): Promise<RememberedPlan> {
  const args: Record<string, unknown> = { installPath: request.folder, language: request.language };
  if (request.game === "poe2" && request.region === null) throw new Error("新版简中包未到: server region required");
  if (request.region !== null) args.serverRegionId = request.region;
  if (request.previousVersion !== null) args.previousVersion = request.previousVersion;
  return readPlan(await invoke<unknown>(`${commands(request.game)}_prepare_language_patch`, args), request);
}

function remembered(memory: PoePlanMemory, plan: RememberedPlan, request: PoeInstallRequest, nowSeconds: number): PoeInstallAnswer {
  memory.remember(plan, nowSeconds);
  return offerOf(plan, request);
}

/** Prepares and applies a patch, or offers the confirmation it needs. */
export async function prepareAndApply(invoke: Invoke, memory: PoePlanMemory, request: PoeInstallRequest, nowSeconds: () => number): Promise<PoeInstallAnswer> {
  const game = commands(request.game);
  if (request.token === null) {
    const plan = await prepare(invoke, request);
    if (planReason(plan)) return remembered(memory, plan, request, nowSeconds());
    if (plan.requiresIrreversibleConfirmation) throw new Error("本次汉化安装需要确认: unknown confirmation reason");
    const applied = await invoke<AppliedStatus>(`${game}_apply_language_patch`, { installPath: request.folder, planId: plan.planId });
    return appliedAnswer(plan, applied, false);
  }
  const plan = memory.take(request.token);
  const same =
    plan !== null &&
    plan.folderKey === folderKey(request.folder) &&
    plan.language === request.language &&
    plan.region === request.region &&
    plan.previousVersion === request.previousVersion;
  if (!same) return remembered(memory, await prepare(invoke, request), request, nowSeconds());
  let applied: AppliedStatus;
  try {
    applied = await invoke<AppliedStatus>(`${game}_apply_language_patch`, { installPath: request.folder, planId: plan.planId, confirmIrreversible: true });
  } catch (error) {
    const raw = error instanceof Error ? error.message : typeof error === "string" ? error : "";
    if (poeCodeOf(raw) === "planExpired") return remembered(memory, await prepare(invoke, request), request, nowSeconds());
    throw error;
  }
  return appliedAnswer(plan, applied, true);
}

// An apply answers the install's fresh status, with the files it skipped.
type AppliedStatus = WireAnswer<"poe_apply_language_patch"> | WireAnswer<"poe2_apply_language_patch"> | null;

function appliedAnswer(plan: RememberedPlan, applied: AppliedStatus, confirmed: boolean): PoeInstallAnswer {
  const poeStatus = readPoeStatus(applied);
  const skippedAnswer = isRecord(applied) && Array.isArray(applied.skippedFiles) ? applied.skippedFiles.length : null;
  const skipped = skippedAnswer ?? plan.skippedFiles.length;
  const hadReason = confirmed && planReason(plan);
  const legacy = plan.confirmationReasons.includes("legacyPackageUnverifiedSources");
  return {
    status: plan.targets === 0 && skipped > 0 ? "noChanges" : "installed",
    ...(hadReason ? { reason: "versionMismatch" as const, confirmationMode: legacy ? ("wholePackage" as const) : ("skipMismatched" as const) } : {}),
    mismatchCount: plan.skippedFiles.length,
    skippedCount: skipped,
    writtenCount: plan.targets,
    legacyPackageUnverifiedSources: legacy,
    languageSlotSkipped: plan.confirmationReasons.includes("languageSlotSkipped") || plan.languageSlotEnabled === false || poeStatus?.languageSlotEnabled === false,
    poeStatus,
  };
}

// ----- package download -----

/** A fresh operation id: the download and its cancel name it. */
export function newOperationId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return `op-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
}

export type DownloadCancel = "none" | "pending" | "closed";

/**
 * The package download of one game's running install, with its cancel: a
 * cancel acts only while the download is in flight and no cancel is pending
 * or closed.
 */
export class PoeDownload {
  operationId: string | null = null;
  folder: string | null = null;
  region: number | null = null;
  inFlight = false;
  cancel: DownloadCancel = "none";
  private pendingCancel: Promise<void> | null = null;

  constructor(
    private readonly game: PoeGame,
    private readonly log: (message: string, error: unknown) => void = (m, e) => console.error(m, e),
  ) {}

  /** Downloads the region's package; a cancelled download throws the cancel marker. */
  async run(invoke: Invoke, folder: string, region: number, operationId: string): Promise<void> {
    this.operationId = operationId;
    this.folder = folder;
    this.region = region;
    this.inFlight = true;
    this.cancel = "none";
    try {
      await invoke<unknown>(`${commands(this.game)}_download_language_package`, { installPath: folder, serverRegionId: region, operationId });
    } catch (error) {
      if (this.pendingCancel) await this.pendingCancel;
      throw error;
    } finally {
      this.inFlight = false;
      if (this.pendingCancel) await this.pendingCancel;
      this.cancel = "closed";
    }
  }

  /** Asks the back end to cancel; answers whether the download was cancelled. */
  async requestCancel(invoke: Invoke): Promise<boolean> {
    if (!this.inFlight || this.cancel !== "none" || this.operationId === null || this.folder === null) return false;
    this.cancel = "pending";
    let cancelled = false;
    const run = (async () => {
      try {
        cancelled = (await invoke<unknown>(`${commands(this.game)}_cancel_language_download`, { installPath: this.folder, operationId: this.operationId })) === true;
      } catch (error) {
        this.log("POE download cancellation failed", error);
      }
      this.cancel = "closed";
    })();
    this.pendingCancel = run;
    await run;
    this.pendingCancel = null;
    return cancelled;
  }
}

// ----- progress -----

/** A folder as the status and its events name it: the folder key, with the extended-length prefixes taken off. */
export function poeStatusKey(path: string): string {
  const key = folderKey(path);
  if (key.startsWith("\\\\?\\unc\\")) return `\\\\${key.slice(8)}`;
  if (key.startsWith("\\\\?\\")) return key.slice(4);
  return key;
}

export interface PoeProgressContext {
  game: PoeGame;
  folder: string;
  task: "install" | "restore";
  region: number | null;
  operationId: string | null;
  rollback: boolean;
  legacy: boolean;
  /** A package download is in flight. */
  downloading: boolean;
}

const sane = (done: unknown, total: unknown): done is number =>
  typeof done === "number" && typeof total === "number" && Number.isInteger(done) && Number.isInteger(total) && done >= 0 && total > 0 && done <= total;

/** A Path of Exile progress event as the task's progress, or null when it does not count for this task. */
export function mapPoeProgress(context: PoeProgressContext, event: string, raw: unknown): Progress | null {
  if (!isRecord(raw)) return null;
  const prefix = context.game === "poe2" ? "poe2://" : "poe://";
  if (event === "poe://progress") {
    // The legacy engine's progress: Path of Exile 1 restores and the legacy client only.
    if (context.game !== "poe1" || !(context.legacy || context.task === "restore")) return null;
    const stage = typeof raw.stage === "string" && ["preparing", "backup", "downloading", "installing", "restoring", "complete"].includes(raw.stage) ? (raw.stage as Stage) : "installing";
    return { stage, percent: null, fromCache: false };
  }
  if (context.legacy) return null;
  if (typeof raw.installPath !== "string" || poeStatusKey(raw.installPath) !== poeStatusKey(context.folder)) return null;
  if (event === `${prefix}localization-download-progress`) {
    if (context.task !== "install" || !context.downloading || raw.operationId !== context.operationId || raw.serverRegionId !== context.region) return null;
    const done = raw.bytesDownloaded;
    const total = raw.totalBytes;
    if (typeof done !== "number" || !Number.isInteger(done) || done < 0 || typeof total !== "number" || !Number.isInteger(total) || total < 0) return null;
    return { stage: "downloading", percent: null, fromCache: raw.cached === true, bytes: { done, total: total === 0 ? null : total } };
  }
  if (event !== `${prefix}localization-progress`) return null;
  const operation = raw.operation;
  if (context.task === "install") {
    if (operation === "reset") return null;
    if (operation === "rollback" && !context.rollback) return null;
  } else if (operation !== "reset" || context.game === "poe1") {
    return null;
  }
  const phase = typeof raw.phase === "string" ? raw.phase : "";
  let stage: Stage;
  if (operation === "prepare") stage = "preparing";
  else if (phase === "restoring") stage = "restoring";
  else if (phase === "writingBundle" || phase === "writingIndex") stage = "installing";
  else if (phase === "verifying") stage = "verifying";
  else if (phase === "complete") stage = "complete";
  else stage = operation === "reset" ? "restoring" : "preparing";
  const done = raw.current ?? raw.completed;
  const units = !["restoring", "ready", "complete"].includes(phase) && sane(done, raw.total) ? { units: { done, total: raw.total as number } } : {};
  return { stage, percent: null, fromCache: false, ...units };
}

// ----- plan preference -----

export interface PoeChoice {
  packId: number;
  facts: PoePlanFacts;
}

/** The plan to show after plans load or the status changes: the player's, the installed language's, Simplified, Traditional, the last. */
export function preferPoePlan(game: PoeGame, legacy: boolean, status: PoeStatus | null, plans: PoeChoice[], current: number | null, userChose: boolean): number | null {
  const allowed = (p: PoeChoice) => planAllowed(game, legacy, status, p.facts);
  const mine = plans.find((p) => p.packId === current);
  if (userChose && mine && allowed(mine)) return mine.packId;
  const lang = installedLanguage(status) ?? (isPartialInstall(status) ? "zh-CN" : null);
  const ofInstalled = lang ? plans.find((p) => p.facts.language === lang) : undefined;
  if (ofInstalled) return ofInstalled.packId;
  const cn = plans.find((p) => p.facts.language === "zh-CN" && allowed(p));
  if (cn) return cn.packId;
  const tw = plans.find((p) => p.facts.language === "zh-TW" && allowed(p));
  if (tw) return tw.packId;
  return current;
}

/** How a pack installs: a ".zip" address downloads a package, anything else is the one-step engine. */
export function describePoePack(game: PoeGame, downloadURL: string | undefined): { method: "zip" | "traditional"; download: boolean } {
  if (game === "poe2") return { method: "zip", download: downloadURL !== undefined };
  const address = (downloadURL ?? "").split("?")[0] ?? "";
  return address.toLowerCase().endsWith(".zip") ? { method: "zip", download: true } : { method: "traditional", download: false };
}

// ----- setup guide -----

export const setup_storage_key = "ridod.poeSetupAcknowledgements";

export interface SetupStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/** The setup guide's memory: acknowledged keys kept, shown results for this run only. */
export class SetupAcknowledgements {
  private acknowledged: Set<string>;
  private shown = new Set<string>();
  constructor(private readonly storage: SetupStorage | null) {
    let keys: string[] = [];
    try {
      const raw = storage?.getItem(setup_storage_key);
      const parsed: unknown = raw ? JSON.parse(raw) : null;
      if (isRecord(parsed)) keys = texts(parsed.acknowledged);
    } catch {
      keys = [];
    }
    this.acknowledged = new Set(keys);
  }
  static key(folder: string, language: PoeLanguage): string {
    return JSON.stringify([folderKey(folder), language]);
  }
  isAcknowledged(folder: string, language: PoeLanguage): boolean {
    return this.acknowledged.has(SetupAcknowledgements.key(folder, language));
  }
  acknowledge(folder: string, language: PoeLanguage): void {
    this.acknowledged.add(SetupAcknowledgements.key(folder, language));
    try {
      this.storage?.setItem(setup_storage_key, JSON.stringify({ acknowledged: [...this.acknowledged], shownResults: [] }));
    } catch {
      // A storage that refuses keeps the acknowledgement for this run.
    }
  }
  /** Whether the guide opens by itself for this result (once per result, folder and language). */
  openFor(folder: string, language: PoeLanguage, resultAt: number): boolean {
    const key = `${SetupAcknowledgements.key(folder, language)}@${resultAt}`;
    if (this.shown.has(key)) return false;
    this.shown.add(key);
    return true;
  }
}

/** The peak-memory notice's figure: bytes in decimal gigabytes with one decimal. */
export function peakMemoryText(status: PoeStatus | null): string {
  const bytes = status?.estimatedPeakMemoryBytes ?? 2362232013;
  return `${(bytes / 1000 ** 3).toFixed(1)} GB`;
}

// ----- version facts and the version card -----

/** Whether the status reads as holding no localization at all. */
export function statusShowsNone(status: PoeStatus | null): boolean {
  return status !== null && status.installedLanguage.state === "ok" && status.installedLanguage.value === "none" && !isPartialInstall(status);
}

export interface PoeVersionFacts {
  /** The installed Simplified Chinese version weighed against the latest one, or null. */
  installedVersion: string | null;
  isCurrent: boolean;
  hasUpdate: boolean;
  needsReinstall: boolean;
}

/**
 * The version facts of a bundle client, read from its status rather than
 * from the install record: only a Simplified Chinese install has versions to
 * compare (the second game's partial install counts as one), and only while
 * the Simplified plan or no plan is selected. An install whose language the
 * status reads as stale needs a reinstall, as does one whose files changed.
 */
export function poeVersionFacts(
  game: PoeGame,
  status: PoeStatus | null,
  selected: PoeLanguage | null,
  latest: string | null,
  changed: { hasRecord: boolean; drift: number; running: boolean } = { hasRecord: false, drift: 0, running: false },
): PoeVersionFacts {
  let installedVersion: string | null = null;
  const partial = isPartialInstall(status);
  if (status && (selected === null || selected === "zh-CN")) {
    const lang = status.installedLanguage;
    const patch = status.patchVersion;
    if (lang.value === "zh-CN" && lang.state !== "unknown" && patch.state !== "unknown" && patch.value !== null) installedVersion = patch.value;
    else if (game === "poe2" && partial) installedVersion = status.partialPatchVersion;
  }
  const bothOk = status !== null && status.installedLanguage.state === "ok" && status.patchVersion.state === "ok";
  const isCurrent = installedVersion !== null && latest !== null && installedVersion === latest && (partial || bothOk);
  const hasUpdate = installedVersion !== null && latest !== null && installedVersion !== latest;
  const stale = status?.installedLanguage.state === "stale";
  const drifted = changed.hasRecord && changed.drift > 0 && !hasUpdate && !changed.running;
  return { installedVersion, isCurrent, hasUpdate, needsReinstall: drifted || stale };
}

export interface PoeVersionCard {
  /** Dictionary keys of the badges, in order. */
  badges: string[];
  /** The installed cell: a version with its language, "version.none", or a dash. */
  installed: { version: string; language: PoeLanguage } | "none" | "dash";
  /** The installed language's state reads stale: the card adds the reinstall note. */
  stale: boolean;
}

/** The version card of a bundle client. */
export function poeVersionCard(status: PoeStatus | null, facts: PoeVersionFacts): PoeVersionCard {
  const language = installedLanguage(status);
  const partial = isPartialInstall(status);
  const stale = status?.installedLanguage.state === "stale";
  const badges: string[] = [];
  if (language !== null || partial) badges.push("status.success.install.title");
  if (statusShowsNone(status)) badges.push("version.badge.notInstalled");
  if (facts.hasUpdate) badges.push("version.badge.update");
  else if (stale) badges.push("version.badge.needsReinstall");
  // A stale language still names what is in the folder; only an unknown one does not.
  const named = status && status.installedLanguage.state !== "unknown" ? status.installedLanguage.value : null;
  const cellLanguage: PoeLanguage | null = named === "zh-CN" || named === "zh-TW" ? named : null;
  let installed: PoeVersionCard["installed"] = "dash";
  if (status && status.patchVersion.state === "ok" && status.patchVersion.value !== null && cellLanguage !== null) installed = { version: status.patchVersion.value, language: cellLanguage };
  else if (partial && status?.partialPatchVersion) installed = { version: status.partialPatchVersion, language: "zh-CN" };
  else if (statusShowsNone(status)) installed = "none";
  return { badges, installed, stale };
}

/** Whether a failed install's card offers the restore that recovers the folder. */
export function recoveryOffered(game: PoeGame, error: PoeClassedError | null | undefined, restorePossible: boolean): boolean {
  if (!error || (error.poeCode !== "writeVerification" && error.poeCode !== "restoreRequired")) return false;
  return game === "poe1" || restorePossible;
}
