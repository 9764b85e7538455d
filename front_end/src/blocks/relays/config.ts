// The configuration relay of a block page: the page's configuration calls
// checked against the selected installation and relayed through
// `block_preview_managed`; an apply that can be undone offers its undo in a
// toast for ten seconds; "config.changed" streams the page's configuration
// task rows from a managed watch that follows the selected installation.
import { t } from "../../i18n/t";
import { Channel } from "../../ipc/core";
import type { BlockActionRun, BlockEventSubscribe } from "../bridgeHost";
import {
  checkScope,
  exactArgs,
  isPlainObject,
  relayManaged,
  type TaskRelayContext,
} from "./taskRelay";
import type { WireAnswer } from "../../ipc/wireForms";

export const CONFIG_UNDO_OFFER_MS = 10000;
export const CONFIG_OUTCOME_MS = 3000;
export const CONFIG_WATCH_CHECK_MS = 250;

/** The host toast the relay shows after an apply and after its undo. */
export interface ConfigToastSink {
  offerUndo(text: string, undoLabel: string, durationMs: number, onUndo: () => void): void;
  outcome(text: string, kind: "info" | "warning", durationMs: number): void;
}

/** A streaming channel of the shell: the value handed to the command, and how to stop listening. */
export interface WatchChannel {
  readonly value: unknown;
  detach(): void;
}
export type OpenWatchChannel = (onmessage: (message: unknown) => void) => WatchChannel;

export function openShellChannel(onmessage: (message: unknown) => void): WatchChannel {
  const channel = new Channel<unknown>(onmessage);
  return {
    value: channel,
    detach: () => {
      channel.onmessage = () => {};
    },
  };
}

export function randomRequestId(): string {
  const cryptoApi = globalThis.crypto;
  if (cryptoApi && typeof cryptoApi.randomUUID === "function") return cryptoApi.randomUUID();
  const bytes = new Uint8Array(16);
  cryptoApi.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export interface ConfigRelayOptions {
  toast: ConfigToastSink;
  openChannel?: OpenWatchChannel;
  newRequestId?: () => string;
  checkIntervalMs?: number;
}

const SCOPED_CALLS = ["config.read", "config.preview", "config.state", "config.pickdirectory", "config.undo"] as const;

export function buildConfigRelay(context: TaskRelayContext, options: ConfigRelayOptions) {
  const openChannel = options.openChannel ?? openShellChannel;
  const newRequestId = options.newRequestId ?? randomRequestId;
  let stopped = false;

  const actions: Record<string, BlockActionRun> = {};
  for (const name of SCOPED_CALLS) {
    actions[name] = (args) => {
      const scoped = checkScope(context.selection, args);
      return relayManaged(context, scoped.installId, name, scoped.args);
    };
  }

  const undo = async (installId: string, operationId: string) => {
    const reRead = () => options.toast.outcome(t("config.reRead") ?? "", "warning", CONFIG_OUTCOME_MS);
    if (stopped || context.selection.current() !== installId || !(await context.currentCheck())) return reRead();
    try {
      const answer = await relayManaged(context, installId, "config.undo", {
        installId,
        operationId,
        requestId: newRequestId(),
      });
      if (!isPlainObject(answer) || answer.status !== "succeeded") return reRead();
      options.toast.outcome(t("config.undone") ?? "", "info", CONFIG_OUTCOME_MS);
    } catch {
      reRead();
    }
  };

  actions["config.apply"] = async (args, signal) => {
    const scoped = checkScope(context.selection, args, false);
    const request = exactArgs(scoped.args, { planId: "identifier", requestId: "requestId" });
    const answer = await relayManaged(context, scoped.installId, "config.apply", request);
    const operationId = isPlainObject(answer) ? answer.operationId : undefined;
    if (
      isPlainObject(answer) &&
      answer.undoable === true &&
      typeof operationId === "string" &&
      !signal.aborted &&
      !stopped &&
      context.selection.current() === scoped.installId
    ) {
      options.toast.offerUndo(t("config.applied") ?? "", t("config.undo") ?? "", CONFIG_UNDO_OFFER_MS, () => {
        void undo(scoped.installId, operationId);
      });
    }
    return answer;
  };

  // ---- "config.changed" ------------------------------------------------------------
  const listeners = new Set<(value: unknown) => void>();
  const revisions = new Map<string, number>();
  interface Watch {
    installId: string;
    channel: WatchChannel;
    subscriptionId: string | null;
    ended: boolean;
  }
  let watch: Watch | null = null;
  let watchedInstall: string | null = null;
  let timer: ReturnType<typeof setInterval> | null = null;

  const deliver = (owner: Watch, value: unknown) => {
    if (owner !== watch || owner.ended) return;
    if (!isPlainObject(value) || typeof value.operationId !== "string") return;
    const revision = value.revision;
    if (typeof revision !== "number" || !Number.isSafeInteger(revision)) return;
    const cached = revisions.get(value.operationId);
    if (cached !== undefined && revision <= cached) return;
    revisions.set(value.operationId, revision);
    for (const post of [...listeners]) post(value);
  };

  const endWatch = () => {
    const ending = watch;
    watch = null;
    if (!ending || ending.ended) return;
    ending.ended = true;
    ending.channel.detach();
    if (ending.subscriptionId !== null) {
      void context.invoke("block_preview_managed_unwatch", { subscriptionId: ending.subscriptionId }).catch(() => undefined);
    }
  };

  const startWatch = (installId: string) => {
    const channel = openChannel((value) => deliver(started, value));
    const started: Watch = { installId, channel, subscriptionId: null, ended: false };
    watch = started;
    context
      .invoke("block_preview_managed_watch", {
        generation: context.identity.generation,
        seq: context.identity.seq,
        pageSha256: context.identity.pageSha256,
        installId,
        channel: channel.value,
        configuration: true,
      })
      .then((answer) => {
        // The back end answers the subscription's id.
        const id = answer as WireAnswer<"block_preview_managed_watch"> | null;
        if (typeof id !== "string") throw new Error("no subscription");
        started.subscriptionId = id;
        // Ended while the call ran: end the subscription it made.
        if (started.ended) void context.invoke("block_preview_managed_unwatch", { subscriptionId: id }).catch(() => undefined);
      })
      .catch(() => {
        // Dropped silently; the next change of installation starts a new one.
        if (watch === started) endWatch();
      });
  };

  const follow = () => {
    const current = context.selection.current();
    if (current === watchedInstall) return;
    endWatch();
    revisions.clear();
    watchedInstall = current;
    if (current !== null) startWatch(current);
  };

  const startFollowing = () => {
    if (timer !== null || stopped) return;
    watchedInstall = null;
    follow();
    timer = setInterval(follow, options.checkIntervalMs ?? CONFIG_WATCH_CHECK_MS);
  };

  const stopFollowing = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
    endWatch();
    revisions.clear();
    watchedInstall = null;
  };

  const events: Record<string, BlockEventSubscribe> = {
    "config.changed": (post) => {
      listeners.add(post);
      startFollowing();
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

