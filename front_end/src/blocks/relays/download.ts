// The download relay of a block page: the "download.*" actions checked and
// relayed to the back end's download host for the mounted page, and the
// "download.changed" stream of task rows.
//
// Every answer and streamed row belongs to the account that was current
// when it was asked for: once the local player changes, a late answer is
// refused and a late row is dropped, so one player's downloads never show
// in another player's page. Rows are kept in order per operation by their
// revision: a row is delivered only when it is newer than the newest one
// already seen for that operation.
import { Channel, invoke as ipcInvoke } from "../../ipc/core";
import { BlockActionError, type BlockActionRun, type BlockEventSubscribe } from "../bridgeHost";

export const DOWNLOAD_UNAVAILABLE_TEXT = "下载任务暂不可用";
export const DOWNLOAD_FAILED_TEXT = "下载操作失败";
export const DOWNLOAD_SIGN_IN_TEXT = "登录后下载";

const REQUEST_ID = /^[A-Za-z0-9_-]+$/;
const MAX_REQUEST_ID = 64;
const MAX_ID = 128;

export const DOWNLOAD_ACTIONS = [
  "download.state",
  "download.start",
  "download.pause",
  "download.resume",
  "download.retry",
  "download.cancel",
] as const;

/** The mount identity every relayed command carries. */
export interface DownloadMountIdentity {
  generation: number;
  seq: number;
  pageSha256: string;
}

/** The local player as the relay needs it: who, and when that changed. */
export interface DownloadAccount {
  /** Rises whenever the local player changes. */
  revision(): number;
  signedIn(): boolean;
  subscribe(listener: () => void): () => void;
}

/** A streaming channel handed to the back end, and its end. */
export interface DownloadChannel {
  channel: unknown;
  close(): void;
}

export interface DownloadRelayOptions {
  identity: DownloadMountIdentity;
  account: DownloadAccount;
  /**
   * Waits until a player is signed in (it may open the sign-in dialog);
   * rejects with a block error when that does not happen. Without one a
   * start before sign-in is refused.
   */
  signInWait?: (signal: AbortSignal) => Promise<unknown>;
  online?: () => boolean;
  /**
   * Resolves once the back end holds the sign-in the page sees (the
   * session hand-off). The back end admits a watch only for a signed-in
   * player, and it learns of a new sign-in a moment after the page does:
   * a watch asked for at once would be refused and dropped, and the page
   * would never see its rows. Without one the watch is asked for at once.
   */
  accountSettled?: () => Promise<void>;
  invoke?: <T>(cmd: string, args: Record<string, unknown>) => Promise<T>;
  openChannel?: (onmessage: (value: unknown) => void) => DownloadChannel;
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

function unavailable(): BlockActionError {
  return new BlockActionError("unavailable", DOWNLOAD_UNAVAILABLE_TEXT);
}

/** An argument object holding exactly these keys, each a text. */
function exactTexts(args: unknown, keys: readonly string[]): Record<string, string> {
  if (!isPlainObject(args)) throw new BlockActionError("invalid_params", "Unexpected or missing field");
  const present = Object.keys(args);
  if (present.length !== keys.length || !keys.every((k) => Object.prototype.hasOwnProperty.call(args, k))) {
    throw new BlockActionError("invalid_params", "Unexpected or missing field");
  }
  return args as Record<string, string>;
}

function checkId(value: unknown, max: number): void {
  if (typeof value !== "string" || value.trim() === "" || value.length > max) {
    throw new BlockActionError("invalid_params", "Invalid text");
  }
}

function checkRequestId(value: unknown): void {
  if (typeof value !== "string" || value.length === 0 || value.length > MAX_REQUEST_ID || !REQUEST_ID.test(value)) {
    throw new BlockActionError("invalid_params", "Invalid request ID");
  }
}

/** The checks of "download.cancel": the three ids, the request key by its pattern. */
export function checkCancelArgs(args: unknown): void {
  const record = exactTexts(args, ["installId", "operationId", "requestId"]);
  checkId(record.installId, MAX_ID);
  checkId(record.operationId, MAX_ID);
  checkRequestId(record.requestId);
}

/** The checks of "download.start" made before a sign-in wait. */
export function checkStartArgs(args: unknown): void {
  const record = exactTexts(args, ["artifactId", "requestId"]);
  checkId(record.artifactId, MAX_ID);
  checkRequestId(record.requestId);
}

/**
 * The newest revision seen per operation. `admit` answers whether a value
 * is newer than every earlier one of its operation, and remembers it.
 */
export class RevisionCache {
  #newest = new Map<string, number>();

  admit(value: unknown): boolean {
    if (!isPlainObject(value)) return false;
    const { operationId, revision } = value;
    if (typeof operationId !== "string" || typeof revision !== "number" || !Number.isSafeInteger(revision)) return false;
    const known = this.#newest.get(operationId);
    if (known !== undefined && revision <= known) return false;
    this.#newest.set(operationId, revision);
    return true;
  }

  /**
   * A row of a listed answer: kept unless an newer row of its operation was
   * already seen (the one seen last stays the newest).
   */
  keepListed(value: unknown): boolean {
    if (!isPlainObject(value)) return false;
    const { operationId, revision } = value;
    if (typeof operationId !== "string" || typeof revision !== "number" || !Number.isSafeInteger(revision)) return false;
    const known = this.#newest.get(operationId);
    if (known !== undefined && revision < known) return false;
    this.#newest.set(operationId, revision);
    return true;
  }

  clear(): void {
    this.#newest.clear();
  }
}

function relayedError(error: unknown): BlockActionError {
  if (isPlainObject(error)) {
    const { code, message } = error;
    return new BlockActionError(
      typeof code === "string" ? code : "failed",
      typeof message === "string" ? message : DOWNLOAD_FAILED_TEXT,
    );
  }
  return new BlockActionError("failed", DOWNLOAD_FAILED_TEXT);
}

function defaultChannel(onmessage: (value: unknown) => void): DownloadChannel {
  let open = true;
  const channel = new Channel<unknown>((value) => {
    if (open) onmessage(value);
  });
  return {
    channel,
    close: () => {
      open = false;
    },
  };
}

export interface DownloadRelay {
  actions: Record<string, BlockActionRun>;
  events: Record<string, BlockEventSubscribe>;
  close(): void;
}

export function buildDownloadRelay(options: DownloadRelayOptions): DownloadRelay {
  const { identity, account } = options;
  const invoke = options.invoke ?? (<T>(cmd: string, args: Record<string, unknown>) => ipcInvoke<T>(cmd, args));
  const online = options.online ?? (() => navigator.onLine);
  const openChannel = options.openChannel ?? defaultChannel;
  const cache = new RevisionCache();
  const listeners = new Set<(value: unknown) => void>();
  let closed = false;
  let watch: { channel: DownloadChannel; started: Promise<void>; revision: number } | null = null;

  const stopWatch = () => {
    watch?.channel.close();
    watch = null;
  };

  const ensureWatch = () => {
    if (closed || watch || listeners.size === 0 || !account.signedIn()) return;
    const revision = account.revision();
    const channel = openChannel((value) => {
      if (closed || watch?.channel !== channel || account.revision() !== revision) return;
      if (!cache.admit(value)) return;
      listeners.forEach((post) => post(value));
    });
    const current = { channel, revision, started: Promise.resolve() };
    watch = current;
    // A watch overtaken while the hand-off ran (the player changed, the
    // page stopped listening) is not asked for at all.
    const ask = (): Promise<unknown> =>
      closed || watch !== current || account.revision() !== revision
        ? Promise.reject(new Error("overtaken"))
        : invoke("block_preview_watch_downloads", { ...identity, channel: channel.channel });
    const asked = options.accountSettled ? options.accountSettled().catch(() => undefined).then(ask) : ask();
    current.started = asked.then(
      () => undefined,
      () => {
        // A watch that did not start is dropped, so a later listener or
        // account change can start a new one.
        channel.close();
        if (watch === current) watch = null;
      },
    );
  };

  const stopAccount = account.subscribe(() => {
    stopWatch();
    cache.clear();
    ensureWatch();
  });

  const relay =
    (name: string): BlockActionRun =>
    async (args, signal) => {
      if (name === "download.cancel") checkCancelArgs(args);
      if (name === "download.start" && !account.signedIn()) {
        checkStartArgs(args);
        if (!options.signInWait) throw new BlockActionError("not_logged_in", DOWNLOAD_SIGN_IN_TEXT);
        await options.signInWait(signal);
      }
      if (closed || signal.aborted) throw unavailable();
      const revision = account.revision();
      if (name === "download.state" && watch) await watch.started;
      let answer: unknown;
      try {
        answer = await invoke("block_preview_download", {
          ...identity,
          request: { name, args },
          online: online(),
        });
      } catch (error) {
        if (closed || account.revision() !== revision) throw unavailable();
        throw relayedError(error);
      }
      if (closed || signal.aborted || account.revision() !== revision) throw unavailable();
      if (isPlainObject(answer) && Array.isArray(answer.tasks)) {
        return { ...answer, tasks: answer.tasks.filter((task) => cache.keepListed(task)) };
      }
      return answer;
    };

  const actions: Record<string, BlockActionRun> = {};
  for (const name of DOWNLOAD_ACTIONS) actions[name] = relay(name);

  const events: Record<string, BlockEventSubscribe> = {
    "download.changed": (post) => {
      listeners.add(post);
      ensureWatch();
      return () => {
        listeners.delete(post);
        if (listeners.size === 0) stopWatch();
      };
    },
  };

  return {
    actions,
    events,
    close: () => {
      if (closed) return;
      closed = true;
      stopAccount();
      stopWatch();
      listeners.clear();
      cache.clear();
    },
  };
}
