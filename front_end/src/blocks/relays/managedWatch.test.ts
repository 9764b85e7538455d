// "managed.changed" on a stand-in bridge with the shell's own channels: the
// watch follows the selected installation and the local player, rows of a
// watch that no longer fits never reach the page, the files-in-use text is
// put in, and every subscription made is ended.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke } from "../../ipc/core";
import { FakeBridge, installFakeBridge, removeFakeBridge, settle } from "../../test/fakeBridge";
import { recordedAnswer, rejectRecorded } from "../../test/wire";
import { buildManagedWatch, MANAGED_WATCH_CHECK_MS } from "./managedWatch";
import type { TaskRelayContext } from "./taskRelay";

let ipc: FakeBridge;
beforeEach(() => {
  ipc = installFakeBridge();
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  removeFakeBridge();
});

const identity = { generation: 21, seq: 3, pageSha256: "e".repeat(64) };

// The n-th subscription id: the back end's recorded id, ending in n.
const subscription = (n: number | string) => {
  const recorded = recordedAnswer<string>("block_preview_managed_watch", "subscribed");
  return recorded.slice(0, recorded.length - String(n).length) + String(n);
};

function setup() {
  let selected: string | null = "i-1";
  let revision = 0;
  const context: TaskRelayContext = {
    game: "gta6",
    identity,
    selection: { current: () => selected, subscribe: () => () => undefined },
    invoke: (cmd, args) => invoke(cmd, args),
    currentCheck: async () => true,
  };
  let subscriptions = 0;
  ipc.handlers.set("block_preview_managed_watch", () => subscription(++subscriptions));
  const watch = buildManagedWatch(context, { accountRevision: () => revision });
  const heard: unknown[] = [];
  const channelOf = (index: number) => {
    const args = ipc.callsOf("block_preview_managed_watch")[index] as { channel: string };
    return Number(args.channel.replace("__CHANNEL__:", ""));
  };
  return {
    watch,
    heard,
    listen: () => watch.events["managed.changed"]!((value) => heard.push(value)),
    channelOf,
    select: (id: string | null) => (selected = id),
    switchPlayer: () => (revision += 1),
  };
}

const tick = () => vi.advanceTimersByTimeAsync(MANAGED_WATCH_CHECK_MS);

describe("managed.changed", () => {
  it("streams the installation's task rows with the files-in-use text and ends the subscription", async () => {
    const { heard, listen, channelOf } = setup();
    const stop = listen();
    await settle();
    expect(ipc.callsOf("block_preview_managed_watch")).toEqual([
      {
        generation: 21,
        seq: 3,
        pageSha256: "e".repeat(64),
        installId: "i-1",
        channel: expect.stringMatching(/^__CHANNEL__:\d+$/),
        configuration: false,
      },
    ]);
    const channel = channelOf(0);
    ipc.runCallback(channel, {
      index: 0,
      message: { operationId: "op-1", revision: 4, status: "failed", error: { code: "busy", reason: "files_in_use", message: "x" } },
    });
    ipc.runCallback(channel, { index: 1, message: { operationId: "op-1", revision: 5, status: "succeeded", error: null } });
    expect(heard).toEqual([
      {
        operationId: "op-1",
        revision: 4,
        status: "failed",
        error: { code: "busy", reason: "files_in_use", message: "请先关闭游戏、文件夹窗口或占用程序后再试。" },
      },
      { operationId: "op-1", revision: 5, status: "succeeded", error: null },
    ]);
    stop();
    await settle();
    expect(ipc.callsOf("block_preview_managed_unwatch")).toEqual([{ subscriptionId: subscription(1) }]);
    ipc.runCallback(channel, { index: 2, message: { operationId: "op-2", revision: 1 } });
    expect(heard).toHaveLength(2);
  });

  it("moves the watch when the installation or the player changes and drops rows of the old one", async () => {
    const { heard, listen, channelOf, select, switchPlayer, watch } = setup();
    listen();
    await settle();
    const first = channelOf(0);

    // Changed, not yet looked at: the old watch's row is held back.
    select("i-2");
    ipc.runCallback(first, { index: 0, message: { operationId: "old", revision: 1 } });
    expect(heard).toEqual([]);
    await tick();
    expect(ipc.callsOf("block_preview_managed_unwatch")).toEqual([{ subscriptionId: subscription(1) }]);
    expect(ipc.callsOf("block_preview_managed_watch")[1]).toMatchObject({ installId: "i-2", configuration: false });
    ipc.runCallback(first, { index: 1, message: { operationId: "old", revision: 2 } });
    ipc.runCallback(channelOf(1), { index: 0, message: { operationId: "new", revision: 1 } });
    expect(heard).toEqual([{ operationId: "new", revision: 1 }]);

    // Another player: rows wait for the watch started for that player.
    switchPlayer();
    ipc.runCallback(channelOf(1), { index: 1, message: { operationId: "new", revision: 2 } });
    expect(heard).toHaveLength(1);
    await tick();
    expect(ipc.callsOf("block_preview_managed_watch")).toHaveLength(3);
    expect(ipc.callsOf("block_preview_managed_unwatch")).toContainEqual({ subscriptionId: subscription(2) });

    // Unchanged: no new watch at the next looks.
    await tick();
    await tick();
    expect(ipc.callsOf("block_preview_managed_watch")).toHaveLength(3);

    // No installation: the watch ends and none starts.
    select(null);
    await tick();
    expect(ipc.callsOf("block_preview_managed_watch")).toHaveLength(3);
    expect(ipc.callsOf("block_preview_managed_unwatch")).toContainEqual({ subscriptionId: subscription(3) });
    watch.stop();
  });

  it("ends a subscription answered after its watch ended, and drops a refused watch quietly", async () => {
    const { listen, select } = setup();
    let answer: (id: string) => void = () => undefined;
    ipc.handlers.set("block_preview_managed_watch", () => new Promise<string>((resolve) => (answer = resolve)));
    const stop = listen();
    await settle();
    stop();
    answer(subscription("late"));
    await settle();
    expect(ipc.callsOf("block_preview_managed_unwatch")).toEqual([{ subscriptionId: subscription("late") }]);

    ipc.handlers.set("block_preview_managed_watch", rejectRecorded("block_preview_managed_watch", "notPermitted"));
    select("i-3");
    const again = listen();
    await settle();
    expect(ipc.callsOf("block_preview_managed_watch")).toHaveLength(2);
    again();
    await settle();
    expect(ipc.callsOf("block_preview_managed_unwatch")).toHaveLength(1);
  });
});
