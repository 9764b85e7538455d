// The GTA6 cloud-save relay and the launch's cloud check on a fake back
// end: exact argument sets for the selected installation, a bare code for
// every refusal, the too-large warning once per account revision, the
// watch that follows the installation and account with its revision
// cache, and the check dialog's one skip.
import { describe, expect, it } from "vitest";
import { BlockActionError } from "../bridgeHost";
import { buildCloudSaveRelay, CLOUD_FAILED_TEXT, CLOUD_TOO_LARGE_TEXT } from "./cloudSaves";
import { createCloudCheck } from "./cloudCheck";
import type { TaskRelayContext } from "./taskRelay";
import { heldToRecords, keepCall, recordedAnswer, recordedError, recordedPayload } from "../../test/wire";

const identity = { generation: 5, seq: 9, pageSha256: "a".repeat(64) };
const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

function setup() {
  let selected: string | null = "i-1";
  let revision = 1;
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const handlers = new Map<string, (args: Record<string, unknown>) => unknown>();
  const context: TaskRelayContext = {
    game: "gta6",
    identity,
    selection: { current: () => selected, subscribe: () => () => undefined },
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      // Kept for the check of the back end's readers, as the bridge keeps its calls.
      keepCall(cmd, JSON.parse(JSON.stringify(args)));
      const handler = handlers.get(cmd);
      if (!handler) throw "failed";
      return heldToRecords(cmd, () => handler(args));
    },
    currentCheck: async () => true,
  };
  const warnings: string[] = [];
  const channels: ((message: unknown) => void)[] = [];
  const relay = buildCloudSaveRelay(context, {
    warn: (text) => warnings.push(text),
    accountRevision: () => revision,
    openChannel: (onmessage) => {
      channels.push(onmessage);
      // The form the shell's channel takes on the wire.
      return { value: `__CHANNEL__:${channels.length}`, detach: () => undefined };
    },
    checkIntervalMs: 10,
  });
  return {
    relay,
    calls,
    handlers,
    warnings,
    channels,
    select: (id: string | null) => (selected = id),
    signIn: () => (revision += 1),
  };
}

const signal = new AbortController().signal;

async function refusal(run: () => unknown): Promise<BlockActionError> {
  try {
    await run();
  } catch (error) {
    return error as BlockActionError;
  }
  throw new Error("not refused");
}

describe("cloud-save relay", () => {
  it("relays exactly each call's arguments for the selected installation", async () => {
    const { relay, calls, handlers } = setup();
    handlers.set("block_preview_savecloud", () => recordedAnswer("block_preview_savecloud", "state"));
    const cases: [string, Record<string, unknown>][] = [
      ["savecloud.list", { installId: "i-1", cursor: "c", view: "trash" }],
      ["savecloud.state", { installId: "i-1" }],
      ["savecloud.delete", { installId: "i-1", cloudId: "x", requestId: "r" }],
      ["savecloud.undodelete", { installId: "i-1", cloudId: "x", requestId: "r" }],
      ["savecloud.download", { installId: "i-1", cloudId: "x", requestId: "r" }],
      ["savecloud.upload", { installId: "i-1", snapshotId: "s", requestId: "r" }],
    ];
    for (const [name, args] of cases) {
      await relay.actions[name]!(args, signal);
      expect(calls.at(-1)).toEqual({
        cmd: "block_preview_savecloud",
        args: { ...identity, request: { name, args } },
      });
    }
    const refused: [string, Record<string, unknown>][] = [
      ["savecloud.state", { installId: "i-1", extra: 1 }],
      ["savecloud.download", { installId: "i-1", cloudId: "x" }],
      ["savecloud.upload", { installId: "i-1", cloudId: "x", requestId: "r" }],
      ["savecloud.list", { installId: "i".repeat(129) }],
    ];
    const before = calls.length;
    for (const [name, args] of refused) {
      const error = await refusal(() => relay.actions[name]!(args, signal));
      expect(error.code).toBe("invalid_params");
    }
    expect(calls.length).toBe(before);
  });

  it("follows the installation switch", async () => {
    const { relay, select, calls } = setup();
    const other = await refusal(() => relay.actions["savecloud.state"]!({ installId: "i-2" }, signal));
    expect([other.code, other.message]).toEqual(["not_permitted", "Installation selection changed"]);
    select(null);
    const none = await refusal(() => relay.actions["savecloud.state"]!({ installId: "i-1" }, signal));
    expect([none.code, none.message]).toEqual(["not_installed", "No verified installation"]);
    expect(calls).toEqual([]);
  });

  it("reduces every refusal to a bare code", async () => {
    const { relay, handlers } = setup();
    // The host rejects with the bare code word; the shell's own failures
    // are texts and Errors.
    const table: [unknown, string][] = [
      [recordedError("block_preview_savecloud", "notPermitted"), "not_permitted"],
      ["not_logged_in", "not_logged_in"],
      [recordedError("block_preview_savecloud", "invalidParams"), "invalid_params"],
      [recordedError("block_preview_savecloud", "unavailable"), "unavailable"],
      ["cancelled", "cancelled"],
      ["busy", "busy"],
      ["offline", "failed"],
      [recordedError("block_preview_savecloud", "invalidArgs"), "failed"],
      [new Error("Command block_preview_savecloud failed"), "failed"],
    ];
    for (const [thrown, code] of table) {
      handlers.set("block_preview_savecloud", () => {
        throw thrown;
      });
      const error = await refusal(() => relay.actions["savecloud.state"]!({ installId: "i-1" }, signal));
      expect([error.code, error.message]).toEqual([code, CLOUD_FAILED_TEXT]);
    }
  });

  it("warns of a too-large save once per account revision", async () => {
    const { relay, handlers, warnings, signIn } = setup();
    const large = recordedAnswer<{ uploadMessage: string }>("block_preview_savecloud", "tooLarge");
    const without = recordedAnswer("block_preview_savecloud", "state");
    handlers.set("block_preview_savecloud", () => large);
    await relay.actions["savecloud.state"]!({ installId: "i-1" }, signal);
    await relay.actions["savecloud.list"]!({ installId: "i-1" }, signal);
    expect(warnings).toEqual([large.uploadMessage]);
    signIn();
    await relay.actions["savecloud.state"]!({ installId: "i-1" }, signal);
    expect(warnings.length).toBe(2);
    // An answer without the failure arms the warning again.
    handlers.set("block_preview_savecloud", () => without);
    await relay.actions["savecloud.state"]!({ installId: "i-1" }, signal);
    handlers.set("block_preview_savecloud", () => large);
    await relay.actions["savecloud.state"]!({ installId: "i-1" }, signal);
    expect(warnings.length).toBe(3);
    // An aborted call shows nothing.
    handlers.set("block_preview_savecloud", () => without);
    await relay.actions["savecloud.state"]!({ installId: "i-1" }, signal);
    const aborted = new AbortController();
    aborted.abort();
    handlers.set("block_preview_savecloud", () => large);
    await relay.actions["savecloud.state"]!({ installId: "i-1" }, aborted.signal);
    expect(warnings.length).toBe(3);
  });

  it("streams each operation forward in revision and moves the watch with the account", async () => {
    const { relay, handlers, channels, warnings, signIn, calls } = setup();
    let subscriptions = 0;
    handlers.set("block_preview_savecloud_watch", () => `sub-${++subscriptions}`);
    handlers.set("block_preview_savecloud_unwatch", () => recordedAnswer("block_preview_savecloud_unwatch", "unwatched"));
    const seen: unknown[] = [];
    const stop = relay.events["savecloud.changed"]!((value) => seen.push(value));
    await wait(5);
    expect(channels.length).toBe(1);
    const op = (revision: number, error?: unknown) => ({ message: { operationId: "op", revision, status: "transferring", error } });
    channels[0]!(op(3));
    channels[0]!(op(2));
    channels[0]!(op(3));
    channels[0]!(op(4, { code: "unavailable", reason: "too_large" }));
    channels[0]!(op(5, { code: "unavailable", reason: "too_large" }));
    expect(seen.map((v) => (v as { revision: number }).revision)).toEqual([3, 4, 5]);
    expect(warnings).toEqual([CLOUD_TOO_LARGE_TEXT]);

    signIn();
    await wait(40);
    expect(channels.length).toBe(2);
    expect(calls.some((c) => c.cmd === "block_preview_savecloud_unwatch" && c.args.subscriptionId === "sub-1")).toBe(true);
    channels[0]!(op(9));
    channels[1]!(op(1));
    expect(seen.map((v) => (v as { revision: number }).revision)).toEqual([3, 4, 5, 1]);
    stop();
  });
});

describe("cloud check before a GTA6 launch", () => {
  function check(answer: () => Promise<unknown>) {
    let handler: (payload: unknown) => void = () => undefined;
    const calls: Record<string, unknown>[] = [];
    const made = createCloudCheck(
      (cmd, args) => {
        calls.push(args);
        keepCall(cmd, JSON.parse(JSON.stringify(args)));
        return answer();
      },
      (h) => {
        handler = h;
        return () => undefined;
      },
    );
    return { made, calls, emit: (payload: unknown) => handler(payload) };
  }

  // The check's announcement as the back end sends it, for the check `id`.
  const announced = (id: string, active: boolean) => ({ ...recordedPayload<object>("cloud-save-launch-check", active ? "begun" : "ended"), id });

  it("shows an active check, hides it when its own id ends, and skips once", async () => {
    const { made, calls, emit } = check(() => Promise.resolve(recordedAnswer("block_preview_skip_cloud_check", "skipped")));
    emit(announced("a".repeat(32), true));
    expect(made.store.getState().id).toBe("a".repeat(32));
    emit(announced("b".repeat(32), false));
    expect(made.store.getState().id).toBe("a".repeat(32));
    made.skip();
    expect(made.store.getState().skipping).toBe(true);
    made.skip();
    await wait(1);
    made.skip();
    expect(calls).toEqual([{ id: "a".repeat(32) }]);
    emit(announced("a".repeat(32), false));
    expect(made.store.getState().id).toBeNull();
  });

  it("enables the skip again when it fails", async () => {
    const { made, calls, emit } = check(() => Promise.reject(new Error("no")));
    emit(announced("c".repeat(32), true));
    made.skip();
    await wait(1);
    expect(made.store.getState().skipping).toBe(false);
    made.skip();
    expect(calls.length).toBe(2);
    emit({ nothing: true });
    expect(made.store.getState().id).toBe("c".repeat(32));
  });
});
