// "managed.changed" of a block page: the page's managed task rows streamed
// from a managed watch of the back end for the selected installation.
//
// What this unit promises:
// - A watch runs only while the page listens and an installation is
//   selected; the last listener leaving ends it (and its subscription).
// - Every check (500 ms) compares the installation and the local player's
//   account revision with those the watch was started for, and moves the
//   watch when either changed: a row of another installation or another
//   player never reaches the page.
// - A row is delivered only while both are unchanged, with the files-in-use
//   text put into its error.
// - A subscription the back end answers after its watch ended is
//   unsubscribed at once; a refused watch is dropped quietly and started
//   again at the next move.
import type { BlockEventSubscribe } from "../bridgeHost";
import { openShellChannel, type OpenWatchChannel, type WatchChannel } from "./config";
import { rewriteFilesInUse } from "./managed";
import type { TaskRelayContext } from "./taskRelay";
import type { WireAnswer } from "../../ipc/wireForms";

export const MANAGED_WATCH_CHECK_MS = 500;

export interface ManagedWatchOptions {
  /** The local player's account revision. */
  accountRevision: () => number;
  openChannel?: OpenWatchChannel;
  checkIntervalMs?: number;
}

interface Watch {
  installId: string;
  revision: number;
  channel: WatchChannel;
  subscriptionId: string | null;
  ended: boolean;
}

export function buildManagedWatch(context: TaskRelayContext, options: ManagedWatchOptions) {
  const openChannel = options.openChannel ?? openShellChannel;
  const listeners = new Set<(value: unknown) => void>();
  let watch: Watch | null = null;
  // What the watch follows: the installation and revision last looked at.
  let followed: { installId: string | null; revision: number } | null = null;
  let timer: ReturnType<typeof setInterval> | null = null;
  let stopped = false;

  const unwatch = (subscriptionId: string) =>
    void context.invoke("block_preview_managed_unwatch", { subscriptionId }).catch(() => undefined);

  const endWatch = () => {
    const ending = watch;
    watch = null;
    if (!ending || ending.ended) return;
    ending.ended = true;
    ending.channel.detach();
    if (ending.subscriptionId !== null) unwatch(ending.subscriptionId);
  };

  const deliver = (owner: Watch, value: unknown) => {
    if (owner !== watch || owner.ended) return;
    if (context.selection.current() !== owner.installId || options.accountRevision() !== owner.revision) return;
    const rewritten = rewriteFilesInUse(value);
    for (const post of [...listeners]) post(rewritten);
  };

  const startWatch = (installId: string, revision: number) => {
    const channel = openChannel((value) => deliver(started, value));
    const started: Watch = { installId, revision, channel, subscriptionId: null, ended: false };
    watch = started;
    context
      .invoke("block_preview_managed_watch", {
        generation: context.identity.generation,
        seq: context.identity.seq,
        pageSha256: context.identity.pageSha256,
        installId,
        channel: channel.value,
        configuration: false,
      })
      .then((answer) => {
        // The back end answers the subscription's id.
        const id = answer as WireAnswer<"block_preview_managed_watch"> | null;
        if (typeof id !== "string") throw new Error("no subscription");
        started.subscriptionId = id;
        if (started.ended) unwatch(id);
      })
      .catch(() => {
        if (watch === started) endWatch();
      });
  };

  const follow = () => {
    const installId = context.selection.current();
    const revision = options.accountRevision();
    if (followed && followed.installId === installId && followed.revision === revision) return;
    endWatch();
    followed = { installId, revision };
    if (installId !== null) startWatch(installId, revision);
  };

  const stopFollowing = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
    followed = null;
    endWatch();
  };

  const events: Record<string, BlockEventSubscribe> = {
    "managed.changed": (post) => {
      listeners.add(post);
      if (timer === null && !stopped) {
        follow();
        timer = setInterval(follow, options.checkIntervalMs ?? MANAGED_WATCH_CHECK_MS);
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

  return { events, stop };
}
