// The cloud-save relay of the GTA6 block page: the page's "savecloud."
// calls with their exact argument sets, scoped to the installation the game
// relay selected and relayed through `block_preview_savecloud`; refusals
// reduced to a bare code; the too-large warning once per account revision;
// "savecloud.changed" streams the installation's cloud task rows from a
// watch that follows the installation and the account, each operation's
// values only ever going forward in revision.
import type { WireAnswer } from "../../ipc/wireForms";
import { BlockActionError, type BlockActionRun, type BlockEventSubscribe } from "../bridgeHost";
import { openShellChannel, type OpenWatchChannel, type WatchChannel } from "./config";
import { isPlainObject, isValidText, type TaskRelayContext } from "./taskRelay";

export const CLOUD_WATCH_CHECK_MS = 500;
export const CLOUD_FAILED_TEXT = "Cloud save action failed";
export const CLOUD_NO_INSTALL_TEXT = "No verified installation";
export const CLOUD_INSTALL_CHANGED_TEXT = "Installation selection changed";
export const CLOUD_TOO_LARGE_TEXT = "这份存档太大，云端放不下，已存在本机";
export const CLOUD_TOAST_MS = 6500;

const PASSED_CODES = new Set(["not_permitted", "not_logged_in", "invalid_params", "unavailable", "cancelled", "busy"]);

// Each call's keys: required, then optional. The back end judges the
// values; only the installation is checked here.
const ARGUMENT_SETS: Readonly<Record<string, { required: readonly string[]; optional: readonly string[] }>> = {
  "savecloud.list": { required: ["installId"], optional: ["cursor", "view"] },
  "savecloud.state": { required: ["installId"], optional: ["operationId"] },
  "savecloud.delete": { required: ["installId", "cloudId", "requestId"], optional: [] },
  "savecloud.undodelete": { required: ["installId", "cloudId", "requestId"], optional: [] },
  "savecloud.download": { required: ["installId", "cloudId", "requestId"], optional: [] },
  "savecloud.upload": { required: ["installId", "snapshotId", "requestId"], optional: [] },
};

function cloudArgs(name: string, args: Record<string, unknown>): Record<string, unknown> {
  const set = ARGUMENT_SETS[name]!;
  const keys = Object.keys(args);
  const allowed = (key: string) => set.required.includes(key) || set.optional.includes(key);
  if (keys.some((key) => !allowed(key)) || set.required.some((key) => !keys.includes(key))) {
    throw new BlockActionError("invalid_params", CLOUD_FAILED_TEXT);
  }
  if (!isValidText(args.installId, "identifier")) throw new BlockActionError("invalid_params", CLOUD_FAILED_TEXT);
  const out: Record<string, unknown> = {};
  for (const key of keys) out[key] = args[key];
  return out;
}

export interface CloudSaveRelayOptions {
  /** Shows a warning toast of the frame host. */
  warn: (text: string, durationMs: number) => void;
  /** The player's account revision: a sign-in again raises it. */
  accountRevision: () => number;
  openChannel?: OpenWatchChannel;
  checkIntervalMs?: number;
}

/** A back-end refusal as the page receives it: a bare code and the one text. */
export function cloudSaveError(error: unknown): BlockActionError {
  const code =
    typeof error === "string" ? error : isPlainObject(error) && typeof error.code === "string" ? error.code : null;
  return new BlockActionError(code !== null && PASSED_CODES.has(code) ? code : "failed", CLOUD_FAILED_TEXT);
}

export function buildCloudSaveRelay(context: TaskRelayContext, options: CloudSaveRelayOptions) {
  const openChannel = options.openChannel ?? openShellChannel;
  // The account revision the too-large warning was last shown under.
  let warnedRevision: number | null = null;
  const warnTooLarge = (text: string, revision: number) => {
    if (warnedRevision === revision) return;
    warnedRevision = revision;
    options.warn(text, CLOUD_TOAST_MS);
  };

  const relay = async (name: string, args: unknown, signal: AbortSignal): Promise<unknown> => {
    const installId = context.selection.current();
    if (installId === null) throw new BlockActionError("not_installed", CLOUD_NO_INSTALL_TEXT);
    if (!isPlainObject(args)) throw new BlockActionError("invalid_params", CLOUD_FAILED_TEXT);
    const forwarded = cloudArgs(name, args);
    if (forwarded.installId !== installId) throw new BlockActionError("not_permitted", CLOUD_INSTALL_CHANGED_TEXT);
    const revision = options.accountRevision();
    let answer: unknown;
    try {
      answer = await context.invoke("block_preview_savecloud", {
        generation: context.identity.generation,
        seq: context.identity.seq,
        pageSha256: context.identity.pageSha256,
        request: { name, args: forwarded },
      });
    } catch (error) {
      throw cloudSaveError(error);
    }
    if ((name === "savecloud.list" || name === "savecloud.state") && isPlainObject(answer)) {
      const current =
        !signal.aborted && options.accountRevision() === revision && context.selection.current() === installId;
      if (current) {
        const state = answer as Partial<WireAnswer<"block_preview_savecloud">>;
        if (state.uploadFailure === "too_large" && typeof state.uploadMessage === "string") {
          warnTooLarge(state.uploadMessage, revision);
        } else {
          // An answer without the warning arms it again.
          warnedRevision = null;
        }
      }
    }
    return answer;
  };

  const actions: Record<string, BlockActionRun> = {};
  for (const name of Object.keys(ARGUMENT_SETS)) actions[name] = (args, signal) => relay(name, args, signal);

  // ---- "savecloud.changed" ---------------------------------------------------------------
  const listeners = new Set<(value: unknown) => void>();
  interface Watch {
    installId: string;
    revision: number;
    channel: WatchChannel;
    subscriptionId: string | null;
    ended: boolean;
    // The highest revision delivered per operation.
    seen: Map<string, number>;
  }
  let watch: Watch | null = null;
  let timer: ReturnType<typeof setInterval> | null = null;

  const endWatch = () => {
    const ending = watch;
    watch = null;
    if (!ending || ending.ended) return;
    ending.ended = true;
    ending.channel.detach();
    ending.seen.clear();
    if (ending.subscriptionId !== null) {
      void context.invoke("block_preview_savecloud_unwatch", { subscriptionId: ending.subscriptionId }).catch(() => undefined);
    }
  };

  const deliver = (owner: Watch, value: unknown) => {
    if (owner !== watch || owner.ended) return;
    if (context.selection.current() !== owner.installId || options.accountRevision() !== owner.revision) return;
    const message = isPlainObject(value) && "message" in value ? value.message : value;
    if (!isPlainObject(message) || typeof message.operationId !== "string" || typeof message.revision !== "number") return;
    const before = owner.seen.get(message.operationId);
    if (before !== undefined && message.revision <= before) return;
    owner.seen.set(message.operationId, message.revision);
    if (isPlainObject(message.error) && message.error.reason === "too_large") warnTooLarge(CLOUD_TOO_LARGE_TEXT, owner.revision);
    for (const post of [...listeners]) post(message);
  };

  const startWatch = (installId: string) => {
    const channel = openChannel((value) => deliver(started, value));
    const started: Watch = {
      installId,
      revision: options.accountRevision(),
      channel,
      subscriptionId: null,
      ended: false,
      seen: new Map(),
    };
    watch = started;
    context
      .invoke("block_preview_savecloud_watch", {
        generation: context.identity.generation,
        seq: context.identity.seq,
        pageSha256: context.identity.pageSha256,
        installId,
        channel: channel.value,
      })
      .then((id) => {
        if (typeof id !== "string") throw new Error("no subscription");
        started.subscriptionId = id;
        if (started.ended) void context.invoke("block_preview_savecloud_unwatch", { subscriptionId: id }).catch(() => undefined);
      })
      .catch(() => {
        if (watch === started) endWatch();
      });
  };

  const follow = () => {
    const current = context.selection.current();
    if (watch && watch.installId === current && watch.revision === options.accountRevision()) return;
    endWatch();
    if (current !== null) startWatch(current);
  };

  const stopFollowing = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
    endWatch();
  };

  let stopped = false;
  const events: Record<string, BlockEventSubscribe> = {
    "savecloud.changed": (post) => {
      listeners.add(post);
      if (timer === null && !stopped) {
        follow();
        timer = setInterval(follow, options.checkIntervalMs ?? CLOUD_WATCH_CHECK_MS);
      }
      return () => {
        listeners.delete(post);
        if (listeners.size === 0) stopFollowing();
      };
    },
  };

  const stop = () => {
    stopped = true;
    listeners.clear();
    stopFollowing();
  };

  return { actions, events, stop };
}
