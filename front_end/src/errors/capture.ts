import { invoke } from "../ipc/core";

export const MESSAGE_LIMIT = 4096;
export const WHERE_LIMIT = 16384;
export const STACK_LINE_LIMIT = 20;
export const UNKNOWN_ERROR = "Unknown error";

export interface GameRef {
  key: string;
  region?: string;
}

export interface ErrorReport {
  kind: "jsError" | "opFailed";
  message: string;
  where?: string;
  op?: string;
  code?: string;
  game?: GameRef;
  gameDir?: string;
}

export interface ErrorDetails {
  message: string;
  where?: string;
}

/** Cuts a text to at most `limit` characters without splitting a surrogate pair. */
export function cutText(text: string, limit: number): string {
  if (text.length <= limit) return text;
  let out = "";
  let count = 0;
  for (const ch of text) {
    if (count === limit) break;
    out += ch;
    count += 1;
  }
  return out;
}

/**
 * Keeps the frames of a stack: when some lines are frames ("at ..."), only
 * those; at most 20 lines, at most 16384 characters.
 */
export function reduceStack(stack: string): string {
  const lines = stack.split(/\r?\n/);
  const frames = lines.filter((line) => line.trimStart().startsWith("at "));
  const kept = (frames.length > 0 ? frames : lines).slice(0, STACK_LINE_LIMIT);
  return cutText(kept.join("\n"), WHERE_LIMIT);
}

function debugMessageOf(error: Error): unknown {
  return (error as { debugMessage?: unknown }).debugMessage;
}

/** Message and stack of a thrown value, as error reports carry them. */
export function errorDetails(value: unknown): ErrorDetails {
  if (value instanceof Error) {
    const debug = debugMessageOf(value);
    const message = cutText(typeof debug === "string" ? debug : String(value.message ?? ""), MESSAGE_LIMIT);
    const details: ErrorDetails = { message };
    if (typeof value.stack === "string" && value.stack !== "") details.where = reduceStack(value.stack);
    return details;
  }
  if (typeof value === "string") return { message: cutText(value, MESSAGE_LIMIT) };
  return { message: UNKNOWN_ERROR };
}

// Errors the error boundary already reported; the global handlers skip them
// until the next timer tick.
const reportedByBoundary = new WeakSet<object>();

export function markReported(value: unknown): void {
  if (typeof value !== "object" || value === null) return;
  reportedByBoundary.add(value);
  setTimeout(() => reportedByBoundary.delete(value), 0);
}

function alreadyReported(value: unknown): boolean {
  return typeof value === "object" && value !== null && reportedByBoundary.has(value);
}

function withoutEmpty(report: ErrorReport): ErrorReport {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(report)) {
    if (value !== undefined) out[key] = value;
  }
  return out as unknown as ErrorReport;
}

let handingOver = false;

/**
 * Hands one report to the back end. A report raised while another is being
 * handed over in the same synchronous run is dropped, so a failure inside
 * reporting cannot loop; the command's own failure is ignored.
 */
export function sendReport(report: ErrorReport): void {
  if (handingOver) return;
  handingOver = true;
  try {
    invoke("report_capture", { report: withoutEmpty(report) }).catch(() => {});
  } catch {
    // Reporting never fails its caller.
  } finally {
    handingOver = false;
  }
}

/** Lines 3 to 22 of a stack captured here: the callers of the reporting code. */
function currentStack(): string | undefined {
  const stack = new Error().stack;
  if (typeof stack !== "string") return undefined;
  return cutText(stack.split(/\r?\n/).slice(2, 22).join("\n"), WHERE_LIMIT);
}

export interface ReportExtra {
  code?: string;
  game?: GameRef;
  gameDir?: string;
}

/** Reports an operation that failed, by the code that ran it. */
export function reportError(op: string, error: unknown, extra: ReportExtra = {}): void {
  const details = errorDetails(error);
  sendReport({
    kind: "opFailed",
    op,
    message: details.message,
    where: details.where ?? currentStack(),
    ...extra,
  });
}

function eventLocation(event: ErrorEvent): string {
  return `${event.filename ?? ""}:${event.lineno ?? 0}:${event.colno ?? 0}`;
}

/** Installs the window's handlers for uncaught errors and unhandled rejections. */
export function installErrorCapture(target: Window = window): () => void {
  const onError = (event: ErrorEvent): void => {
    const error: unknown = event.error;
    const hasError = error !== undefined && error !== null;
    if (!hasError && !event.message) return;
    const message = event.message;
    const where = eventLocation(event);
    queueMicrotask(() => {
      if (hasError && alreadyReported(error)) return;
      const details = hasError ? errorDetails(error) : { message: cutText(message, MESSAGE_LIMIT), where };
      sendReport({ kind: "jsError", ...details });
    });
  };
  const onRejection = (event: PromiseRejectionEvent): void => {
    const reason: unknown = event.reason;
    queueMicrotask(() => {
      if (alreadyReported(reason)) return;
      sendReport({ kind: "jsError", ...errorDetails(reason) });
    });
  };
  target.addEventListener("error", onError);
  target.addEventListener("unhandledrejection", onRejection);
  return () => {
    target.removeEventListener("error", onError);
    target.removeEventListener("unhandledrejection", onRejection);
  };
}
