// The download relay against a recording back end: argument checks before
// anything is relayed, the sign-in rule of a start, answers and streamed
// rows that belong to the account of their request, and the per-operation
// revision order of the stream.
import { describe, expect, it } from "vitest";
import { settle } from "../../test/fakeBridge";
import { BlockActionError } from "../bridgeHost";
import { answerRecorded, heldToRecords, keepCall, recordedAnswer, recordedError } from "../../test/wire";
import { buildDownloadRelay, type DownloadAccount, type DownloadRelayOptions } from "./download";

const identity = { generation: 7, seq: 3, pageSha256: "c".repeat(64) };

class TestAccount implements DownloadAccount {
  #revision = 0;
  #signedIn: boolean;
  #listeners = new Set<() => void>();
  constructor(signedIn = true) {
    this.#signedIn = signedIn;
  }
  revision = () => this.#revision;
  signedIn = () => this.#signedIn;
  subscribe = (listener: () => void) => {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  };
  change(signedIn: boolean) {
    this.#signedIn = signedIn;
    this.#revision += 1;
    this.#listeners.forEach((l) => l());
  }
}

interface Sent {
  cmd: string;
  args: Record<string, unknown>;
}

/** A back end whose answers the test gives; channels the test can push into. */
function rig(
  options: {
    signedIn?: boolean;
    signInWait?: DownloadRelayOptions["signInWait"];
    accountSettled?: DownloadRelayOptions["accountSettled"];
  } = {},
) {
  const account = new TestAccount(options.signedIn ?? true);
  const sent: Sent[] = [];
  const channels: Array<{ push: (v: unknown) => void; closed: boolean }> = [];
  let answer: (cmd: string, args: Record<string, unknown>) => Promise<unknown> = () => Promise.resolve(null);
  const relay = buildDownloadRelay({
    identity,
    account,
    signInWait: options.signInWait,
    accountSettled: options.accountSettled,
    online: () => true,
    invoke: <T,>(cmd: string, args: Record<string, unknown>) => {
      sent.push({ cmd, args });
      // Kept for the check of the back end's readers, as the bridge keeps its calls.
      keepCall(cmd, JSON.parse(JSON.stringify(args)));
      return heldToRecords<T>(cmd, () => answer(cmd, args));
    },
    openChannel: (onmessage) => {
      const entry = { push: (v: unknown) => onmessage(v), closed: false };
      channels.push(entry);
      // The form the shell's channel takes on the wire.
      return { channel: `__CHANNEL__:${channels.length}`, close: () => void (entry.closed = true) };
    },
  });
  return {
    account,
    sent,
    channels,
    relay,
    answerWith: (fn: typeof answer) => void (answer = fn),
    run: (name: string, args: unknown, signal = new AbortController().signal) =>
      Promise.resolve().then(() => relay.actions[name]!(args, signal)),
  };
}

type Fields = Record<string, unknown>;
/** A task row as the download host lists and streams it mid-way, for this operation. */
const row = (operationId: string, revision: number, status = "downloading") => ({
  ...recordedAnswer<{ tasks: Fields[] }>("block_preview_download", "downloading").tasks[0],
  operationId,
  revision,
  artifactId: "pack",
  status,
  doneBytes: revision,
  totalBytes: 100,
});
/** The host's listing answer as recorded, holding these rows (each made from the recorded row). */
const listing = (tasks: Fields[]) => answerRecorded<{ tasks: Fields[] }>("block_preview_download", "listed", (answer) => ({ ...answer, tasks }))();
const started = (operationId: string): Fields => ({ ...recordedAnswer<Fields>("block_preview_download", "started"), operationId });
const watching = () => recordedAnswer("block_preview_watch_downloads", "watching");

describe("download relay: arguments", () => {
  const cases: Array<{ name: string; action: string; args: unknown; code: string; message: string }> = [
    { name: "a request key with a dot", action: "download.cancel", args: { installId: "i", operationId: "o", requestId: "a.b" }, code: "invalid_params", message: "Invalid request ID" },
    { name: "a request key of 65", action: "download.cancel", args: { installId: "i", operationId: "o", requestId: "r".repeat(65) }, code: "invalid_params", message: "Invalid request ID" },
    { name: "an empty request key", action: "download.cancel", args: { installId: "i", operationId: "o", requestId: "" }, code: "invalid_params", message: "Invalid request ID" },
    { name: "a missing key", action: "download.cancel", args: { installId: "i", operationId: "o" }, code: "invalid_params", message: "Unexpected or missing field" },
    { name: "an extra key", action: "download.cancel", args: { installId: "i", operationId: "o", requestId: "r", x: 1 }, code: "invalid_params", message: "Unexpected or missing field" },
    { name: "an array", action: "download.cancel", args: ["i", "o", "r"], code: "invalid_params", message: "Unexpected or missing field" },
    { name: "an installation id of 129", action: "download.cancel", args: { installId: "i".repeat(129), operationId: "o", requestId: "r" }, code: "invalid_params", message: "Invalid text" },
    { name: "a blank operation", action: "download.cancel", args: { installId: "i", operationId: "  ", requestId: "r" }, code: "invalid_params", message: "Invalid text" },
    { name: "a number for an id", action: "download.cancel", args: { installId: 5, operationId: "o", requestId: "r" }, code: "invalid_params", message: "Invalid text" },
  ];
  for (const c of cases) {
    it(`refuses ${c.name} before relaying`, async () => {
      const r = rig();
      await expect(r.run(c.action, c.args)).rejects.toMatchObject({ code: c.code, message: c.message });
      expect(r.sent).toEqual([]);
    });
  }

  it("relays a good cancel with the mount identity and the online flag", async () => {
    const r = rig();
    r.answerWith(() => Promise.resolve(started("op-1")));
    const args = { installId: "i-1", operationId: "op-1", requestId: "cancel_1-x" };
    await expect(r.run("download.cancel", args)).resolves.toEqual(started("op-1"));
    expect(r.sent).toEqual([
      { cmd: "block_preview_download", args: { ...identity, request: { name: "download.cancel", args }, online: true } },
    ]);
  });

  it("keeps the back end's code and message, with defaults for an unreadable error", async () => {
    const r = rig();
    r.answerWith(() => Promise.reject({ ...recordedError<Fields>("block_preview_download", "unavailable"), code: "not_installed" }));
    await expect(r.run("download.pause", { operationId: "o" })).rejects.toMatchObject({ code: "not_installed", message: "下载任务暂不可用" });
    r.answerWith(() => Promise.reject(recordedError("block_preview_download", "invalidArgs")));
    await expect(r.run("download.pause", { operationId: "o" })).rejects.toMatchObject({ code: "failed", message: "下载操作失败" });
  });
});

describe("download relay: sign-in", () => {
  it("refuses a start before sign-in when no wait is offered, after checking its keys", async () => {
    const r = rig({ signedIn: false });
    await expect(r.run("download.start", { artifactId: "pack", requestId: "a.b" })).rejects.toMatchObject({ message: "Invalid request ID" });
    await expect(r.run("download.start", { artifactId: "pack", requestId: "r1", extra: true })).rejects.toMatchObject({ message: "Unexpected or missing field" });
    await expect(r.run("download.start", { artifactId: "pack", requestId: "r1" })).rejects.toMatchObject({ code: "not_logged_in", message: "登录后下载" });
    expect(r.sent).toEqual([]);
  });

  it("runs the sign-in wait first and relays once it ends, or passes its refusal on", async () => {
    let signIn: (() => void) | null = null;
    let refuse = false;
    const r = rig({
      signedIn: false,
      signInWait: () =>
        refuse
          ? Promise.reject(new BlockActionError("cancelled", "The player dismissed sign-in"))
          : new Promise<void>((resolve) => (signIn = resolve)),
    });
    r.answerWith(() => Promise.resolve(started("op-9")));
    const starting = r.run("download.start", { artifactId: "pack", requestId: "r1" });
    await settle();
    expect(r.sent).toEqual([]);
    signIn!();
    await expect(starting).resolves.toEqual(started("op-9"));
    expect(r.sent).toHaveLength(1);
    refuse = true;
    await expect(r.run("download.start", { artifactId: "pack", requestId: "r2" })).rejects.toMatchObject({ code: "cancelled" });
    expect(r.sent).toHaveLength(1);
  });
});

describe("download relay: accounts and revisions", () => {
  it("refuses a late answer once the player changed, and any call of a closed relay", async () => {
    const r = rig();
    let answer: ((v: unknown) => void) | null = null;
    r.answerWith(() => new Promise((resolve) => (answer = resolve)));
    const pending = r.run("download.state", {});
    await settle();
    r.account.change(true);
    answer!({ tasks: [row("op-1", 1)] });
    await expect(pending).rejects.toMatchObject({ code: "unavailable", message: "下载任务暂不可用" });
    r.relay.close();
    await expect(r.run("download.state", {})).rejects.toMatchObject({ code: "unavailable" });
  });

  it("delivers each operation's rows in rising revision and drops stale ones", async () => {
    const r = rig();
    r.answerWith(() => Promise.resolve(watching()));
    const seen: unknown[] = [];
    r.relay.events["download.changed"]!((v) => seen.push(v));
    expect(r.sent.map((s) => s.cmd)).toEqual(["block_preview_watch_downloads"]);
    expect(r.sent[0]!.args).toEqual({ ...identity, channel: "__CHANNEL__:1" });
    const [channel] = r.channels;
    channel!.push(row("op-1", 2));
    channel!.push(row("op-1", 1)); // stale
    channel!.push(row("op-1", 2)); // not newer
    channel!.push(row("op-2", 1)); // another operation has its own order
    channel!.push(row("op-1", 5, "ready"));
    channel!.push({ operationId: "op-3", revision: "7" }); // not a row
    expect(seen).toEqual([row("op-1", 2), row("op-2", 1), row("op-1", 5, "ready")]);
  });

  it("does not deliver a value that arrives after the player switched, and watches again for the new one", async () => {
    const r = rig();
    const seen: unknown[] = [];
    r.relay.events["download.changed"]!((v) => seen.push(v));
    const [first] = r.channels;
    first!.push(row("op-1", 3));
    r.account.change(true);
    expect(first!.closed).toBe(true);
    first!.push(row("op-1", 4)); // the old player's late progress
    expect(seen).toEqual([row("op-1", 3)]);
    // A new watch for the new player; the revision cache starts afresh.
    expect(r.channels).toHaveLength(2);
    r.channels[1]!.push(row("op-1", 1));
    expect(seen).toEqual([row("op-1", 3), row("op-1", 1)]);
    // Signed out: no watch at all until a player signs in.
    r.account.change(false);
    expect(r.channels).toHaveLength(2);
    r.account.change(true);
    expect(r.channels).toHaveLength(3);
  });

  it("asks for the watch of a player who signs in only once the back end holds the sign-in", async () => {
    // The back end learns of the sign-in through the session hand-off, a
    // moment after the page: until then it refuses a watch as signed out.
    let published = false;
    let handOff: () => void = () => undefined;
    const r = rig({
      signedIn: false,
      accountSettled: () => new Promise<void>((resolve) => (handOff = () => ((published = true), resolve()))),
    });
    r.answerWith((cmd) =>
      cmd === "block_preview_watch_downloads" && !published
        ? Promise.reject({ ...recordedError<Fields>("block_preview_watch_downloads", "unavailable"), code: "not_logged_in" })
        : Promise.resolve(watching()),
    );
    const seen: unknown[] = [];
    r.relay.events["download.changed"]!((v) => seen.push(v));
    r.account.change(true);
    await settle();
    handOff();
    await settle();
    const watches = r.sent.filter((s) => s.cmd === "block_preview_watch_downloads");
    expect(watches).toHaveLength(1);
    // The watch runs: the download the page then starts shows its rows.
    r.channels.at(-1)!.push(row("op-1", 1, "queued"));
    r.channels.at(-1)!.push(row("op-1", 2));
    expect(seen).toEqual([row("op-1", 1, "queued"), row("op-1", 2)]);
    // A hand-off overtaken by another change of player asks for nothing.
    let late: () => void = () => undefined;
    const s = rig({ signedIn: false, accountSettled: () => new Promise<void>((resolve) => (late = resolve)) });
    s.relay.events["download.changed"]!(() => undefined);
    s.account.change(true);
    s.account.change(false);
    late();
    await settle();
    expect(s.sent.filter((x) => x.cmd === "block_preview_watch_downloads")).toHaveLength(0);
  });

  it("drops a watch that did not start, so a later listener starts a new one", async () => {
    const r = rig();
    r.answerWith((cmd) => (cmd === "block_preview_watch_downloads" ? Promise.reject("refused") : Promise.resolve(watching())));
    const stop = r.relay.events["download.changed"]!(() => undefined);
    await settle();
    stop();
    r.relay.events["download.changed"]!(() => undefined);
    expect(r.sent.filter((s) => s.cmd === "block_preview_watch_downloads")).toHaveLength(2);
  });

  it("lists after the watch started and leaves out a task older than a row already delivered", async () => {
    const r = rig();
    let watchStarted: (() => void) | null = null;
    r.answerWith((cmd) =>
      cmd === "block_preview_watch_downloads"
        ? new Promise((resolve) => (watchStarted = () => resolve(watching())))
        : Promise.resolve(listing([row("op-1", 2), row("op-2", 4), row("op-3", 1)])),
    );
    const seen: unknown[] = [];
    r.relay.events["download.changed"]!((v) => seen.push(v));
    r.channels[0]!.push(row("op-1", 3));
    r.channels[0]!.push(row("op-2", 4));
    const listed = r.run("download.state", {});
    await settle();
    expect(r.sent.map((s) => s.cmd)).toEqual(["block_preview_watch_downloads"]);
    watchStarted!();
    const answer = (await listed) as { tasks: unknown[] };
    expect(answer.tasks).toEqual([row("op-2", 4), row("op-3", 1)]);
    // The listed row counts as seen: the stream does not repeat it.
    r.channels[0]!.push(row("op-3", 1));
    expect(seen).toEqual([row("op-1", 3), row("op-2", 4)]);
  });
});
