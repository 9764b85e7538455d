// The frame host hands the mounted page's managed registration line to its
// view and takes it back when the page goes; the line reads the status for
// the installation the game relay selected, and shows only when the permit
// enables the "managed" task group.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, installFakeBridge, removeFakeBridge, settle } from "../test/fakeBridge";
import { allowedPermit, startFrameHost } from "../test/frameHostKit";
import { blockPeeks } from "./frameHost";
import { setSelectedInstallId } from "./relays/gameRelay";
import type { ManagedRegistration } from "./relays/managedRegistration";
import { answerRecorded } from "../test/wire";

let ipc: FakeBridge;
beforeEach(() => {
  ipc = installFakeBridge();
  ipc.handlers.set("block_host_stamp", answerRecorded("block_host_stamp", "signedOut"));
  ipc.handlers.set(
    "block_preview_managed",
    answerRecorded<{ damaged: boolean; backups: boolean }>("block_preview_managed", "ledgerDamaged", (status) => ({ ...status, backups: true })),
  );
});
afterEach(() => {
  setSelectedInstallId("pbz", null);
  removeFakeBridge();
  document.body.innerHTML = "";
});

describe("frame host managed registration", () => {
  it.each([
    { groups: ["managedread", "managed"], shown: true },
    { groups: ["managedread"], shown: false },
  ])("hands the line over for task groups $groups (shown: $shown) and takes it back", async ({ groups, shown }) => {
    ipc.handlers.set("block_preview_permit", (args) => {
      if (args.mode === "peek") return { kind: "available", seq: 4, expiresAt: "x", eligible: true };
      if (args.mode === "mount") return allowedPermit({ game: "pbz", seq: 4, enabledTaskGroups: groups });
      return { kind: "unavailable" };
    });
    await blockPeeks.peek("pbz");
    const handed: Array<ManagedRegistration | null> = [];
    const host = startFrameHost("pbz", { onManagedRegistration: (registration) => handed.push(registration) });
    await vi.waitFor(() => expect(handed).toHaveLength(1));
    const registration = handed[0]!;
    setSelectedInstallId("pbz", "i-5");
    await registration.refresh();
    expect(registration.store.getState()).toMatchObject({ shown, backups: true });
    expect(ipc.callsOf("block_preview_managed").at(-1)).toMatchObject({
      installId: "i-5",
      request: { name: "host.managed-ledger-status", args: {} },
    });
    host.stop();
    await settle();
    expect(handed).toEqual([registration, null]);
  });
});
