// The task relays as the frame host builds them: the game relay's selected
// installation scopes them, and the configuration watch streams through a
// real shell channel of the bridge.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeBridge, installFakeBridge, removeFakeBridge, settle } from "../../test/fakeBridge";
import { answerRecorded, recordedAnswer, recordedError } from "../../test/wire";
import { buildTaskRelays } from "../frameHost";
import { setSelectedInstallId } from "./gameRelay";

let ipc: FakeBridge;
beforeEach(() => {
  ipc = installFakeBridge();
});
afterEach(() => {
  setSelectedInstallId("gta6", null);
  removeFakeBridge();
});

const identity = { generation: 11, seq: 2, pageSha256: "d".repeat(64) };

describe("task relays of a mounted page", () => {
  it("follow the game relay's selection and stream configuration rows through the shell channel", async () => {
    const relays = buildTaskRelays("gta6", identity, async () => true);
    const cacheRead = recordedAnswer("block_preview_managed", "cacheRead");
    ipc.handlers.set("block_preview_managed", answerRecorded("block_preview_managed", "cacheRead"));
    ipc.handlers.set("block_preview_managed_watch", answerRecorded("block_preview_managed_watch", "subscribed"));

    // Nothing selected yet: refused before the back end is asked.
    await expect(Promise.resolve().then(() => relays.actions["cache.read"]!({ installId: "i-9" }, new AbortController().signal)))
      .rejects.toMatchObject({ code: "not_installed" });
    expect(ipc.callsOf("block_preview_managed")).toEqual([]);

    setSelectedInstallId("gta6", "i-9");
    expect(await relays.actions["cache.read"]!({ installId: "i-9" }, new AbortController().signal)).toEqual(cacheRead);
    expect(ipc.callsOf("block_preview_managed")).toEqual([
      { generation: 11, seq: 2, pageSha256: "d".repeat(64), installId: "i-9", request: { name: "cache.read", args: { installId: "i-9" } } },
    ]);

    const heard: unknown[] = [];
    const stop = relays.events["config.changed"]!((value) => heard.push(value));
    await settle();
    const watch = ipc.callsOf("block_preview_managed_watch")[0] as Record<string, unknown>;
    expect(watch).toMatchObject({ generation: 11, seq: 2, installId: "i-9", configuration: true });
    const channel = Number(String(watch.channel).replace("__CHANNEL__:", ""));
    ipc.runCallback(channel, { index: 1, message: { operationId: "op-1", revision: 2 } });
    ipc.runCallback(channel, { index: 0, message: { operationId: "op-1", revision: 1 } });
    expect(heard).toEqual([
      { operationId: "op-1", revision: 1 },
      { operationId: "op-1", revision: 2 },
    ]);
    stop();
    await settle();
    expect(ipc.callsOf("block_preview_managed_unwatch")).toEqual([
      { subscriptionId: recordedAnswer("block_preview_managed_watch", "subscribed") },
    ]);
    relays.stop();
  });

  it("stream managed rows and read the registration status of a managed page through the shell", async () => {
    let revision = 0;
    const relays = buildTaskRelays(
      "pbz",
      identity,
      async () => true,
      { dialog: async () => ({ action: "confirmed" }), toast: () => undefined },
      {
        account: { signedIn: () => true, revision: () => revision, signInWait: async () => 1 },
        enabledTaskGroups: ["managedread", "managed"],
      },
    );
    ipc.handlers.set("block_preview_managed_watch", answerRecorded("block_preview_managed_watch", "subscribed"));
    ipc.handlers.set("block_preview_managed", (args) => {
      const request = args.request as { name: string };
      if (request.name === "host.managed-ledger-status") return recordedAnswer("block_preview_managed", "ledgerDamaged");
      throw recordedError("block_preview_managed", "unavailable");
    });
    setSelectedInstallId("pbz", "i-4");
    await relays.managedRegistration!.refresh();
    expect(relays.managedRegistration!.store.getState()).toMatchObject({ shown: true, backups: false });
    expect(ipc.callsOf("block_preview_managed")).toEqual([
      { generation: 11, seq: 2, pageSha256: "d".repeat(64), installId: "i-4", request: { name: "host.managed-ledger-status", args: {} } },
    ]);

    const heard: unknown[] = [];
    const stop = relays.events["managed.changed"]!((value) => heard.push(value));
    await settle();
    const watch = ipc.callsOf("block_preview_managed_watch")[0] as Record<string, unknown>;
    expect(watch).toMatchObject({ generation: 11, seq: 2, installId: "i-4", configuration: false });
    const channel = Number(String(watch.channel).replace("__CHANNEL__:", ""));
    ipc.runCallback(channel, { index: 0, message: { operationId: "op-7", revision: 1, error: { code: "files_in_use" } } });
    revision = 1;
    ipc.runCallback(channel, { index: 1, message: { operationId: "op-7", revision: 2, error: null } });
    expect(heard).toEqual([
      { operationId: "op-7", revision: 1, error: { code: "files_in_use", message: "请先关闭游戏、文件夹窗口或占用程序后再试。" } },
    ]);
    stop();
    await settle();
    expect(ipc.callsOf("block_preview_managed_unwatch")).toEqual([
      { subscriptionId: recordedAnswer("block_preview_managed_watch", "subscribed") },
    ]);
    relays.stop();
    setSelectedInstallId("pbz", null);
  });
});
