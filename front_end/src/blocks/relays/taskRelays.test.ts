import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BlockActionError } from "../bridgeHost";
import { buildCacheRelay } from "./cache";
import { buildConfigRelay, type ConfigToastSink, type WatchChannel } from "./config";
import { buildLogsRelay } from "./logs";
import type { InstallSelection, TaskRelayContext } from "./taskRelay";
import { heldToRecords, keepCall, recordedAnswer, recordedAnswerWith, recordedError, unlikeTheBackEnd } from "../../test/wire";

// A selection the test moves by hand.
function selectionOf(initial: string | null) {
  let current = initial;
  const listeners = new Set<(id: string | null) => void>();
  const selection: InstallSelection = {
    current: () => current,
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  return {
    selection,
    select(id: string | null) {
      current = id;
      listeners.forEach((l) => l(id));
    },
  };
}

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

function contextOf(
  game: string,
  installId: string | null,
  answer: (call: Call) => unknown = () => recordedAnswer("block_preview_managed", "cacheRead"),
) {
  const calls: Call[] = [];
  const picked = selectionOf(installId);
  let current = true;
  const context: TaskRelayContext = {
    game,
    identity: { generation: 7, seq: 3, pageSha256: "ab".repeat(32) },
    selection: picked.selection,
    invoke: async (cmd, args) => {
      const call = { cmd, args };
      calls.push(call);
      // Kept and held to the back end's recorded forms, as the bridge does.
      keepCall(cmd, JSON.parse(JSON.stringify(args)));
      return heldToRecords(cmd, () => answer(call));
    },
    currentCheck: async () => current,
  };
  return { context, calls, select: picked.select, setCurrent: (value: boolean) => (current = value) };
}

const signal = () => new AbortController().signal;

async function refusal(run: () => unknown): Promise<{ code: string; message: string } | "answered"> {
  try {
    await run();
    return "answered";
  } catch (error) {
    expect(error).toBeInstanceOf(BlockActionError);
    const e = error as BlockActionError;
    return { code: e.code, message: e.message };
  }
}

function fakeToast() {
  const shown: Array<{ kind: string; text: string; durationMs: number; undo?: () => void; label?: string }> = [];
  const sink: ConfigToastSink = {
    offerUndo: (text, undoLabel, durationMs, onUndo) => shown.push({ kind: "offer", text, durationMs, undo: onUndo, label: undoLabel }),
    outcome: (text, kind, durationMs) => shown.push({ kind, text, durationMs }),
  };
  return { shown, sink };
}

describe("scope check of the task relays", () => {
  const noInstall = { code: "not_installed", message: "请先选好游戏目录。" };
  const notPlain = { code: "invalid_params", message: "这次没能完成，请重试。" };
  const other = { code: "not_permitted", message: "请先选好游戏目录。" };
  it.each([
    ["config.read", null, { installId: "i-1" }, noInstall],
    ["config.read", "i-1", ["i-1"], notPlain],
    ["config.read", "i-1", null, notPlain],
    ["config.preview", "i-1", { installId: "i-2" }, other],
    ["config.state", "i-1", {}, other],
    ["config.pickdirectory", "i-1", { installId: "I-1" }, other],
    ["config.undo", null, {}, noInstall],
    ["config.apply", null, { planId: "p", requestId: "r" }, noInstall],
    ["config.apply", "i-1", { planId: "p" }, { code: "invalid_params", message: "Unexpected or missing field" }],
    ["config.apply", "i-1", { planId: "p", requestId: "r", installId: "i-1" }, { code: "invalid_params", message: "Unexpected or missing field" }],
    ["config.apply", "i-1", { planId: " ", requestId: "r" }, { code: "invalid_params", message: "Invalid text" }],
    ["config.apply", "i-1", { planId: "p", requestId: "r".repeat(65) }, { code: "invalid_params", message: "Invalid text" }],
    ["logs.read", "i-1", { installId: "i-1", extra: 1 }, { code: "invalid_params", message: "Unexpected or missing field" }],
    ["logs.read", "i-2", { installId: "i-1" }, other],
    ["logs.export", "i-1", { installId: "i-1" }, { code: "invalid_params", message: "Unexpected or missing field" }],
    ["logs.open", "i-1", { installId: "i-1", sourceId: "x".repeat(129) }, { code: "invalid_params", message: "Invalid text" }],
    ["logs.performance", null, { installId: "i-1", launchOperationId: "op" }, noInstall],
    ["cache.read", "i-1", { installId: "i-2" }, other],
    ["cache.clear", "i-1", { installId: "i-1", target: "shaders" }, { code: "invalid_params", message: "Unexpected or missing field" }],
  ])("%s with selection %s and %j", async (name, installId, args, expected) => {
    const { context, calls } = contextOf("gta6", installId);
    const actions = {
      ...buildConfigRelay(context, { toast: fakeToast().sink }).actions,
      ...buildLogsRelay(context),
      ...buildCacheRelay(context),
    };
    expect(await refusal(() => actions[name]!(args, signal()))).toEqual(expected);
    expect(calls).toEqual([]);
  });

  it.each([
    ["config.read", { installId: "i-1", configId: "settings" }],
    ["config.pickdirectory", { installId: "i-1", configId: "settings", keyId: "cacheDir" }],
    ["logs.read", { installId: "i-1", launchOperationId: "op-1" }],
    ["logs.open", { installId: "i-1" }],
    ["logs.export", { installId: "i-1", requestId: "req-1" }],
    ["cache.read", { installId: "i-1" }],
    ["cache.clear", { installId: "i-1", target: "shaders", requestId: "req-2" }],
  ])("%s is relayed for the selected installation with the mount identity", async (name, args) => {
    // A recorded answer of the back end, which the relay passes on unchanged.
    const answered = recordedAnswer("block_preview_managed", "cacheRead");
    const { context, calls } = contextOf("gta6", "i-1", () => answered);
    const actions = {
      ...buildConfigRelay(context, { toast: fakeToast().sink }).actions,
      ...buildLogsRelay(context),
      ...buildCacheRelay(context),
    };
    expect(await actions[name]!(args, signal())).toEqual(answered);
    expect(calls).toEqual([
      {
        cmd: "block_preview_managed",
        args: { generation: 7, seq: 3, pageSha256: "ab".repeat(32), installId: "i-1", request: { name, args } },
      },
    ]);
  });

  it.each([
    ["a bare code keeps its code", "busy", { code: "busy", message: "这次没能完成，请重试。" }],
    ["an unknown word becomes failed", "exploded", { code: "failed", message: "这次没能完成，请重试。" }],
    ["a record keeps code and message", { code: "unavailable", message: "暂不可用" }, { code: "unavailable", message: "暂不可用" }],
    ["anything else, such as the bridge's own failure", new Error("the bridge failed"), { code: "failed", message: "这次没能完成，请重试。" }],
  ])("back-end refusals: %s", async (_name, rejection, expected) => {
    const { context } = contextOf("gta6", "i-1", () => {
      throw rejection;
    });
    const relay = buildCacheRelay(context);
    expect(await refusal(() => relay["cache.read"]!({ installId: "i-1" }, signal()))).toEqual(expected);
  });
});

describe("logs.performance", () => {
  it("answers null for another installation, without asking the back end", async () => {
    const { context, calls } = contextOf("gta6", "i-1");
    const relay = buildLogsRelay(context);
    expect(await relay["logs.performance"]!({ installId: "i-2", launchOperationId: "op" }, signal())).toBeNull();
    expect(calls).toEqual([]);
  });

  it("answers null when the installation changed during the call", async () => {
    let select: (id: string | null) => void = () => undefined;
    let moves = 1;
    const made = contextOf("gta6", "i-1", () => {
      if (moves-- > 0) select("i-2");
      return recordedAnswer("block_preview_managed", "performance");
    });
    select = made.select;
    const relay = buildLogsRelay(made.context);
    expect(await relay["logs.performance"]!({ installId: "i-1", launchOperationId: "op" }, signal())).toBeNull();
    made.select("i-1");
    expect(await relay["logs.performance"]!({ installId: "i-1", launchOperationId: "op" }, signal())).toEqual(
      recordedAnswer("block_preview_managed", "performance"),
    );
  });

  it("is offered for GTA6 only", () => {
    expect(Object.keys(buildLogsRelay(contextOf("pbz", "i-1").context))).not.toContain("logs.performance");
    expect(Object.keys(buildLogsRelay(contextOf("gta6", "i-1").context))).toContain("logs.performance");
  });
});

describe("config.apply and its undo", () => {
  const apply = { planId: "plan-1", requestId: "req-1" };

  it("relays exactly the plan and request ids for the selected installation", async () => {
    const { context, calls } = contextOf("gta6", "i-1", () => ({ operationId: "op-1", status: "succeeded", undoable: false }));
    const relay = buildConfigRelay(context, { toast: fakeToast().sink });
    await relay.actions["config.apply"]!(apply, signal());
    expect(calls[0]!.args.installId).toBe("i-1");
    expect(calls[0]!.args.request).toEqual({ name: "config.apply", args: apply });
  });

  it.each([
    ["not undoable", { operationId: "op-1", status: "succeeded", undoable: false }, false, false],
    ["undoable", { operationId: "op-1", status: "succeeded", undoable: true }, false, true],
    ["undoable but aborted", { operationId: "op-1", status: "succeeded", undoable: true }, true, false],
    ["undoable without an operation", unlikeTheBackEnd("a reader's guard: the host names the operation of every apply", { status: "succeeded", undoable: true }), false, false],
  ])("%s", async (_name, answer, aborted, offered) => {
    const { context } = contextOf("gta6", "i-1", () => answer);
    const toast = fakeToast();
    const relay = buildConfigRelay(context, { toast: toast.sink });
    const controller = new AbortController();
    if (aborted) controller.abort();
    expect(await relay.actions["config.apply"]!(apply, controller.signal)).toEqual(answer);
    expect(toast.shown.length).toBe(offered ? 1 : 0);
    if (offered) expect(toast.shown[0]).toMatchObject({ kind: "offer", text: "游戏设置已更新。", label: "撤回", durationMs: 10000 });
  });

  it("shows no undo when the installation changed during the apply", async () => {
    let select: (id: string | null) => void = () => undefined;
    const made = contextOf("gta6", "i-1", () => {
      select("i-2");
      return { operationId: "op-1", status: "succeeded", undoable: true };
    });
    select = made.select;
    const toast = fakeToast();
    await buildConfigRelay(made.context, { toast: toast.sink }).actions["config.apply"]!(apply, signal());
    expect(toast.shown).toEqual([]);
  });

  it.each([
    ["undone", "configUndone", true, "i-1", { kind: "info", text: "已撤回这次改动。", durationMs: 3000 }],
    ["the undo task did not succeed", "configUndoFailed", true, "i-1", { kind: "warning", text: "设置可能已经变化，请重新读取。", durationMs: 3000 }],
    ["the page changed", "configUndone", false, "i-1", { kind: "warning", text: "设置可能已经变化，请重新读取。", durationMs: 3000 }],
    ["the installation changed", "configUndone", true, "i-2", { kind: "warning", text: "设置可能已经变化，请重新读取。", durationMs: 3000 }],
  ])("undo: %s", async (_name, undoCase, pageCurrent, installAtUndo, outcome) => {
    const made = contextOf("gta6", "i-1", (call) => {
      const request = call.args.request as { name: string };
      return recordedAnswerWith("block_preview_managed", request.name === "config.apply" ? "configApplied" : undoCase, { operationId: "op-1" });
    });
    const toast = fakeToast();
    const relay = buildConfigRelay(made.context, { toast: toast.sink, newRequestId: () => "fresh-id" });
    await relay.actions["config.apply"]!(apply, signal());
    made.setCurrent(pageCurrent);
    made.select(installAtUndo);
    toast.shown[0]!.undo!();
    await vi.waitFor(() => expect(toast.shown.length).toBe(2));
    expect(toast.shown[1]).toEqual(outcome);
    const undoCalls = made.calls.filter((c) => (c.args.request as { name: string }).name === "config.undo");
    if (pageCurrent && installAtUndo === "i-1") {
      expect(undoCalls).toHaveLength(1);
      expect(undoCalls[0]!.args.request).toEqual({
        name: "config.undo",
        args: { installId: "i-1", operationId: "op-1", requestId: "fresh-id" },
      });
    } else {
      expect(undoCalls).toEqual([]);
    }
  });
});

describe("config.changed", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // The back end's recorded subscription id, ending in the installation's id.
  const subscriptionOf = (installId: string) => {
    const recorded = recordedAnswer<string>("block_preview_managed_watch", "subscribed");
    return recorded.slice(0, recorded.length - installId.length) + installId;
  };

  function watchWorld(installId: string | null, subscribe: (call: Call) => unknown = (call) => subscriptionOf(String(call.args.installId))) {
    const channels: Array<{ deliver: (m: unknown) => void; detached: boolean; value: unknown }> = [];
    const made = contextOf("gta6", installId, (call) => (call.cmd === "block_preview_managed_watch" ? subscribe(call) : null));
    const relay = buildConfigRelay(made.context, {
      toast: fakeToast().sink,
      openChannel: (onmessage): WatchChannel => {
        const entry = { deliver: onmessage, detached: false, value: `__CHANNEL__:${channels.length + 1}` };
        channels.push(entry);
        return {
          value: entry.value,
          detach: () => {
            entry.detached = true;
          },
        };
      },
    });
    const heard: unknown[] = [];
    return { ...made, relay, channels, heard, listen: () => relay.events["config.changed"]!((v) => heard.push(v)) };
  }

  it("watches the selected installation and delivers only rising revisions per operation", async () => {
    const w = watchWorld("i-1");
    const stop = w.listen();
    await vi.advanceTimersByTimeAsync(0);
    expect(w.calls).toEqual([
      {
        cmd: "block_preview_managed_watch",
        args: { generation: 7, seq: 3, pageSha256: "ab".repeat(32), installId: "i-1", channel: "__CHANNEL__:1", configuration: true },
      },
    ]);
    const send = w.channels[0]!.deliver;
    send({ operationId: "op-1", revision: 1, status: "writing" });
    send({ operationId: "op-1", revision: 1, status: "writing" });
    send({ operationId: "op-1", revision: 0 });
    send({ operationId: "op-2", revision: 5 });
    send({ operationId: "op-1", revision: 2, status: "succeeded" });
    send({ operationId: 3, revision: 9 });
    send({ operationId: "op-3", revision: 1.5 });
    send({ operationId: "op-3", revision: Number.MAX_SAFE_INTEGER + 1 });
    send("row");
    expect(w.heard).toEqual([
      { operationId: "op-1", revision: 1, status: "writing" },
      { operationId: "op-2", revision: 5 },
      { operationId: "op-1", revision: 2, status: "succeeded" },
    ]);
    stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(w.channels[0]!.detached).toBe(true);
    expect(w.calls.at(-1)).toEqual({ cmd: "block_preview_managed_unwatch", args: { subscriptionId: subscriptionOf("i-1") } });
  });

  it("moves the watch within 250 ms when the installation changes, with a fresh revision cache", async () => {
    const w = watchWorld("i-1");
    w.listen();
    await vi.advanceTimersByTimeAsync(0);
    w.channels[0]!.deliver({ operationId: "op-1", revision: 4 });
    w.select("i-2");
    await vi.advanceTimersByTimeAsync(250);
    expect(w.channels[0]!.detached).toBe(true);
    expect(w.calls.map((c) => [c.cmd, c.args.installId ?? c.args.subscriptionId])).toEqual([
      ["block_preview_managed_watch", "i-1"],
      ["block_preview_managed_unwatch", subscriptionOf("i-1")],
      ["block_preview_managed_watch", "i-2"],
    ]);
    // The old channel is no longer heard; the new one starts from nothing.
    w.channels[0]!.deliver({ operationId: "op-1", revision: 9 });
    w.channels[1]!.deliver({ operationId: "op-1", revision: 1 });
    expect(w.heard).toEqual([{ operationId: "op-1", revision: 4 }, { operationId: "op-1", revision: 1 }]);
    // No installation: no watch at all until one is selected.
    w.select(null);
    await vi.advanceTimersByTimeAsync(250);
    expect(w.channels[1]!.detached).toBe(true);
    expect(w.calls.filter((c) => c.cmd === "block_preview_managed_watch")).toHaveLength(2);
    w.relay.stop();
  });

  it("drops a watch whose subscription fails, silently", async () => {
    const w = watchWorld("i-1", () => {
      throw recordedError("block_preview_managed_watch", "unavailable");
    });
    w.listen();
    await vi.advanceTimersByTimeAsync(0);
    expect(w.channels[0]!.detached).toBe(true);
    w.channels[0]!.deliver({ operationId: "op-1", revision: 1 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(w.heard).toEqual([]);
    expect(w.calls.filter((c) => c.cmd === "block_preview_managed_unwatch")).toEqual([]);
    w.relay.stop();
  });
});
