// The local saves relay on a fake back end: scoping to the selected
// installation, the refusal of an answer that comes after the selection
// changed, the read answer's host-only parts, the player pick stripped to
// its installation, the back end's codes kept, and the save watch that
// follows the selection; the owner choice's picks from the main window.
import { describe, expect, it } from "vitest";
import { heldToRecords, keepCall, recordedAnswer, recordedError, unlikeTheBackEnd } from "../../test/wire";
import type { TaskRelayContext } from "./taskRelay";
import { buildSaveRelay, type AbandonedRestore, type OwnerChoice } from "./saves";

const identity = { generation: 5, seq: 9, pageSha256: "a".repeat(64) };

type Fields = Record<string, unknown>;
/** A read's answer as the local saves host writes it (`name`: a recorded case), with `over` applied. */
const read = (name: string, over: Fields = {}): Fields => ({ ...recordedAnswer<Fields>("block_preview_save", name), ...over });
/** A refusal as the host writes it, {code, message}, with `over` applied. */
const refusal = (name: string, over: Fields = {}): Fields => ({ ...recordedError<Fields>("block_preview_save", name), ...over });
/** What the page receives of a read: all but the main window's parts. */
const pagePart = ({ abandonedRestores: _abandoned, ownerChoices: _choices, ...page }: Fields): Fields => page;

function setup(game = "gta6") {
  let selected: string | null = "i-1";
  const listeners = new Set<(id: string | null) => void>();
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const handlers = new Map<string, (args: Record<string, unknown>) => unknown>();
  const context: TaskRelayContext = {
    game,
    identity,
    selection: {
      current: () => selected,
      subscribe: (listener) => {
        listeners.add(listener);
        return () => listeners.delete(listener);
      },
    },
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      // Kept for the check of the back end's readers, as the bridge keeps its calls.
      keepCall(cmd, JSON.parse(JSON.stringify(args)));
      const handler = handlers.get(cmd);
      if (!handler) throw { code: "failed" };
      return heldToRecords(cmd, () => handler(args));
    },
    currentCheck: async () => true,
  };
  const shown = { abandoned: [] as AbandonedRestore[][], choices: [] as OwnerChoice[][] };
  const channels: ((message: unknown) => void)[] = [];
  const relay = buildSaveRelay(context, {
    surfaces: {
      abandonedRestores: (list) => shown.abandoned.push(list),
      ownerChoices: (list) => shown.choices.push(list),
    },
    openChannel: (onmessage) => {
      channels.push(onmessage);
      // The form the shell's channel takes on the wire.
      return { value: `__CHANNEL__:${channels.length}`, detach: () => undefined };
    },
    checkIntervalMs: 10,
  });
  const select = (id: string | null) => {
    selected = id;
    for (const listener of [...listeners]) listener(id);
  };
  return { relay, calls, handlers, shown, channels, select };
}

const signal = new AbortController().signal;
const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

describe("local saves relay", () => {
  it("relays for the selected installation and keeps the host's parts of the read", async () => {
    const { relay, calls, handlers, shown } = setup();
    const abandoned = [{ protectionSnapshotId: "p".repeat(32), originalDirectory: "/saves/old" }];
    const owned = read("owned", { abandonedRestores: abandoned });
    handlers.set("block_preview_save", () => owned);
    const answer = await relay.actions["save.read"]!({ installId: "i-1" }, signal);
    expect(answer).toEqual(pagePart(owned));
    expect(calls[0]).toEqual({
      cmd: "block_preview_save",
      args: { ...identity, installId: "i-1", request: { name: "save.read", args: { installId: "i-1" } } },
    });
    expect(shown.abandoned).toEqual([abandoned]);
    relay.stop();
  });

  it("refuses without an installation and after the installation changed", async () => {
    const { relay, handlers, select } = setup();
    select(null);
    await expect(relay.actions["save.list"]!({ installId: "i-1" }, signal)).rejects.toMatchObject({
      code: "not_installed",
      message: "请先选择已安装的游戏",
    });
    select("i-1");
    handlers.set("block_preview_save", () => {
      select("i-2");
      return read("owned");
    });
    await expect(relay.actions["save.list"]!({ installId: "i-1" }, signal)).rejects.toMatchObject({
      code: "unavailable",
      message: "当前安装已切换",
    });
    relay.stop();
  });

  it("strips the player pick to its installation and keeps the back end's codes", async () => {
    const { relay, calls, handlers } = setup("pbz");
    handlers.set("block_preview_save", (args) => {
      const request = args.request as { name: string };
      if (request.name === "save.snapshot") throw refusal("unavailable", { code: "busy" });
      if (request.name === "save.delete") throw unlikeTheBackEnd("a refusal of a code no release writes, without its message", { code: "weird" });
      return recordedAnswer("block_preview_save", "playerPicked");
    });
    await relay.actions["save.pickplayer"]!({ installId: "i-1", choice: "c", extra: 1 }, signal);
    expect((calls[0]!.args.request as { args: unknown }).args).toEqual({ installId: "i-1" });
    await expect(relay.actions["save.snapshot"]!({ installId: "i-1", requestId: "r" }, signal)).rejects.toMatchObject({
      code: "busy",
      message: "本机存档操作未完成",
    });
    await expect(relay.actions["save.delete"]!({ installId: "i-1", snapshotId: "s-1", requestId: "r" }, signal)).rejects.toMatchObject({
      code: "failed",
      message: "本机存档操作未完成",
    });
    // GTA6's slot calls are not offered to a VevidovORO page.
    expect(relay.actions["save.slots"]).toBeUndefined();
    relay.stop();
  });

  it("moves the save watch with the installation and clears the host's parts", async () => {
    const { relay, calls, handlers, channels, select, shown } = setup();
    let next = 0;
    handlers.set("block_preview_save_watch", () => `sub-${++next}`);
    handlers.set("block_preview_save_unwatch", () => recordedAnswer("block_preview_save_unwatch", "unwatched"));
    const heard: unknown[] = [];
    const stop = relay.events["save.changed"]!((value) => heard.push(value));
    await wait(5);
    expect(calls.filter((c) => c.cmd === "block_preview_save_watch").map((c) => c.args.installId)).toEqual(["i-1"]);
    channels[0]!({ index: 0, message: { operationId: "op", status: "writing" } });
    expect(heard).toEqual([{ operationId: "op", status: "writing" }]);
    select("i-2");
    expect(shown.abandoned.at(-1)).toEqual([]);
    await wait(40);
    expect(calls.filter((c) => c.cmd === "block_preview_save_watch").map((c) => c.args.installId)).toEqual(["i-1", "i-2"]);
    expect(calls.filter((c) => c.cmd === "block_preview_save_unwatch").map((c) => c.args)).toEqual([{ subscriptionId: "sub-1" }]);
    // A message of the old watch is dropped.
    channels[0]!({ index: 1, message: { operationId: "old" } });
    expect(heard).toHaveLength(1);
    stop();
    await wait(5);
    expect(calls.filter((c) => c.cmd === "block_preview_save_unwatch").map((c) => c.args)).toEqual([
      { subscriptionId: "sub-1" },
      { subscriptionId: "sub-2" },
    ]);
    relay.stop();
  });

  it.each([
    { game: "pbz", reason: "unknown_owner", shown: true },
    { game: "pbz", reason: null, shown: false },
    { game: "gta6", reason: "unknown_owner", shown: false },
  ])("hands $game's owner choices (reason $reason) to the host: $shown", async ({ game, reason, shown }) => {
    const { relay, handlers, shown: host } = setup(game);
    const choosing = unlikeTheBackEnd("an owner choice without its token among the real ones", read("unknownOwner", {
      ownerChoices: [
        { choice: "c-1", nickname: "阿青", playedAt: 1_700_000_000 },
        // What the back end does not know comes as null.
        { choice: "c-2", nickname: null, playedAt: null },
        { nickname: "no token", playedAt: 1 },
      ],
      reason,
    }));
    handlers.set("block_preview_save", () => choosing);
    const answer = await relay.actions["save.read"]!({ installId: "i-1" }, signal);
    expect(answer).toEqual(pagePart(choosing));
    expect(answer).toMatchObject({ ownerScope: null, reason });
    expect(host.choices.at(-1)).toEqual(
      shown
        ? [
            { choice: "c-1", nickname: "阿青", playedAt: 1_700_000_000 },
            { choice: "c-2", nickname: "", playedAt: null },
          ]
        : [],
    );
    relay.stop();
  });

  it.each([
    { choice: "c-2", pickArgs: { installId: "i-1", choice: "c-2" } },
    { choice: null, pickArgs: { installId: "i-1" } },
  ])("picks $choice for the selected installation, then reads again and clears the choice", async ({ choice, pickArgs }) => {
    const { relay, calls, handlers, shown } = setup("pbz");
    handlers.set("block_preview_save", (args) => {
      const request = args.request as { name: string };
      if (request.name === "save.pickplayer") return recordedAnswer("block_preview_save", "playerPicked");
      return read("owned", { ownerScope: "owner-7" });
    });
    await relay.ownerPicker.pick(choice);
    expect(calls.map((c) => [c.args.installId, c.args.request])).toEqual([
      ["i-1", { name: "save.pickplayer", args: pickArgs }],
      ["i-1", { name: "save.read", args: { installId: "i-1" } }],
    ]);
    expect(shown.choices.at(-1)).toEqual([]);
    expect(relay.ownerPicker.store.getState()).toEqual({ busy: false, failed: false });
    relay.stop();
  });

  it.each([
    { label: "a cancelled folder pick", error: refusal("cancelled"), failed: false },
    { label: "an unknown choice", error: refusal("unavailable"), failed: true },
    { label: "a failure without a code", error: "boom", failed: true },
  ])("after $label reads nothing again and shows the failed line: $failed", async ({ error, failed }) => {
    const { relay, calls, handlers } = setup("pbz");
    handlers.set("block_preview_save", () => {
      throw error;
    });
    await relay.ownerPicker.pick("c-1");
    expect(calls.map((c) => (c.args.request as { name: string }).name)).toEqual(["save.pickplayer"]);
    expect(relay.ownerPicker.store.getState()).toEqual({ busy: false, failed });
    relay.stop();
  });

  it("reads nothing again when the installation changed during the pick, and forgets the failure", async () => {
    const { relay, calls, handlers, select } = setup("pbz");
    let release: () => void = () => undefined;
    handlers.set("block_preview_save", () => new Promise((resolve) => (release = () => resolve(recordedAnswer("block_preview_save", "playerPicked")))));
    const picking = relay.ownerPicker.pick("c-1");
    expect(relay.ownerPicker.store.getState().busy).toBe(true);
    // A second click while the first pick runs sends nothing.
    await relay.ownerPicker.pick("c-2");
    await wait(1);
    select("i-2");
    release();
    await picking;
    expect(calls).toHaveLength(1);
    expect(relay.ownerPicker.store.getState()).toEqual({ busy: false, failed: true });
    select("i-3");
    expect(relay.ownerPicker.store.getState().failed).toBe(false);
    relay.stop();
  });
});
