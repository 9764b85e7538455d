// The registration line on a stand-in bridge and the host's real dialog:
// when it shows, re-registering planned, confirmed in the dialog until the
// plan expires and re-read afterwards, the backups folder, and the
// action-failed line for every failure but a cancellation.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke } from "../../ipc/core";
import { FakeBridge, installFakeBridge, removeFakeBridge, settle } from "../../test/fakeBridge";
import { createPlatformSurfaces, type PlatformSurfaces } from "../platformSurfaces";
import type { ManagedPrompts } from "./managed";
import { createManagedRegistration } from "./managedRegistration";
import type { TaskRelayContext } from "./taskRelay";
import { recordedAnswer, recordedError } from "../../test/wire";

let ipc: FakeBridge;
beforeEach(() => {
  ipc = installFakeBridge();
});
afterEach(() => {
  vi.useRealTimers();
  removeFakeBridge();
});

const identity = { generation: 8, seq: 1, pageSha256: "c".repeat(64) };
type Handler = (args: Record<string, unknown>) => unknown;

function setup(groups: string[] = ["managed"], handlers: Record<string, Handler> = {}) {
  let selected: string | null = "i-1";
  const context: TaskRelayContext = {
    game: "gta6",
    identity,
    selection: { current: () => selected, subscribe: () => () => undefined },
    invoke: (cmd, args) => invoke(cmd, args),
    currentCheck: async () => true,
  };
  const surfaces: PlatformSurfaces = createPlatformSurfaces({
    appDialogOpen: () => false,
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  });
  const prompts: ManagedPrompts = {
    dialog: (request, signal) => surfaces.open("dialog", request, signal),
    toast: () => undefined,
  };
  ipc.handlers.set("block_preview_managed", (args) => {
    const request = args.request as { name: string; args: Record<string, unknown> };
    const handler = handlers[request.name];
    if (!handler) throw recordedError("block_preview_managed", "unavailable");
    return handler(request.args);
  });
  const registration = createManagedRegistration(context, prompts, groups);
  const sent = () =>
    ipc.callsOf("block_preview_managed").map((call) => {
      const { installId, request } = call as { installId: string; request: { name: string; args: unknown } };
      return { installId, name: request.name, args: request.args };
    });
  return { registration, surfaces, sent, select: (id: string | null) => (selected = id) };
}

// The back end's plan of a re-registration, expiring `ms` from now.
const planIn = (ms: number, planId = "reg-1") => ({
  ...recordedAnswer<{ planId: string; expiresAt: string }>("block_preview_managed", "reregisterPlan"),
  planId,
  expiresAt: new Date(Date.now() + ms).toISOString(),
});

describe("managed registration line", () => {
  it.each([
    { status: { damaged: true, backups: true }, groups: ["managed"], shown: true, backups: true },
    { status: { damaged: true, backups: false }, groups: ["managedread", "managed"], shown: true, backups: false },
    { status: { damaged: true, backups: true }, groups: ["managedread"], shown: false, backups: true },
    { status: { damaged: false, backups: true }, groups: ["managed"], shown: false, backups: true },
  ])("shows for $status with task groups $groups: $shown", async ({ status, groups, shown, backups }) => {
    const { registration, sent } = setup(groups, { "host.managed-ledger-status": () => status });
    await registration.refresh();
    expect(registration.store.getState()).toMatchObject({ shown, backups, failed: false });
    expect(sent()).toEqual([{ installId: "i-1", name: "host.managed-ledger-status", args: {} }]);
  });

  it("counts a failed read or no installation as neither damaged nor with backups", async () => {
    let fail = false;
    const { registration, select, sent } = setup(["managed"], {
      "host.managed-ledger-status": () => {
        if (fail) throw recordedError("block_preview_managed", "failed");
        return { damaged: true, backups: true };
      },
    });
    await registration.refresh();
    expect(registration.store.getState()).toMatchObject({ shown: true, backups: true });
    fail = true;
    await registration.refresh();
    expect(registration.store.getState()).toMatchObject({ shown: false, backups: false });
    fail = false;
    select(null);
    await registration.refresh();
    expect(registration.store.getState()).toMatchObject({ shown: false, backups: false });
    expect(sent()).toHaveLength(2);
  });

  it("re-registers after the player confirms in the dialog, then reads the status again", async () => {
    let damaged = true;
    const { registration, surfaces, sent } = setup(["managed"], {
      "host.managed-ledger-status": () => ({ damaged, backups: false }),
      "host.prepare-reregister": () => planIn(60_000),
      "host.reregister": (args) => {
        expect(args).toEqual({ planId: "reg-1" });
        damaged = false;
        return recordedAnswer("block_preview_managed", "reregistered");
      },
    });
    await registration.refresh();
    const done = registration.reregister();
    await vi.waitFor(() => expect(surfaces.store.getState().dialog).not.toBeNull());
    const dialog = surfaces.store.getState().dialog!.request;
    expect(dialog).toMatchObject({
      title: "重新登记这个安装？",
      content: [{ type: "text", text: "旧记录和备份会另存。现有游戏文件会保留，下次安装时重新核对。" }],
      confirm: true,
      primaryLabel: "确定",
    });
    surfaces.answer("dialog", "primary");
    await done;
    expect(sent().map((request) => request.name)).toEqual([
      "host.managed-ledger-status",
      "host.prepare-reregister",
      "host.reregister",
      "host.managed-ledger-status",
    ]);
    expect(registration.store.getState()).toMatchObject({ shown: false, failed: false, busy: false });
  });

  it("shows no failure for a cancellation, and the action-failed line for every other failure", async () => {
    let plan: unknown = planIn(60_000);
    const { registration, surfaces, sent, select } = setup(["managed"], {
      "host.prepare-reregister": () => plan,
      "host.open-managed-backups": () => {
        throw recordedError("block_preview_managed", "failed");
      },
    });
    const dismissed = registration.reregister();
    await vi.waitFor(() => expect(surfaces.store.getState().dialog).not.toBeNull());
    surfaces.answer("dialog", "dismiss");
    await dismissed;
    expect(registration.store.getState().failed).toBe(false);

    // The installation changed while the dialog was open: not registered.
    const moved = registration.reregister();
    await vi.waitFor(() => expect(surfaces.store.getState().dialog).not.toBeNull());
    select("i-2");
    surfaces.answer("dialog", "primary");
    await moved;
    expect(registration.store.getState().failed).toBe(true);
    select("i-1");

    plan = recordedAnswer("block_preview_managed", "nothingToReregister");
    await registration.reregister();
    expect(registration.store.getState().failed).toBe(true);
    expect(surfaces.store.getState().dialog).toBeNull();

    plan = planIn(-1000, "reg-2");
    await registration.reregister();
    expect(registration.store.getState().failed).toBe(true);

    await registration.openBackups();
    expect(registration.store.getState().failed).toBe(true);
    expect(sent().filter((request) => request.name === "host.reregister")).toEqual([]);
    expect(sent().filter((request) => request.name === "host.open-managed-backups")).toEqual([
      { installId: "i-1", name: "host.open-managed-backups", args: {} },
    ]);
  });

  it("closes the dialog by itself when the plan expires and never re-registers", async () => {
    vi.useFakeTimers();
    const { registration, surfaces, sent } = setup(["managed"], {
      "host.prepare-reregister": () => planIn(5_000),
    });
    const done = registration.reregister();
    await settle();
    expect(surfaces.store.getState().dialog).not.toBeNull();
    await vi.advanceTimersByTimeAsync(5_001);
    await done;
    expect(surfaces.store.getState().dialog).toBeNull();
    expect(registration.store.getState().failed).toBe(true);
    expect(sent().map((request) => request.name)).toEqual(["host.prepare-reregister"]);
  });
});
