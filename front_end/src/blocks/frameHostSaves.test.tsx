// The whole way of a VevidovORO page's saves through the game region on a
// stand-in bridge: the mounted page's read reaches the back end for the
// selected installation, the page gets the answer without the host's parts,
// the main window shows the owner choice and the kept folders under the
// page, a player's button relays the pick and a fresh read that ends the
// choice, and a new mount attempt clears what was shown.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, installFakeBridge, removeFakeBridge, settle } from "../test/fakeBridge";
import { recordedAnswer } from "../test/wire";
import { allowedPermit, answerReadyPbzGame, connectPage } from "../test/frameHostKit";
import { windowRootPerTest } from "../test/windowRoot";
import { BlockFrameHost } from "./BlockFrameHost";
import { blockPeeks } from "./frameHost";
import { setSelectedInstallId } from "./relays/gameRelay";
import { saveSurfaceStore } from "./relays/saves";

let ipc: FakeBridge;
let owner: string | null;
beforeEach(() => {
  owner = null;
  ipc = installFakeBridge();
  answerReadyPbzGame(ipc);
  const permit = allowedPermit({
    game: "pbz",
    permissionGroups: ["game", "ui", "saveread"],
    enabledTaskGroups: ["saveread"],
  });
  ipc.handlers.set("block_preview_permit", (args) => {
    if (args.mode === "peek") return { kind: "available", seq: 5, eligible: true, expiresAt: "x" };
    if (args.mode === "mount" || args.mode === "current") return permit;
    return { kind: "unavailable" };
  });
  ipc.handlers.set("block_preview_save", (args) => {
    const request = args.request as { name: string; args: { choice?: string } };
    if (request.name === "save.pickplayer") {
      owner = request.args.choice ?? null;
      return recordedAnswer("block_preview_save", "playerPicked");
    }
    const read = recordedAnswer<Record<string, unknown>>("block_preview_save", owner === null ? "unknownOwner" : "owned");
    return {
      ...read,
      abandonedRestores: [{ protectionSnapshotId: "p".repeat(32), originalDirectory: "/saves/kept-1" }],
      ownerChoices: owner === null ? [{ choice: "c-9", nickname: "阿青", playedAt: null }] : undefined,
      ownerScope: owner,
    };
  });
  ipc.handlers.set("block_preview_save_watch", () => "sub-1");
  ipc.handlers.set("block_preview_save_unwatch", () => recordedAnswer("block_preview_save_unwatch", "unwatched"));
});
afterEach(() => {
  setSelectedInstallId("pbz", null);
  removeFakeBridge();
});
const view = windowRootPerTest();

describe("the saves lines under a mounted VevidovORO page", () => {
  it("shows the owner choice from the page's read and picks the player from the main window", async () => {
    await blockPeeks.peek("pbz");
    await view.render(
      <BlockFrameHost game="pbz">
        <p>built-in page</p>
      </BlockFrameHost>,
    );
    const container = () => view.container.querySelector<HTMLElement>(".game-region-block")!;
    await vi.waitFor(() => expect(container().querySelector("iframe")).not.toBeNull());
    const page = await connectPage(container().querySelector("iframe")!);
    await act(async () => {
      page.send({ type: "theme-applied", revision: 1 });
      await settle();
    });
    await vi.waitFor(() => expect(container().dataset.blockState).toBe("attached"));
    setSelectedInstallId("pbz", "id-1");

    let read: Record<string, unknown> | null = null;
    await act(async () => {
      read = await page.call("save.read", { installId: "id-1" });
    });
    expect(read).toMatchObject({ value: { presence: "unknown", reason: "unknown_owner", ownerScope: null } });
    expect((read as unknown as { value: Record<string, unknown> }).value).not.toHaveProperty("ownerChoices");
    expect((read as unknown as { value: Record<string, unknown> }).value).not.toHaveProperty("abandonedRestores");
    expect(view.container.textContent).toContain("请选择你要使用的存档");
    expect(view.container.querySelector("details li")?.textContent).toBe("/saves/kept-1");

    await view.click("阿青", 3);
    await vi.waitFor(() => expect(view.container.textContent).not.toContain("请选择你要使用的存档"));
    const sent = ipc.callsOf("block_preview_save") as { installId: string; generation: number; request: unknown }[];
    expect(sent.map((c) => [c.installId, c.request])).toEqual([
      ["id-1", { name: "save.read", args: { installId: "id-1" } }],
      ["id-1", { name: "save.pickplayer", args: { installId: "id-1", choice: "c-9" } }],
      ["id-1", { name: "save.read", args: { installId: "id-1" } }],
    ]);
    // The host's picks carry the mounted page's identity, as the page's own calls do.
    expect(new Set(sent.map((c) => c.generation)).size).toBe(1);
    expect(view.container.querySelector("details li")?.textContent).toBe("/saves/kept-1");
  });

  it("clears what was shown when a new mount attempt starts", async () => {
    saveSurfaceStore.setState({
      abandonedRestores: [{ protectionSnapshotId: "q".repeat(32), originalDirectory: "/saves/old-page" }],
      ownerChoices: [{ choice: "c-1", nickname: "", playedAt: null }],
    });
    await blockPeeks.peek("pbz");
    await view.render(<BlockFrameHost game="pbz" />);
    await vi.waitFor(() => expect(view.container.querySelector("iframe")).not.toBeNull());
    expect(saveSurfaceStore.getState()).toEqual({ abandonedRestores: [], ownerChoices: [] });
  });
});
