// The registration line as the frame host draws it, over a real
// registration on a stand-in bridge: the texts, the backups link only when
// backups exist, and the action-failed line after a failed opening.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { invoke } from "../ipc/core";
import { FakeBridge, installFakeBridge, removeFakeBridge, settle } from "../test/fakeBridge";
import { recordedAnswer, recordedError } from "../test/wire";
import { windowRootPerTest } from "../test/windowRoot";
import { BlockManagedLine } from "./BlockManagedLine";
import { createManagedRegistration } from "./relays/managedRegistration";

const view = windowRootPerTest();
let ipc: FakeBridge;
beforeEach(() => {
  ipc = installFakeBridge();
});
afterEach(() => removeFakeBridge());

function rig(status: { damaged: boolean; backups: boolean }) {
  ipc.handlers.set("block_preview_managed", (args) => {
    const name = (args.request as { name: string }).name;
    if (name === "host.managed-ledger-status") return { ...recordedAnswer<object>("block_preview_managed", "ledgerSound"), ...status };
    throw recordedError("block_preview_managed", "failed");
  });
  const registration = createManagedRegistration(
    {
      game: "gta6",
      identity: { generation: 2, seq: 1, pageSha256: "a".repeat(64) },
      selection: { current: () => "i-1", subscribe: () => () => undefined },
      invoke: (cmd, args) => invoke(cmd, args),
      currentCheck: async () => true,
    },
    { dialog: async () => ({ action: "closed" }), toast: () => undefined },
    ["managed"],
  );
  view.renderNow(<BlockManagedLine registration={registration} />);
  const buttons = () => Array.from(view.container.querySelectorAll("button")).map((b) => b.textContent);
  return { registration, buttons };
}

describe("block managed registration line", () => {
  it("shows nothing while the registration is whole", async () => {
    const { registration } = rig({ damaged: false, backups: true });
    await act(() => registration.refresh());
    expect(view.container.innerHTML).toBe("");
  });

  it("offers re-registering and the backups, and shows the action-failed line after a failed opening", async () => {
    const { registration, buttons } = rig({ damaged: true, backups: true });
    await act(() => registration.refresh());
    expect(view.container.textContent).toContain("这处安装的登记需要修复。");
    expect(buttons()).toEqual(["重新登记", "打开备份位置"]);
    await act(async () => {
      view.container.querySelectorAll("button")[1]!.click();
      await settle();
    });
    expect(ipc.callsOf("block_preview_managed").map((c) => (c as { request: { name: string } }).request.name)).toEqual([
      "host.managed-ledger-status",
      "host.open-managed-backups",
    ]);
    expect(view.container.querySelector('[data-block-line="action-failed"]')?.textContent).toBe("这次没能完成，请重试。");
  });
});
