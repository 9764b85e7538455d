import { createStore, type StoreApi } from "zustand/vanilla";
import { t } from "../i18n/t";
import type { WirePayload } from "../ipc/wireForms";

// The community mods of one game folder. All work is the back end's; this
// controller runs one operation at a time, follows the running operation's
// progress, keeps the back end's status report and the lasting failure
// record, and asks the player before anything that removes, replaces,
// cascades or overrides a warning. A status read never runs beside an
// operation: it waits for the operation and is merged with other waiting
// reads; a read overtaken by a newer one, or by a reconnect, is dropped.

export const LEGACY_COLLECTOR = "trellan-overlay-mod";
export const PROGRESS_EVENT = "mods://progress";

export type RowState = "notInstalled" | "disabled" | "active" | "pending" | "unsupportedBuild" | "blocked" | "unknown";
export type Rollback = "clean" | "partial" | "pending";

export interface ModRow {
  modId: string;
  name: string | null;
  installedVersion: string | null;
  desiredEnabled: boolean;
  appliedEnabled: boolean;
  pendingAction: "install" | "enable" | "disable" | null;
  state: RowState;
  reason: string | null;
  relatedModIds: string[];
  compatibility: "adapted" | "unverified" | "incompatible";
  unverifiedOverride: boolean;
  hasUpdate: boolean;
  osCode: number | null;
}

export interface LastFailure {
  opId: string;
  modIds: string[];
  rollback: Rollback;
  reason: string | null;
  relatedModIds: string[];
}

export interface StatusReport {
  opId: string;
  rows: ModRow[];
  lastFailure: LastFailure | null;
  changedModIds: string[];
}

export type Phase = "starting" | "downloading" | "verifying" | "installing" | "removing" | "changing" | "queued" | "failed" | "partial" | "recovering";

export interface Job {
  phase: Phase;
  percent?: number;
  operation?: "install" | "update";
  retryAction?: ModAction;
  raw?: string;
  failureId?: string;
}

export interface ModError {
  opId: string;
  reason: string;
  relatedModIds: string[];
  osCode: number | null;
}

export type PlainAction =
  | { kind: "install" | "update" | "override" | "remove"; id: string; cascade?: "only" | "all" }
  | { kind: "enable"; id: string; enabled: boolean; cascade?: "only" | "all" }
  | { kind: "removeAll" | "disableAll"; id?: undefined; cascade?: undefined };
export type ModAction = PlainAction | { kind: "replace"; id: string; relatedIds: string[]; original: PlainAction };

export interface DialogChoice {
  label: string;
  action: ModAction;
  destructive: boolean;
}
export interface ModsDialog {
  title: string;
  body: string;
  choices: DialogChoice[];
}

export interface CatalogItemFacts {
  id: string;
  name?: string;
  dependencies?: { kind: string; modId: string }[];
}

export interface ModsState {
  status: "loading" | "ready" | "failed";
  report: StatusReport | null;
  jobs: Record<string, Job>;
  errors: Record<string, ModError>;
  /** The "together" notice of a mod: other mods its operation installed or enabled. */
  notices: Record<string, string>;
  running: ModAction | null;
  dialog: ModsDialog | null;
}

export interface ModsDeps {
  invoke: <T>(cmd: string, args: Record<string, unknown>) => Promise<T>;
  /** Subscribes to a shell event; rejects when the listener cannot be set up. */
  listen: (event: string, handler: (payload: unknown) => void) => Promise<() => void>;
  game: string;
  root: string;
  /** Whether the accepted agreement covers community mods. */
  consentGranted: () => boolean;
  catalog: () => readonly CatalogItemFacts[];
  /** Compares folders as the library does. */
  sameFolder: (a: string, b: string) => boolean;
}

export interface ModsController {
  store: StoreApi<ModsState>;
  readonly root: string;
  connect: () => Promise<void>;
  disconnect: () => void;
  readStatus: () => Promise<void>;
  /** Asks first where the action needs it; false when it is refused or ignored. */
  request: (action: ModAction) => boolean;
  choose: (choice: DialogChoice | null) => void;
  dismissFailure: () => Promise<void>;
  /** After the agreement was accepted: reads again and drops a failure the missing agreement alone caused. */
  afterConsent: () => Promise<void>;
  /** Waits for the running operation and the reads after it (tests). */
  idle: () => Promise<void>;
}

const REASONS: ReadonlySet<string> = new Set([
  "gameRunning", "consent", "buildNotListed", "unverified", "incompatible", "conflict", "externalFile",
  "dependencyMissing", "dependencyVersion", "dependencyCycle", "dependencyDisabled", "foreignRuntime",
  "foreignDwmapi", "needsLanternhallUpdate", "notIntegrated", "failed",
]);
const STATES: readonly string[] = ["notInstalled", "disabled", "active", "pending", "unsupportedBuild", "blocked", "unknown"];
const FAILURE_PHASES: ReadonlySet<Phase> = new Set(["failed", "partial", "recovering"]);

const obj = (v: unknown): Record<string, unknown> | null => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null);
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);
const ids = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
const rollbackOf = (v: unknown, fallback: Rollback): Rollback => (v === "clean" || v === "partial" || v === "pending" ? v : fallback);

function readRow(raw: unknown): ModRow | null {
  const r = obj(raw);
  const modId = str(r?.modId);
  if (!r || !modId) return null;
  const pending = r.pendingAction;
  const compatibility = r.compatibility;
  return {
    modId,
    name: str(r.name),
    installedVersion: str(r.installedVersion),
    desiredEnabled: r.desiredEnabled === true,
    appliedEnabled: r.appliedEnabled === true,
    pendingAction: pending === "install" || pending === "enable" || pending === "disable" ? pending : null,
    state: (STATES.includes(String(r.state)) ? r.state : "unknown") as RowState,
    reason: str(r.reason),
    relatedModIds: ids(r.relatedModIds),
    compatibility: compatibility === "unverified" || compatibility === "incompatible" ? compatibility : "adapted",
    unverifiedOverride: r.unverifiedOverride === true,
    hasUpdate: r.hasUpdate === true,
    osCode: typeof r.osCode === "number" ? r.osCode : null,
  };
}

/** The report of `mods_status` or an operation (JSON text or an object); null when it is none. */
export function readReport(answer: unknown): StatusReport | null {
  let view: unknown = answer;
  if (typeof answer === "string") {
    try {
      view = JSON.parse(answer);
    } catch {
      return null;
    }
  }
  const r = obj(view);
  if (!r || !Array.isArray(r.rows)) return null;
  const f = obj(r.lastFailure);
  const opId = str(f?.opId);
  return {
    opId: str(r.opId) ?? "",
    rows: r.rows.map(readRow).filter((row): row is ModRow => row !== null),
    lastFailure: f && opId ? { opId, modIds: ids(f.modIds), rollback: rollbackOf(f.rollback, "partial"), reason: str(f.reason), relatedModIds: ids(f.relatedModIds) } : null,
    changedModIds: ids(r.changedModIds),
  };
}

/** A rejected operation: the back end's record, or a plain text. */
export function readFailure(raw: unknown): { error: ModError; rawReason: string; rollback: Rollback; message: string } {
  const r = obj(raw);
  const rawReason = str(r?.reason) ?? "failed";
  const message = str(r?.message) ?? (typeof raw === "string" ? raw : "");
  return {
    error: {
      opId: str(r?.opId) ?? "",
      reason: REASONS.has(rawReason) ? rawReason : "failed",
      relatedModIds: ids(r?.relatedModIds),
      osCode: typeof r?.osCode === "number" ? r.osCode : null,
    },
    rawReason,
    rollback: rollbackOf(r?.rollback, "partial"),
    message,
  };
}

const text = (key: string, params?: Record<string, unknown>) => t(key, params) ?? key;

/** The names of mods, joined as the page lists them; a mod outside the catalogue has its own word. */
export function modNames(list: readonly string[], nameOf: (id: string) => string | null): string {
  return list.map((id) => nameOf(id) ?? text("mods.other")).join("、");
}

/** The explanation of a failure or blocking reason. */
export function reasonText(reason: string, related: readonly string[], nameOf: (id: string) => string | null): string {
  const key = reason === "conflict" && related.includes(LEGACY_COLLECTOR) ? "legacyCollector" : REASONS.has(reason) ? reason : "failed";
  return text(`mods.reason.${key}`, { names: modNames(related, nameOf) });
}

function failurePhase(rollback: Rollback): Phase {
  return rollback === "pending" ? "recovering" : rollback === "clean" ? "failed" : "partial";
}

/** The jobs after a new report: finished failures and waits are redrawn from it. */
export function rebuildJobs(jobs: Record<string, Job>, report: StatusReport): Record<string, Job> {
  const next: Record<string, Job> = {};
  for (const [id, job] of Object.entries(jobs)) {
    if (!FAILURE_PHASES.has(job.phase) && job.phase !== "queued") next[id] = job;
  }
  for (const row of report.rows) {
    if (row.pendingAction === "install" && row.reason === "gameRunning" && !next[row.modId]) next[row.modId] = { phase: "queued" };
  }
  const failure = report.lastFailure;
  if (failure) {
    for (const id of failure.modIds) {
      const old = jobs[id];
      const kept = old && old.failureId === failure.opId ? old : {};
      next[id] = { ...kept, phase: failurePhase(failure.rollback), failureId: failure.opId };
    }
  }
  return next;
}

function rebuildErrors(errors: Record<string, ModError>, report: StatusReport): Record<string, ModError> {
  const failure = report.lastFailure;
  const next: Record<string, ModError> = {};
  if (!failure) return next;
  for (const [id, error] of Object.entries(errors)) {
    if (error.opId !== failure.opId) continue;
    if (error.reason === "externalFile" && report.rows.some((r) => r.modId === id && r.state === "active")) continue;
    next[id] = error;
  }
  for (const id of failure.modIds) {
    next[id] ??= { opId: failure.opId, reason: failure.reason && REASONS.has(failure.reason) ? failure.reason : "failed", relatedModIds: failure.relatedModIds, osCode: null };
  }
  return next;
}

const affectsEnabling = (a: PlainAction) => a.kind === "install" || a.kind === "update" || a.kind === "override" || (a.kind === "enable" && a.enabled);
const plain = (a: ModAction): PlainAction => (a.kind === "replace" ? a.original : a);

export function createModsController(deps: ModsDeps): ModsController {
  const { game, root } = deps;
  const store = createStore<ModsState>()(() => ({ status: "loading", report: null, jobs: {}, errors: {}, notices: {}, running: null, dialog: null }));
  let connection = 0;
  let readSeq = 0;
  let reading: Promise<void> | null = null;
  let readAgain = false;
  let waitingRead = false;
  let operation: Promise<void> | null = null;
  let runningOpId: string | null = null;
  const finishedOps = new Set<string>();
  let stops: (() => void)[] = [];

  const rowOf = (id: string) => store.getState().report?.rows.find((r) => r.modId === id) ?? null;
  const nameOf = (id: string): string | null => deps.catalog().find((m) => m.id === id)?.name ?? rowOf(id)?.name ?? null;
  const installed = () => (store.getState().report?.rows ?? []).filter((r) => r.installedVersion !== null);

  function applyReport(report: StatusReport): void {
    const s = store.getState();
    store.setState({ report, status: "ready", jobs: rebuildJobs(s.jobs, report), errors: rebuildErrors(s.errors, report) });
  }

  async function readOnce(): Promise<void> {
    const seq = ++readSeq;
    const conn = connection;
    let report: StatusReport | null = null;
    try {
      report = readReport(await deps.invoke<unknown>("mods_status", { game, root }));
    } catch {
      report = null;
    }
    if (seq !== readSeq || conn !== connection) return;
    if (report) applyReport(report);
    else store.setState({ status: "failed" });
  }

  function readStatus(): Promise<void> {
    if (operation) {
      waitingRead = true;
      return operation;
    }
    if (reading) {
      readAgain = true;
      return reading;
    }
    reading = (async () => {
      do {
        readAgain = false;
        await readOnce();
      } while (readAgain && !operation);
      reading = null;
      if (readAgain) waitingRead = true;
    })();
    return reading;
  }

  function busy(): boolean {
    const s = store.getState();
    return s.running !== null || Object.values(s.jobs).some((j) => j.phase === "recovering");
  }

  function commandOf(action: ModAction): [string, Record<string, unknown>] {
    const replace = action.kind === "replace" ? action.relatedIds : [];
    const a = plain(action);
    const cascade = a.cascade === "all" ? true : a.cascade === "only" ? false : null;
    switch (a.kind) {
      case "install": return ["mods_install", { game, root, modIds: [a.id], replace }];
      case "update": return ["mods_update", { game, root, modId: a.id, replace }];
      case "override": return ["mods_override_unverified", { game, root, modId: a.id, replace }];
      case "enable": return ["mods_set_enabled", { game, root, modId: a.id, enabled: a.enabled, cascade, replace }];
      case "remove": return ["mods_remove", { game, root, modId: a.id, cascade }];
      case "removeAll": return ["mods_remove_all", { game, root }];
      case "disableAll": return ["mods_disable_all", { game, root }];
    }
  }

  function startPhase(a: PlainAction): Job {
    if (a.kind === "install" || a.kind === "update") return { phase: "starting", operation: a.kind };
    if (a.kind === "remove" || a.kind === "removeAll") return { phase: "removing" };
    return { phase: "changing" };
  }

  function replacementDialog(action: ModAction, related: string[]): ModsDialog {
    const a = plain(action);
    const id = a.id ?? "";
    const name = nameOf(id) ?? text("mods.other");
    if (related.includes(LEGACY_COLLECTOR)) return { title: text("mods.confirm.conflict", { name }), body: text("mods.reason.legacyCollector"), choices: [] };
    if (related.length === 0) return { title: text("mods.confirm.conflict", { name }), body: text("mods.state.changed"), choices: [] };
    const names = modNames(related, nameOf);
    const replace: ModAction = { kind: "replace", id, relatedIds: related, original: a };
    if (a.kind === "update") {
      const unknown = related.length === 1 && nameOf(related[0]!) === null;
      return {
        title: text("mods.confirm.updateConflict", { name }),
        body: text(unknown ? "mods.confirm.updateConflict.unknown" : "mods.confirm.updateConflict.body", { name, names }),
        choices: [{ label: text("mods.confirm.updateConflict.action"), action: replace, destructive: false }],
      };
    }
    return { title: text("mods.confirm.conflict", { name }), body: text("mods.confirm.conflict.body", { name, names }), choices: [{ label: text("mods.confirm.replace"), action: replace, destructive: false }] };
  }

  /** Enabled installed mods that need `id`, followed through required dependencies. */
  function dependentsOf(id: string): string[] {
    const enabled = new Set(installed().filter((r) => r.desiredEnabled).map((r) => r.modId));
    const needs = (m: CatalogItemFacts) => (m.dependencies ?? []).filter((d) => d.kind === "required").map((d) => d.modId);
    const found = new Set<string>();
    const queue = [id];
    while (queue.length > 0) {
      const target = queue.shift()!;
      for (const m of deps.catalog()) {
        if (!enabled.has(m.id) || m.id === id || found.has(m.id) || !needs(m).includes(target)) continue;
        found.add(m.id);
        queue.push(m.id);
      }
    }
    return [...found];
  }

  function dependentsDialog(a: PlainAction): ModsDialog {
    const id = a.id ?? "";
    const name = nameOf(id) ?? text("mods.other");
    const verb = a.kind === "remove" ? "remove" : "disable";
    const pick = (cascade: "only" | "all"): ModAction => (a.kind === "remove" ? { kind: "remove", id, cascade } : { kind: "enable", id, enabled: false, cascade });
    return {
      title: text("mods.confirm.dependents", { name }),
      body: text(`mods.confirm.dependents.${verb}Body`, { name }),
      choices: [
        { label: text(`mods.confirm.${verb}.only`), action: pick("only"), destructive: false },
        { label: text(`mods.confirm.${verb}.all`), action: pick("all"), destructive: true },
      ],
    };
  }

  function togetherNotice(a: PlainAction, before: StatusReport | null, after: StatusReport): void {
    if (!a.id || !affectsEnabling(a)) return;
    const was = new Map((before?.rows ?? []).map((r) => [r.modId, r]));
    const installedNow: string[] = [];
    const enabledNow: string[] = [];
    for (const id of after.changedModIds) {
      if (id === a.id) continue;
      const old = was.get(id);
      const row = after.rows.find((r) => r.modId === id);
      if (!row) continue;
      if ((!old || old.installedVersion === null) && row.installedVersion !== null) installedNow.push(id);
      else if (old && !old.desiredEnabled && row.desiredEnabled) enabledNow.push(id);
    }
    const notices = { ...store.getState().notices };
    if (installedNow.length > 0) notices[a.id] = text("mods.together.installed", { names: modNames(installedNow, nameOf) });
    else if (enabledNow.length > 0) notices[a.id] = text("mods.together.enabled", { names: modNames(enabledNow, nameOf) });
    store.setState({ notices });
  }

  async function run(action: ModAction): Promise<void> {
    const a = plain(action);
    const affected = a.id !== undefined ? [a.id] : installed().map((r) => r.modId);
    const s = store.getState();
    const jobs = { ...s.jobs };
    const errors = { ...s.errors };
    const notices = { ...s.notices };
    for (const id of affected) {
      delete errors[id];
      delete notices[id];
      jobs[id] = startPhase(a);
    }
    store.setState({ running: action, jobs, errors, notices });
    runningOpId = null;
    const conn = connection;
    const before = s.report;
    const [cmd, args] = commandOf(action);
    let failure: ReturnType<typeof readFailure> | null = null;
    let report: StatusReport | null = null;
    try {
      report = readReport(await deps.invoke<unknown>(cmd, args));
      if (!report) failure = readFailure(null);
    } catch (error) {
      failure = readFailure(error);
    }
    if (runningOpId) finishedOps.add(runningOpId);
    if (failure?.error.opId) finishedOps.add(failure.error.opId);
    runningOpId = null;
    if (conn !== connection) {
      store.setState({ running: null });
      return;
    }
    const touched = new Set([...affected, ...Object.keys(progressed)]);
    progressed = {};
    if (report && !failure) {
      const left = { ...store.getState().jobs };
      for (const id of touched) delete left[id];
      store.setState({ running: null, jobs: left });
      applyReport(report);
      togetherNotice(a, before, report);
      return;
    }
    const f = failure!;
    const nextErrors = { ...store.getState().errors };
    const nextJobs = { ...store.getState().jobs };
    for (const id of affected) {
      nextErrors[id] = f.error;
      delete nextJobs[id];
    }
    let dialog: ModsDialog | null = null;
    if ((f.rawReason === "conflict" || f.rawReason === "conflictChanged") && a.id !== undefined && a.kind !== "remove" && !(a.kind === "enable" && !a.enabled)) {
      dialog = replacementDialog(a, f.error.relatedModIds);
    } else if (f.rawReason === "dependencyDisabled" && (a.kind === "remove" || (a.kind === "enable" && !a.enabled))) {
      dialog = dependentsDialog(a);
    }
    if (f.error.reason === "failed" || a.kind === "enable") {
      for (const id of affected) {
        nextJobs[id] = { phase: failurePhase(f.rollback), retryAction: action, raw: f.message, failureId: f.error.opId };
      }
    }
    store.setState({ running: null, errors: nextErrors, jobs: nextJobs, dialog });
    waitingRead = true;
  }

  let progressed: Record<string, true> = {};

  function onProgress(payload: unknown): void {
    const p = obj(payload) as Partial<WirePayload<"mods://progress">> | null;
    const running = store.getState().running;
    if (!p || !running || p.game !== game || typeof p.root !== "string" || !deps.sameFolder(p.root, root)) return;
    const opId = str(p.opId);
    const modId = str(p.modId);
    if (!opId || !modId || finishedOps.has(opId)) return;
    if (runningOpId === null) runningOpId = opId;
    if (opId !== runningOpId) return;
    const stage = p.stage;
    if (stage !== "downloading" && stage !== "verifying" && stage !== "installing" && stage !== "queued") return;
    const old = store.getState().jobs[modId] ?? { phase: "starting" as Phase };
    const job: Job = { ...old, phase: stage };
    delete job.percent;
    const received = typeof p.received === "number" ? p.received : 0;
    if (stage === "downloading" && typeof p.total === "number" && p.total > 0) job.percent = Math.max(0, Math.min(100, Math.floor((received / p.total) * 100)));
    progressed[modId] = true;
    store.setState({ jobs: { ...store.getState().jobs, [modId]: job } });
  }

  function runAction(action: ModAction): void {
    if (busy() || operation) return;
    operation = run(action).finally(() => {
      operation = null;
      if (waitingRead) {
        waitingRead = false;
        void readStatus();
      }
    });
  }

  function request(action: ModAction): boolean {
    if (busy() || operation) return false;
    const a = plain(action);
    if (affectsEnabling(a) && !deps.consentGranted()) return false;
    const name = a.id ? (nameOf(a.id) ?? null) : null;
    let dialog: ModsDialog | null = null;
    if (action.kind === "replace") dialog = null;
    else if (a.kind === "removeAll") {
      dialog = {
        title: text("mods.confirm.removeAll"),
        body: text("mods.confirm.removeAll.body", { n: installed().length }),
        choices: [{ label: text("mods.removeAll"), action: a, destructive: true }],
      };
    } else if (affectsEnabling(a) && a.kind !== "override" && a.id && rowOf(a.id)?.reason === "conflict") {
      dialog = replacementDialog(a, rowOf(a.id)!.relatedModIds);
    } else if ((a.kind === "remove" || (a.kind === "enable" && !a.enabled)) && a.id && !a.cascade && dependentsOf(a.id).length > 0) {
      dialog = dependentsDialog(a);
    } else if (a.kind === "remove" && a.id) {
      dialog = {
        title: name ? text("mods.confirm.remove", { name }) : text("mods.confirm.remove.unknown"),
        body: text("mods.confirm.remove.body"),
        choices: [{ label: text("tool.remove.action"), action: a, destructive: true }],
      };
    } else if (a.kind === "override") {
      dialog = { title: text("mods.confirm.override"), body: text("mods.confirm.override.body"), choices: [{ label: text("mods.override"), action: a, destructive: false }] };
    }
    if (dialog) {
      store.setState({ dialog });
      return true;
    }
    runAction(action);
    return true;
  }

  function choose(choice: DialogChoice | null): void {
    store.setState({ dialog: null });
    if (choice) runAction(choice.action);
  }

  async function dismissFailure(): Promise<void> {
    const failure = store.getState().report?.lastFailure;
    if (!failure || failure.rollback === "pending" || operation) return;
    try {
      await deps.invoke("mods_dismiss_failure", { game, root, opId: failure.opId });
    } catch {
      // The record stays; the next read shows it again.
    }
    await readStatus();
  }

  async function afterConsent(): Promise<void> {
    await readStatus();
    const s = store.getState();
    if (!s.report || s.report.rows.some((r) => r.reason === "consent")) return;
    const errors = Object.fromEntries(Object.entries(s.errors).filter(([, e]) => e.reason !== "consent"));
    store.setState({ errors });
    const failure = s.report.lastFailure;
    if (failure && failure.reason === "consent" && failure.rollback !== "pending") await dismissFailure();
  }

  async function connect(): Promise<void> {
    const conn = ++connection;
    const matches = (payload: unknown) => {
      const p = obj(payload);
      return p?.game === game && typeof p.root === "string" && deps.sameFolder(p.root, root);
    };
    const handlers: [string, (payload: unknown) => void][] = [
      [PROGRESS_EVENT, onProgress],
      ["game-files-changed", (p) => matches(p) && void readStatus()],
      ["game-runtime-state", (p) => matches(p) && void readStatus()],
    ];
    const got: (() => void)[] = [];
    try {
      for (const [event, handler] of handlers) got.push(await deps.listen(event, (p) => conn === connection && handler(p)));
    } catch (error) {
      for (const stop of got) stop();
      throw error;
    }
    if (conn !== connection) {
      for (const stop of got) stop();
      return;
    }
    stops = got;
  }

  function disconnect(): void {
    connection += 1;
    for (const stop of stops) stop();
    stops = [];
  }

  async function idle(): Promise<void> {
    while (operation || reading) await (operation ?? reading);
  }

  return { store, root, connect, disconnect, readStatus, request, choose, dismissFailure, afterConsent, idle };
}
