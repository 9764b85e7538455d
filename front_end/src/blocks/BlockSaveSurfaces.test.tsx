// The saves lines under a block page as the main window draws them, over a
// real save relay on a stand-in bridge: the owner choice with one button
// per player (nickname, local play time or "游玩时间未知") and the folder
// link, each relaying the pick and a fresh read that clears the choice; the
// action-failed line for a failure but not for a cancel; and the kept
// original save folders in their collapsible section.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { invoke } from "../ipc/core";
import { FakeBridge, installFakeBridge, removeFakeBridge, settle } from "../test/fakeBridge";
import { recordedAnswer, recordedError } from "../test/wire";
import { windowRootPerTest } from "../test/windowRoot";
import { BlockSaveSurfaces } from "./BlockSaveSurfaces";
import { buildSaveRelay, clearSaveSurfaces, saveSurfaceSink } from "./relays/saves";

let ipc: FakeBridge;
beforeEach(() => {
  ipc = installFakeBridge();
});
afterEach(() => {
  clearSaveSurfaces();
  removeFakeBridge();
});
const view = windowRootPerTest();

const signal = new AbortController().signal;
// A local time, so the expected text holds in every time zone.
const played = new Date(2026, 0, 2, 3, 4, 5).getTime() / 1000;
const kept = [
  { protectionSnapshotId: "a".repeat(32), originalDirectory: "/home/p/.wine/drive_c/saves-old-1" },
  { protectionSnapshotId: "b".repeat(32), originalDirectory: "/home/p/.wine/drive_c/saves-old-2" },
];

/** A VevidovORO relay whose reads report an unknown owner until a pick answers `pickAnswer`. */
function rig(game: string, pickAnswer: () => unknown) {
  let owner: string | null = null;
  ipc.handlers.set("block_preview_save", (args) => {
    const request = args.request as { name: string };
    if (request.name === "save.pickplayer") {
      const answer = pickAnswer();
      owner = "owner-1";
      return answer;
    }
    return {
      ...recordedAnswer<Record<string, unknown>>("block_preview_save", owner === null ? "unknownOwner" : "owned"),
      abandonedRestores: kept,
      ownerChoices:
        owner === null
          ? [
              { choice: "c-1", nickname: "阿青", playedAt: played },
              { choice: "c-2", nickname: null, playedAt: null },
            ]
          : undefined,
      ownerScope: owner,
      reason: owner === null ? "unknown_owner" : null,
    };
  });
  const relay = buildSaveRelay(
    {
      game,
      identity: { generation: 3, seq: 2, pageSha256: "c".repeat(64) },
      selection: { current: () => "i-1", subscribe: () => () => undefined },
      invoke: (cmd, args) => invoke(cmd, args),
      currentCheck: async () => true,
    },
    { surfaces: saveSurfaceSink },
  );
  view.renderNow(<BlockSaveSurfaces picker={relay.ownerPicker} />);
  const read = () => act(async () => void (await relay.actions["save.read"]!({ installId: "i-1" }, signal)));
  const requests = () => ipc.callsOf("block_preview_save").map((c) => (c as { request: unknown }).request);
  const buttons = () => Array.from(view.container.querySelectorAll("button")).map((b) => b.textContent);
  return { relay, read, requests, buttons };
}

describe("block save surfaces", () => {
  it("shows nothing before a read", () => {
    const { relay } = rig("pbz", () => recordedAnswer("block_preview_save", "playerPicked"));
    expect(view.container.innerHTML).toBe("");
    relay.stop();
  });

  it.each([
    { button: "阿青", args: { installId: "i-1", choice: "c-1" } },
    { button: "游玩时间未知", args: { installId: "i-1", choice: "c-2" } },
    { button: "自己选目录", args: { installId: "i-1" } },
  ])("shows the owner choice; $button relays its pick, reads again and the choice goes", async ({ button, args }) => {
    const { relay, read, requests, buttons } = rig("pbz", () => recordedAnswer("block_preview_save", "playerPicked"));
    await read();
    expect(view.container.textContent).toContain("请选择你要使用的存档");
    expect(buttons()).toEqual(["阿青2026-01-02 03:04", "游玩时间未知", "自己选目录"]);
    await view.click(button, 3);
    expect(requests()).toEqual([
      { name: "save.read", args: { installId: "i-1" } },
      { name: "save.pickplayer", args },
      { name: "save.read", args: { installId: "i-1" } },
    ]);
    expect(view.container.textContent).not.toContain("请选择你要使用的存档");
    // The kept folders stay while the read still lists them.
    expect(view.container.textContent).toContain("保留的原存档位置");
    relay.stop();
  });

  it.each([
    { label: "a declined folder dialog", error: recordedError("block_preview_save", "cancelled"), line: false },
    { label: "a failed pick", error: { ...recordedError<object>("block_preview_save", "unavailable"), code: "busy" }, line: true },
  ])("after $label keeps the choice; the failed line shows: $line", async ({ error, line }) => {
    const { relay, read, buttons } = rig("pbz", () => {
      throw error;
    });
    await read();
    await view.click("自己选目录", 3);
    expect(buttons()).toHaveLength(3);
    expect(view.container.querySelector('[data-block-line="action-failed"]')?.textContent ?? null).toBe(
      line ? "这次没能完成，请重试。" : null,
    );
    relay.stop();
  });

  it("lists the kept original folders, for GTA6 without any owner choice", async () => {
    const { relay, read, buttons } = rig("gta6", () => recordedAnswer("block_preview_save", "playerPicked"));
    await read();
    const section = view.container.querySelector("details")!;
    expect(section.querySelector("summary")?.textContent).toBe("保留的原存档位置");
    expect(Array.from(section.querySelectorAll("li")).map((li) => li.textContent)).toEqual(kept.map((k) => k.originalDirectory));
    expect(buttons()).toEqual([]);
    expect(view.container.textContent).not.toContain("请选择你要使用的存档");
    await act(async () => {
      clearSaveSurfaces();
      await settle();
    });
    expect(view.container.innerHTML).toBe("");
    relay.stop();
  });
});
