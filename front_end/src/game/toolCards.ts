import type { RuntimeRecord } from "./launch";
import type { InstallTask, Probe, Removal, Run, Tool } from "./tools";

// What one tool card on a game page shows: its status line, its main button
// and its note, derived from the manifest entry, the probe, the run and the
// install task. Pure, so every state the back end can answer is tested.

/** Semantic versions: optional "v", three numbers, an optional pre-release. Null when not one. */
function parseVersion(v: string): { core: number[]; pre: string[] } | null {
  const m = /^v?(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?$/.exec(v.trim());
  if (!m) return null;
  return { core: [Number(m[1]), Number(m[2]), Number(m[3])], pre: m[4] ? m[4].split(".") : [] };
}

/** Compares two versions; null when either is not a version. */
export function compareVersions(a: string, b: string): number | null {
  const x = parseVersion(a);
  const y = parseVersion(b);
  if (!x || !y) return null;
  for (let i = 0; i < 3; i += 1) if (x.core[i] !== y.core[i]) return x.core[i]! < y.core[i]! ? -1 : 1;
  if (x.pre.length === 0 || y.pre.length === 0) return x.pre.length === y.pre.length ? 0 : x.pre.length === 0 ? 1 : -1;
  for (let i = 0; i < Math.min(x.pre.length, y.pre.length); i += 1) {
    const p = x.pre[i]!;
    const q = y.pre[i]!;
    const pn = /^\d+$/.test(p);
    const qn = /^\d+$/.test(q);
    if (pn && qn) {
      if (Number(p) !== Number(q)) return Number(p) < Number(q) ? -1 : 1;
    } else if (pn !== qn) {
      return pn ? -1 : 1;
    } else if (p !== q) {
      return p < q ? -1 : 1;
    }
  }
  return x.pre.length === y.pre.length ? 0 : x.pre.length < y.pre.length ? -1 : 1;
}

export type Compat = "ok" | "needsLanternhallUpdate" | "toolTooOld";

export function compatibility(tool: Tool, programVersion: string): Compat {
  if ((tool.contract.min ?? 1) > 1) return "needsLanternhallUpdate";
  if (tool.minLanternhall && (compareVersions(tool.minLanternhall, programVersion) ?? 0) > 0) return "needsLanternhallUpdate";
  if ((tool.contract.max ?? 1) < 1) return "toolTooOld";
  return "ok";
}

export type MainButton = "install" | "reinstall" | "retry" | "opening" | "open";
export type Note = "missing" | "failedSpawn" | "failedExited" | "needsLanternhall" | "toolTooOld" | "delisted" | null;

export interface CardView {
  main: MainButton;
  /** The status text key and its parameters. */
  status: { key: string; params?: Record<string, unknown> } | null;
  note: Note;
  noteCode: number | null;
  update: "none" | "enabled" | "disabled";
  running: boolean;
}

export interface CardInputs {
  tool: Tool;
  probe: Probe | undefined;
  run: Run | undefined;
  latest: string | null;
  programVersion: string;
}

/** True when the tool is installed, listed and a newer version is published. */
export function hasUpdate({ tool, probe, latest }: Pick<CardInputs, "tool" | "probe" | "latest">): boolean {
  const latestVersion = tool.package?.version ?? latest;
  if (probe?.install !== "installed" || !tool.listed || !latestVersion || !probe.version) return false;
  return (compareVersions(latestVersion, probe.version) ?? 0) > 0;
}

export function cardView(inputs: CardInputs): CardView {
  const { tool, probe, run } = inputs;
  const base: CardView = { main: "install", status: null, note: null, noteCode: null, update: "none", running: false };
  if (!probe || probe.install === "unknown") return base;
  if (probe.needsReinstall) return { ...base, main: "reinstall", status: { key: "tool.ext.state.reinstall" }, note: "missing" };
  if (probe.install === "notInstalled") return { ...base, status: { key: "tool.ext.state.notInstalled" } };
  const update = hasUpdate(inputs);
  const compat = compatibility(tool, inputs.programVersion);
  if (run?.status === "failed") {
    const spawn = run.error?.kind === "spawnFailed";
    const code = run.error?.kind === "spawnFailed" ? run.error.osCode : run.error?.kind === "exitedEarly" ? run.error.exitCode : null;
    return { ...base, main: "retry", note: spawn ? "failedSpawn" : "failedExited", noteCode: code };
  }
  if (run?.status === "launching") return { ...base, main: "opening", update: update ? "disabled" : "none" };
  const running = run?.running === true;
  const latest = tool.package?.version ?? inputs.latest;
  let status: CardView["status"] = null;
  if (!tool.listed) status = { key: "tool.ext.state.delisted" };
  else if (compat !== "ok") status = null;
  else if (update) status = { key: "tool.ext.updateAvailable", params: { latest } };
  else if (latest) status = { key: "tool.ext.state.latest" };
  const note: Note = compat === "needsLanternhallUpdate" ? "needsLanternhall" : compat === "toolTooOld" ? "toolTooOld" : !tool.listed ? "delisted" : null;
  return { ...base, main: "open", status, note, update: update ? "enabled" : "none", running };
}

/** Percent of an install: done × 100 / total rounded down, clamped; 0 without a total. */
export function installPercent(task: Pick<InstallTask, "done" | "total">): number {
  if (!task.total || task.total <= 0) return 0;
  return Math.max(0, Math.min(100, Math.floor((task.done * 100) / task.total)));
}

/** The status line of an install in progress; verify counts as done. */
export function installProgressText(task: InstallTask, installed: boolean, latest: string | null): { key: string; params?: Record<string, unknown> } {
  const pct = task.stage === "verify" ? 100 : installPercent(task);
  switch (task.stage) {
    case "download":
    case "verify":
      return task.updatingTo ? { key: "tool.ext.state.updatingProgress", params: { latest, pct } } : { key: "tool.ext.state.downloading", params: { pct } };
    case "paused":
      return { key: "tool.ext.state.paused", params: { pct } };
    case "install":
      return task.updatingTo ? { key: "tool.ext.state.updating", params: { latest } } : { key: "tool.ext.state.installing" };
    default:
      return installed ? { key: "tool.ext.state.installed" } : { key: "tool.ext.state.notInstalled" };
  }
}

/** The note of a failed install: its text, and the details shown under it. */
export interface InstallErrorNote {
  key: string;
  params?: Record<string, unknown>;
  details: { key?: string; params?: Record<string, unknown>; text?: string }[];
}

/**
 * The note of a card's install: a tool that is not installed and has no
 * package cannot be installed now, task or not; otherwise the failed
 * install's class.
 */
export function installErrorNote(
  task: InstallTask | undefined,
  name: string,
  formatSize: (bytes: number) => string,
  offer: { installed: boolean; hasPackage: boolean } = { installed: false, hasPackage: true },
): InstallErrorNote | null {
  if (!offer.installed && !offer.hasPackage) return { key: "tool.ext.noPackage", details: [] };
  if (!task || task.stage !== "failed" || !task.error) return null;
  const error = task.error;
  switch (error.kind) {
    case "download":
      return { key: "tool.ext.failed.download", details: [{ text: error.raw }] };
    case "diskFull":
      return { key: "tool.ext.diskFull", params: { drive: error.drive, need: formatSize(error.need), free: formatSize(error.free) }, details: [] };
    case "hashMismatch":
    case "badSignature":
      return { key: "tool.ext.failed.verify", details: [{ key: "tool.ext.detail.verify" }] };
    case "installFailed":
    case "installIncomplete": {
      const raw = error.kind === "installFailed" ? error.raw : "";
      const code = error.code ?? "—";
      return { key: "tool.ext.failed.install", params: { name }, details: [{ key: "tool.ext.detail.install", params: { code } }, ...(raw ? [{ text: raw }] : [])] };
    }
    default:
      return { key: "tool.ext.noPackage", details: [{ text: "raw" in error && error.raw ? error.raw : error.kind }] };
  }
}

export interface RemovalText {
  keys: string[];
  tone: "info" | "warning" | "success";
  /** Each failed or warned step as "step: detail", for the collapsed details the support contact can be given. */
  details: string[];
  /** A failed uninstall leaves the tool in place: the player is pointed to support. */
  support: boolean;
}

const FAILED_STEP_KEYS: Record<string, string> = { quit: "tool.remove.quitFailed", gameStopped: "tool.remove.gameStopped", restore: "tool.remove.restoreFailed" };

/** What a card says about a removal: its texts (joined with a space), tone and detail lines. */
export function removalText(removal: Removal): RemovalText {
  if (removal.busy) return { keys: ["tool.remove.busy"], tone: "info", details: [], support: false };
  const steps = removal.report;
  const uninstalled = steps.some((s) => s.step === "uninstall" && s.success && !s.skipped && !s.warning);
  const filesMayRemain = steps.some((s) => s.step === "gameFilesMayRemain" && s.warning);
  const failed = steps.filter((s) => s.step !== "purge" && !s.success && !s.skipped && !s.warning);
  const details = [
    ...(removal.error ? [removal.error] : []),
    ...steps.filter((s) => s.step !== "purge" && s.step !== "gameStopped" && ((!s.success && !s.skipped) || s.warning)).map((s) => `${s.step}: ${s.detail ?? ""}`),
  ];
  if (failed.length > 0) {
    const keys = [FAILED_STEP_KEYS[failed[0]!.step] ?? "tool.remove.failed"];
    if (uninstalled && filesMayRemain) keys.push("tool.remove.gameFilesMayRemain");
    const uninstallFailed = failed.some((s) => s.step === "uninstall");
    return { keys, tone: uninstallFailed ? "warning" : "info", details, support: uninstallFailed };
  }
  if (uninstalled) return { keys: [filesMayRemain ? "tool.remove.gameFilesMayRemain" : "tool.remove.done"], tone: filesMayRemain ? "info" : "success", details, support: false };
  return { keys: ["tool.remove.failed"], tone: "warning", details, support: false };
}

export interface RuntimeLine {
  /** The state text, shown after the installed text. */
  state: string;
  /** The explanation under it, with its details, when the state has one. */
  explain: string[] | null;
  detailsTitle: string | null;
  details: Array<{ key: string | null; text?: string; params?: Record<string, unknown> }>;
  /** Open is offered only while the runtime files are in place. */
  canOpen: boolean;
}

const FAILED_REASONS = new Set(["accessDenied", "inUse", "diskFull"]);

/** How a game-mod tool's card tells the game runtime state of its folder. */
export function runtimeLine(record: RuntimeRecord, gameRunning: boolean): RuntimeLine {
  const reason = record.detail?.reason;
  const details: RuntimeLine["details"] = [];
  if (record.detail?.message) details.push({ key: null, text: record.detail.message });
  if (typeof record.detail?.osCode === "number") details.push({ key: "runtime.osCode", params: { code: record.detail.osCode } });
  const line = (state: string, explain: string[] | null = null, detailsTitle: string | null = null): RuntimeLine => ({
    state,
    explain,
    detailsTitle,
    details: detailsTitle ? details : [],
    canOpen: record.state === "placed",
  });
  switch (record.state) {
    case "placed":
      return line(gameRunning ? "tool.ext.running" : "hub.tool.needsGame");
    case "waiting":
      return line(reason === "gameRunning" ? "runtime.waiting.gameRunning" : reason === "consent" ? "runtime.waiting.consent" : "runtime.waiting.preparing");
    case "repairing":
      return line("runtime.repairing");
    case "adapting":
      return reason === "buildUnknown"
        ? line("runtime.adapting.buildUnknown", ["runtime.explain.buildUnknown"])
        : line("runtime.adapting.buildNotListed", ["runtime.explain.buildNotListed"]);
    case "blocked":
      return line("runtime.blocked", [reason === "foreignDwmapi" ? "runtime.explain.foreignDwmapi" : "runtime.explain.foreignRuntime"], "runtime.files");
    default:
      return line("runtime.failed", [reason && FAILED_REASONS.has(reason) ? `runtime.explain.${reason}` : "runtime.explain.other", "runtime.retryAt"], "status.error.details");
  }
}
