// The managed mods relay of a block page: the page's "managed." calls
// scoped to the installation the game relay selected and relayed through
// `block_preview_managed`; everything the player must agree to is asked
// here, in the host's own dialogs, before the back end is told: the slot of
// an earlier installation, the disk space that is missing, and the
// confirmation of an install, restore or mod toggle until the plan expires.
// An anonymous player signs in before anything is planned for them.
import { formatSizeOrZero, joinNames, t } from "../../i18n/t";
import { BlockActionError, type BlockActionRun } from "../bridgeHost";
import type { ContentRow, SurfaceAction, SurfaceRequest } from "../platformSurfaces";
import { checkScope, exactArgs, isPlainObject, relayManaged, type TaskRelayContext } from "./taskRelay";

/** The host's surfaces the relay asks the player through. */
export interface ManagedPrompts {
  dialog(request: SurfaceRequest, signal: AbortSignal): Promise<{ action: SurfaceAction }>;
  toast(message: string, tone: "info" | "warning"): void;
  now?: () => number;
}

const MAX_TIMER_MS = 2147483647;
const ROOT_DISPLAY: Readonly<Record<string, string>> = {
  "vantle-mods": "Vantle\\mods",
  "vantle-bin-mods": "Vantle\\bin\\mods",
  "vantle-local-mods": "%LOCALAPPDATA%\\vantle\\mods",
};
const INTENTS = new Set(["install", "restore", "enable", "disable"]);

function text(key: string, params?: Record<string, unknown>): string {
  return t(key, params) ?? key;
}

/** A back-end error whose reason or code says files are held gets the text that says what to close. */
export function rewriteFilesInUse(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(rewriteFilesInUse);
  if (!isPlainObject(value)) return value;
  const out: Record<string, unknown> = { ...value };
  const error = out.error;
  if (isPlainObject(error) && (error.reason === "files_in_use" || error.code === "files_in_use")) {
    out.error = { ...error, message: text("managed.filesInUse") };
  }
  if (Array.isArray(out.tasks)) out.tasks = out.tasks.map(rewriteFilesInUse);
  return out;
}

/**
 * A confirmation that expires: refused when the deadline is gone, closed by
 * itself at the deadline, "cancelled" when dismissed.
 */
export async function timedConfirm(
  prompts: ManagedPrompts,
  request: SurfaceRequest,
  expiresAt: unknown,
  signal: AbortSignal,
): Promise<"confirmed" | "alternative"> {
  const now = prompts.now ?? Date.now;
  const deadline = typeof expiresAt === "string" ? Date.parse(expiresAt) : Number.NaN;
  const expired = () => new BlockActionError("unavailable", "The confirmation expired");
  if (!Number.isFinite(deadline) || deadline <= now()) throw expired();
  const controller = new AbortController();
  const abort = () => controller.abort();
  signal.addEventListener("abort", abort, { once: true });
  let timer: ReturnType<typeof setTimeout> | undefined;
  let timedOut = false;
  const arm = () => {
    const left = deadline - now();
    timer = setTimeout(() => {
      if (deadline - now() > 0) return arm();
      timedOut = true;
      controller.abort();
    }, Math.min(Math.max(left, 0), MAX_TIMER_MS));
  };
  arm();
  try {
    const primaryLabel = request.primaryLabel ?? text("common.confirm");
    let action: SurfaceAction;
    try {
      ({ action } = await prompts.dialog({ ...request, confirm: true, primaryLabel }, controller.signal));
    } catch (error) {
      // The host's dialog closed at the deadline answers "unavailable" for
      // its own reason; the player learns that the plan ran out instead.
      if (timedOut || deadline <= now()) throw expired();
      throw error;
    }
    if (timedOut || deadline <= now()) throw expired();
    if (action === "closed") throw new BlockActionError("cancelled", "The player dismissed the confirmation");
    return action;
  } finally {
    clearTimeout(timer);
    signal.removeEventListener("abort", abort);
  }
}

interface ItemRef {
  displayName?: unknown;
  version?: unknown;
}

function itemsOf(value: unknown): ItemRef[] {
  return Array.isArray(value) ? value.filter(isPlainObject) : [];
}

/** What an install or restore confirmation shows of its plan. */
export function planContent(intent: string, view: Record<string, unknown>, repairs: string[]): ContentRow[] {
  const summary = isPlainObject(view.summary) ? view.summary : {};
  const name = (item: ItemRef) =>
    `${typeof item.displayName === "string" && item.displayName ? item.displayName : text("managed.unnamedItem")} ${
      typeof item.version === "string" ? item.version : ""
    }`.trimEnd();
  const rows: Array<{ label: string; value: string }> = [];
  for (const item of itemsOf(summary.removed)) {
    rows.push({ label: text(intent === "install" ? "managed.replaceItem" : "managed.restoreItem"), value: name(item) });
  }
  for (const item of itemsOf(summary.added)) rows.push({ label: text("managed.installItem"), value: name(item) });
  for (const item of itemsOf(summary.kept)) rows.push({ label: text("managed.keepItem"), value: name(item) });
  const content: ContentRow[] = [];
  if (rows.length > 0) content.push({ type: "rows", rows });
  const staging = Number(summary.stagingBytes ?? 0);
  const backup = Number(summary.backupBytes ?? 0);
  if (staging > 0 || backup > 0) {
    content.push({ type: "text", text: text("managed.space", { staging: formatSizeOrZero(staging), backup: formatSizeOrZero(backup) }) });
  }
  if (summary.waitsForExit === true) content.push({ type: "text", text: text("managed.waitForExit") });
  const foreign = Number(summary.foreignFilesKept ?? 0);
  if (foreign > 0) content.push({ type: "text", text: text("managed.foreignKept", { count: foreign }) });
  if (repairs.length > 0) {
    content.push({ type: "text", text: text("managed.repairWarning") });
    content.push({ type: "list", items: repairs });
  }
  // Items not yet checked against this game build, by the names the plan gives them.
  const names = new Map<string, string>();
  for (const list of [summary.removed, summary.added, summary.kept]) {
    for (const item of itemsOf(list) as Array<ItemRef & { itemId?: unknown }>) {
      if (typeof item.itemId === "string" && typeof item.displayName === "string" && item.displayName) {
        names.set(item.itemId, item.displayName);
      }
    }
  }
  const warnings = Array.isArray(view.warnings) ? view.warnings.filter(isPlainObject) : [];
  for (const warning of warnings) {
    if (warning.kind !== "unverified_build") continue;
    const ids = Array.isArray(warning.itemIds) ? warning.itemIds.filter((id): id is string => typeof id === "string") : [];
    const shown = ids.length > 0 ? ids.map((id) => names.get(id) ?? text("managed.unnamedItem")) : [text("managed.unnamedItem")];
    content.push({ type: "text", text: text("managed.unverifiedBuild", { names: joinNames(shown) }) });
  }
  return content;
}

/** The confirmation of a plan, or none when the player need not be asked. */
export function confirmationOf(
  game: string,
  intent: string,
  view: Record<string, unknown>,
  repairs: string[],
): SurfaceRequest | null {
  const summary = isPlainObject(view.summary) ? view.summary : {};
  if (intent === "enable" || intent === "disable") {
    const changes = Array.isArray(summary.modChanges) ? summary.modChanges.filter(isPlainObject) : [];
    const fallback = isPlainObject(summary.fallbackCopy) ? summary.fallbackCopy : null;
    if (changes.length <= 1 && fallback === null && repairs.length === 0) return null;
    const content: ContentRow[] = [
      { type: "list", items: changes.map((change) => String(change.displayName ?? "")) },
    ];
    if (fallback && isPlainObject(fallback.location)) {
      const root = String(fallback.location.root ?? "");
      const path = `${ROOT_DISPLAY[root] ?? root}\\${String(fallback.location.relativePath ?? "")}`;
      content.push({ type: "text", text: text("managed.modFallbackCopy", { path }) });
    }
    // Files backed up before the toggle are named in the same dialog.
    if (repairs.length > 0) {
      content.push({ type: "text", text: text("managed.repairWarning") });
      content.push({ type: "list", items: repairs });
    }
    const enable = intent === "enable";
    return {
      title: text(enable ? "managed.confirmEnableMods" : "managed.confirmDisableMods"),
      content,
      confirm: true,
      primaryLabel: text(enable ? "managed.enableMod" : "managed.disableMod"),
      cancelLabel: text("common.cancel"),
    };
  }
  if (intent === "install" && repairs.length === 0) return null;
  const removes = itemsOf(summary.removed).length > 0 && itemsOf(summary.kept).length === 0;
  if (game === "gta6" && intent === "restore" && removes && itemsOf(summary.added).length === 0) {
    return {
      title: text("managed.confirmRuntimeUninstall"),
      content: [{ type: "text", text: text("managed.runtimeUninstallKeepsPlayerFiles") }],
      confirm: true,
      primaryLabel: text("managed.uninstallRuntime"),
      cancelLabel: text("common.cancel"),
    };
  }
  return {
    title: text(intent === "install" ? "managed.confirmInstall" : "managed.confirmRestore"),
    content: planContent(intent, view, repairs),
    confirm: true,
    cancelLabel: text("common.cancel"),
  };
}

/** The local player, as the managed requests need it. */
export interface ManagedAccount {
  signedIn(): boolean;
  /** Rises whenever the local player changes. */
  revision(): number;
  /** Ends once a player is signed in, or fails with a block error. */
  signInWait(): Promise<unknown>;
}

/** A plan blocked only until a slot is chosen, offering a new slot alone. */
function needsNewSlot(answer: Record<string, unknown>): boolean {
  const blockers = Array.isArray(answer.blockers) ? answer.blockers.filter(isPlainObject) : [];
  return (
    typeof answer.planId === "string" &&
    blockers.some((blocker) => blocker.kind === "slot_required") &&
    isPlainObject(answer.slot) &&
    isPlainObject(answer.slot.new)
  );
}

const PREVIEW_KEYS = new Set(["installId", "intent", "itemIds", "choices", "operationId", "modRevision"]);

export function buildManagedRelay(
  context: TaskRelayContext,
  prompts: ManagedPrompts,
  account?: ManagedAccount,
): Record<string, BlockActionRun> {
  const noInstall = () => new BlockActionError("unavailable", text("managed.noInstall"));
  const scoped = (name: string, required: Record<string, "identifier">, optional: Record<string, "identifier"> = {}) =>
    (async (args: unknown) => {
      const scope = checkScope(context.selection, args);
      return relayManaged(context, scope.installId, name, exactArgs(scope.args, required, optional));
    }) as BlockActionRun;
  const stillCurrent = (installId: string, signal: AbortSignal) =>
    !signal.aborted && context.selection.current() === installId;

  const preview = async (args: unknown, signal: AbortSignal): Promise<unknown> => {
    const scope = checkScope(context.selection, args);
    const request = { ...scope.args };
    if (Object.keys(request).some((key) => !PREVIEW_KEYS.has(key))) {
      throw new BlockActionError("invalid_params", "Unexpected or missing field");
    }
    if (typeof request.intent !== "string" || !INTENTS.has(request.intent)) {
      throw new BlockActionError("invalid_params", "Unknown managed intent");
    }
    // A plan belongs to a player: an anonymous page waits for a sign-in first.
    if (signal && account && !account.signedIn()) {
      await account.signInWait();
      if (!stillCurrent(scope.installId, signal)) throw noInstall();
    }
    let answer: unknown;
    try {
      answer = await relayManaged(context, scope.installId, "managed.preview", request);
    } catch (error) {
      if (error instanceof BlockActionError && error.reason === "install_recovery_pending" && stillCurrent(scope.installId, signal)) {
        prompts.toast(error.message, "warning");
      }
      throw error;
    }
    if (isPlainObject(answer) && isPlainObject(answer.previousSlot)) {
      const slot = answer.previousSlot;
      const choice = await timedConfirm(
        prompts,
        {
          title: text("managed.previousSave"),
          content: [{ type: "text", text: text("managed.newSlotExplanation") }],
          confirm: true,
          primaryLabel: text("managed.usePreviousSave"),
          alternativeLabel: text("managed.useNewSlot"),
        },
        slot.expiresAt,
        signal,
      );
      if (!stillCurrent(scope.installId, signal)) throw noInstall();
      await relayManaged(context, scope.installId, "host.choose-managed-slot", {
        planId: slot.planId,
        reuse: choice === "confirmed",
      });
      answer = await relayManaged(context, scope.installId, "managed.preview", request);
    } else if (isPlainObject(answer) && needsNewSlot(answer)) {
      // No other installation left a slot to ask about: the new slot the
      // plan proposes is claimed, and the plan made again in it.
      if (!stillCurrent(scope.installId, signal)) throw noInstall();
      await relayManaged(context, scope.installId, "host.choose-managed-slot", { planId: answer.planId, reuse: false });
      answer = await relayManaged(context, scope.installId, "managed.preview", request);
    }
    if (isPlainObject(answer)) {
      const blockers = Array.isArray(answer.blockers) ? answer.blockers.filter(isPlainObject) : [];
      if (blockers.some((blocker) => blocker.kind === "base_mismatch")) prompts.toast(text("managed.reinstallHint"), "warning");
      const shortfalls = Array.isArray(answer.spaceShortfalls) ? answer.spaceShortfalls.filter(isPlainObject) : [];
      if (shortfalls.length > 0) {
        const lines = shortfalls.map((shortfall) =>
          text("managed.diskFull", {
            drive: typeof shortfall.drive === "string" ? shortfall.drive : text("managed.unknownDrive"),
            size: formatSizeOrZero(Number(shortfall.missingBytes ?? 0)),
          }),
        );
        await prompts.dialog(
          { title: text("managed.diskFullTitle"), content: lines.map((line) => ({ type: "text", text: line })), confirm: false },
          signal,
        );
      }
    }
    return answer;
  };

  const inFlight = new Map<string, { planId: string; result: Promise<unknown> }>();
  const apply = (args: unknown, signal: AbortSignal): Promise<unknown> => {
    const scope = checkScope(context.selection, args, false);
    const request = exactArgs(scope.args, { planId: "identifier", requestId: "requestId" });
    const requestId = request.requestId as string;
    const planId = request.planId as string;
    const running = inFlight.get(requestId);
    if (running) {
      if (running.planId !== planId) {
        return Promise.reject(new BlockActionError("invalid_params", "The request key is already in use"));
      }
      return running.result;
    }
    const result = (async () => {
      const inspected = await relayManaged(context, scope.installId, "host.inspect-managed", { planId, requestId });
      if (isPlainObject(inspected) && inspected.kind === "existing") return inspected.operation;
      try {
        if (!isPlainObject(inspected) || !isPlainObject(inspected.view)) {
          throw new BlockActionError("failed", text("game.block.actionFailed"));
        }
        const intent = String(inspected.intent ?? "");
        const repairs = Array.isArray(inspected.repairs) ? inspected.repairs.map(String) : [];
        const confirmation = confirmationOf(context.game, intent, inspected.view, repairs);
        if (confirmation) await timedConfirm(prompts, confirmation, inspected.view.expiresAt, signal);
        if (!stillCurrent(scope.installId, signal)) throw noInstall();
        return await relayManaged(context, scope.installId, "managed.apply", { planId, requestId });
      } catch (error) {
        await relayManaged(context, scope.installId, "host.dismiss-managed", { planId }).catch(() => undefined);
        throw error;
      }
    })();
    inFlight.set(requestId, { planId, result });
    const forget = () => inFlight.delete(requestId);
    result.then(forget, forget);
    return result;
  };

  const actions: Record<string, BlockActionRun> = {
    "managed.mods": scoped("managed.mods", { installId: "identifier" }),
    "managed.library": async (args) => {
      if (!isPlainObject(args)) throw new BlockActionError("invalid_params", text("game.block.actionFailed"));
      if (args.installId === undefined) {
        exactArgs(args, {});
        return relayManaged(context, "", "managed.library", {});
      }
      const installId = context.selection.current();
      if (args.installId !== installId || installId === null) {
        throw new BlockActionError("not_permitted", "The installation is outside the current scope");
      }
      return relayManaged(context, installId, "managed.library", exactArgs(args, { installId: "identifier" }));
    },
    "managed.preview": preview,
    "managed.state": async (args) => {
      const scope = checkScope(context.selection, args);
      const answer = await relayManaged(
        context,
        scope.installId,
        "managed.state",
        exactArgs(scope.args, { installId: "identifier" }, { operationId: "identifier" }),
      );
      return rewriteFilesInUse(answer);
    },
    "managed.open": async (args) => {
      const scope = checkScope(context.selection, args);
      const { installId, target } = scope.args;
      if (Object.keys(scope.args).some((key) => key !== "installId" && key !== "target") || typeof target !== "string") {
        throw new BlockActionError("invalid_params", "Unexpected or missing field");
      }
      return relayManaged(context, scope.installId, "managed.open", { installId, target });
    },
    "managed.apply": apply,
    "managed.cancel": async (args) => {
      const scope = checkScope(context.selection, args, false);
      return relayManaged(context, scope.installId, "managed.cancel", exactArgs(scope.args, { operationId: "identifier" }));
    },
  };
  if (context.game === "gta6") {
    actions["managed.storage"] = scoped("managed.storage", { installId: "identifier" });
    actions["managed.components"] = scoped("managed.components", { installId: "identifier" });
    actions["managed.repair"] = async (args) => {
      const scope = checkScope(context.selection, args);
      const { kind, mib } = scope.args;
      if (Object.keys(scope.args).some((key) => !["installId", "kind", "mib"].includes(key)) || typeof kind !== "string") {
        throw new BlockActionError("invalid_params", "Unexpected or missing field");
      }
      const request: Record<string, unknown> = { installId: scope.installId, kind };
      if (mib !== undefined) request.mib = mib;
      return relayManaged(context, scope.installId, "managed.repair", request);
    };
  }
  return actions;
}
