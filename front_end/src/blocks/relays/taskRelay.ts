// What the task relays of a block page share: the mount identity spread
// into every command, the installation the game relay selected, the scope
// check, the exact argument sets and the way a back-end refusal reaches the
// page (its code and message, or the relay's defaults).
import { t } from "../../i18n/t";
import { BlockActionError } from "../bridgeHost";

/** The page's mount identity, spread into every command's arguments. */
export interface TaskMountIdentity {
  generation: number;
  seq: number;
  pageSha256: string;
}

/** The installation selection of the game relay. */
export interface InstallSelection {
  current(): string | null;
  subscribe(listener: (installId: string | null) => void): () => void;
}

export type InvokeCommand = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

export interface TaskRelayContext {
  game: string;
  identity: TaskMountIdentity;
  selection: InstallSelection;
  invoke: InvokeCommand;
  /** The frame host's check that the page is still the mounted one. */
  currentCheck: () => Promise<boolean>;
}

const TASK_ERROR_CODES = new Set([
  "invalid_params", "busy", "unavailable", "cancelled", "not_logged_in", "not_permitted", "failed", "offline",
  "not_installed",
]);

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

export function actionFailedText(): string {
  return t("game.block.actionFailed") ?? "";
}

function noInstallText(): string {
  return t("managed.noInstall") ?? "";
}

/**
 * The scope check of every installation-scoped action: an installation must
 * be selected, the arguments must be a plain object, and their `installId`
 * (when `withInstallId`) must be that installation. Answers the current
 * installation.
 */
export function checkScope(
  selection: InstallSelection,
  args: unknown,
  withInstallId = true,
): { installId: string; args: Record<string, unknown> } {
  const installId = selection.current();
  if (installId === null) throw new BlockActionError("not_installed", noInstallText());
  if (!isPlainObject(args)) throw new BlockActionError("invalid_params", actionFailedText());
  if (withInstallId && args.installId !== installId) throw new BlockActionError("not_permitted", noInstallText());
  return { installId, args };
}

export type TextRule = "identifier" | "requestId";

/** An identifier: non-blank, at most 128 characters; a request key: non-blank, at most 64. */
export function isValidText(value: unknown, rule: TextRule): value is string {
  if (typeof value !== "string" || value.trim().length === 0) return false;
  return [...value].length <= (rule === "requestId" ? 64 : 128);
}

/**
 * Checks an exact argument set: every required key present, no key outside
 * the required and optional ones, each value by its text rule. Answers a
 * copy holding only those keys.
 */
export function exactArgs(
  args: Record<string, unknown>,
  required: Readonly<Record<string, TextRule>>,
  optional: Readonly<Record<string, TextRule>> = {},
): Record<string, unknown> {
  const keys = Object.keys(args);
  const allowed = (key: string) =>
    Object.prototype.hasOwnProperty.call(required, key) || Object.prototype.hasOwnProperty.call(optional, key);
  if (keys.some((key) => !allowed(key)) || Object.keys(required).some((key) => !keys.includes(key))) {
    throw new BlockActionError("invalid_params", "Unexpected or missing field");
  }
  const out: Record<string, unknown> = {};
  for (const key of keys) {
    const rule = required[key] ?? optional[key]!;
    if (!isValidText(args[key], rule)) throw new BlockActionError("invalid_params", "Invalid text");
    out[key] = args[key];
  }
  return out;
}

/** A back-end refusal as the page receives it: its code and message, or the defaults. */
export function relayedTaskError(error: unknown, fallbackMessage = actionFailedText()): BlockActionError {
  if (error instanceof BlockActionError) return error;
  if (typeof error === "string") {
    return new BlockActionError(TASK_ERROR_CODES.has(error) ? error : "failed", fallbackMessage);
  }
  if (isPlainObject(error)) {
    const { code, message, reason } = error;
    return new BlockActionError(
      typeof code === "string" && TASK_ERROR_CODES.has(code) ? code : "failed",
      typeof message === "string" && message.length > 0 ? message : fallbackMessage,
      typeof reason === "string" ? reason : undefined,
    );
  }
  return new BlockActionError("failed", fallbackMessage);
}

/** Relays one request through `block_preview_managed` for the installation. */
export async function relayManaged(
  context: TaskRelayContext,
  installId: string,
  name: string,
  args: Record<string, unknown>,
): Promise<unknown> {
  try {
    return await context.invoke("block_preview_managed", {
      generation: context.identity.generation,
      seq: context.identity.seq,
      pageSha256: context.identity.pageSha256,
      installId,
      request: { name, args },
    });
  } catch (error) {
    throw relayedTaskError(error);
  }
}
