import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Channel, invoke, registerBeforeAccountCommand } from "./core";
import { FakeBridge, installFakeBridge, removeFakeBridge } from "../test/fakeBridge";
import { answerRecorded, recordedAnswer, recordedError, rejectRecorded } from "../test/wire";

// A feedback context as the dialog sends it.
const FEEDBACK_CONTEXT = { game: "pbz", language: "zh-CN", toolIds: [], settings: { autoOpen: {} } };

let ipc: FakeBridge;
beforeEach(() => {
  ipc = installFakeBridge();
});
afterEach(() => removeFakeBridge());

describe("invoke", () => {
  it("hands the command and its argument object to the bridge unchanged", async () => {
    ipc.handlers.set("game_folder_check", answerRecorded("game_folder_check", "valid"));
    await expect(invoke("game_folder_check", { gameKey: "gta6", installPath: "C:\\Games" })).resolves.toEqual(recordedAnswer("game_folder_check", "valid"));
    expect(ipc.calls).toEqual([{ cmd: "game_folder_check", args: { gameKey: "gta6", installPath: "C:\\Games" } }]);
  });

  it("sends an empty object when no arguments are given", async () => {
    await invoke("quit_status");
    expect(ipc.calls[0]).toEqual({ cmd: "quit_status", args: {} });
  });

  it("passes a rejection through unchanged", async () => {
    ipc.handlers.set("clear_cache", () => {
      throw "缓存正在使用";
    });
    ipc.handlers.set("mods_install", rejectRecorded("mods_install", "gameRunning"));
    await expect(invoke("clear_cache")).rejects.toBe("缓存正在使用");
    await expect(invoke("mods_install", { game: "pbz", root: "D:\\Games\\VevidovORO", modIds: ["tide-core"], replace: [] })).rejects.toEqual(
      recordedError("mods_install", "gameRunning"),
    );
  });

  it("rejects instead of throwing when the page has no bridge", async () => {
    removeFakeBridge();
    await expect(invoke("quit_status")).rejects.toThrow("IPC bridge unavailable");
  });

  it("waits for the session hand-off before account commands only", async () => {
    const order: string[] = [];
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const remove = registerBeforeAccountCommand(async () => {
      order.push("hook");
      await gate;
      order.push("hook done");
    });
    ipc.handlers.set("feedback_send", () => {
      order.push("feedback_send");
      return recordedAnswer("feedback_send", "queued");
    });
    ipc.handlers.set("quit_status", () => {
      order.push("quit_status");
      return recordedAnswer("quit_status", "idle");
    });
    const account = invoke("feedback_send", { form: { context: FEEDBACK_CONTEXT, category: "lanternhall", description: "x" } });
    await invoke("quit_status");
    expect(order).toEqual(["hook", "quit_status"]);
    release();
    await account;
    expect(order).toEqual(["hook", "quit_status", "hook done", "feedback_send"]);
    remove();
  });

  it("removes the hook only while it is still the registered one", async () => {
    const seen: string[] = [];
    const removeFirst = registerBeforeAccountCommand(() => void seen.push("first"));
    const removeSecond = registerBeforeAccountCommand(() => void seen.push("second"));
    removeFirst();
    await invoke("feedback_prepare", { context: FEEDBACK_CONTEXT });
    expect(seen).toEqual(["second"]);
    removeSecond();
    await invoke("feedback_prepare", { context: FEEDBACK_CONTEXT });
    expect(seen).toEqual(["second"]);
  });

  it("still runs an account command when the hand-off fails", async () => {
    const remove = registerBeforeAccountCommand(() => Promise.reject(new Error("offline")));
    ipc.handlers.set("account_link_poe_unlink", answerRecorded("account_link_poe_unlink", "none"));
    await expect(invoke("account_link_poe_unlink")).resolves.toEqual(recordedAnswer("account_link_poe_unlink", "none"));
    remove();
  });
});

describe("Channel", () => {
  function open(): { channel: Channel<string>; got: string[] } {
    const got: string[] = [];
    const channel = new Channel<string>((m) => got.push(m));
    return { channel, got };
  }

  it("serialises as its callback id inside the argument object", async () => {
    const { channel } = open();
    // The downloads' watch takes a channel beside the page's mount identity.
    const identity = { generation: 1, seq: 2, pageSha256: "ab".repeat(32) };
    await invoke("block_preview_watch_downloads", { ...identity, channel });
    expect(ipc.calls[0]!.args).toEqual({ ...identity, channel: `__CHANNEL__:${channel.id}` });
  });

  const orderCases: Array<{ name: string; arrivals: Array<[number, string | "end"]>; delivered: string[]; closed: boolean }> = [
    { name: "in order", arrivals: [[0, "a"], [1, "b"], [2, "end"]], delivered: ["a", "b"], closed: true },
    { name: "1, 0, 2", arrivals: [[1, "b"], [0, "a"], [2, "c"]], delivered: ["a", "b", "c"], closed: false },
    { name: "reversed", arrivals: [[2, "c"], [1, "b"], [0, "a"]], delivered: ["a", "b", "c"], closed: false },
    { name: "end before the last message", arrivals: [[0, "a"], [1, "b"], [3, "end"], [2, "c"]], delivered: ["a", "b", "c"], closed: true },
    { name: "end first of all", arrivals: [[2, "end"], [1, "b"], [0, "a"]], delivered: ["a", "b"], closed: true },
    { name: "a repeated index", arrivals: [[0, "a"], [0, "a again"], [1, "b"]], delivered: ["a", "b"], closed: false },
    { name: "nothing but the end", arrivals: [[0, "end"]], delivered: [], closed: true },
  ];

  it.each(orderCases)("delivers strictly by index: $name", ({ arrivals, delivered, closed }) => {
    const { channel, got } = open();
    for (const [index, m] of arrivals) {
      ipc.runCallback(channel.id, m === "end" ? { index, end: true } : { index, message: m });
    }
    expect(got).toEqual(delivered);
    expect(channel.closed).toBe(closed);
    expect(ipc.callbacks.has(channel.id)).toBe(!closed);
  });

  it("keeps the callback until delivery reaches a remembered end", () => {
    const { channel, got } = open();
    ipc.runCallback(channel.id, { index: 0, message: "a" });
    ipc.runCallback(channel.id, { index: 2, end: true });
    expect(ipc.callbacks.has(channel.id)).toBe(true);
    ipc.runCallback(channel.id, { index: 1, message: "b" });
    expect(got).toEqual(["a", "b"]);
    expect(ipc.callbacks.has(channel.id)).toBe(false);
    ipc.runCallback(channel.id, { index: 2, message: "late" });
    expect(got).toEqual(["a", "b"]);
  });

  it("ignores payloads that are not channel messages", () => {
    const { channel, got } = open();
    for (const bad of [null, "x", 3, { message: "no index" }, { index: -1, message: "x" }, { index: 0.5, message: "x" }]) {
      ipc.runCallback(channel.id, bad);
    }
    ipc.runCallback(channel.id, { index: 0, message: "ok" });
    expect(got).toEqual(["ok"]);
  });
});
