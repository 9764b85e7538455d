// GTA6's page whose mount stays unavailable, in the game region as the
// program composes it: until the games list came from the service the
// region goes back to the older page, where the game is launched; once the
// library read the list, the same failure draws the failed view with its
// ways out. Nothing is injected: the region asks the library itself.
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { FakeBridge, installFakeBridge, removeFakeBridge } from "../test/fakeBridge";
import { answerRecorded } from "../test/wire";
import { mountCalls } from "../test/frameHostKit";
import { windowRootPerTest } from "../test/windowRoot";
import { gamesListLoaded } from "../library/libraryStore";
import { loadServedGamesList } from "../test/gamesListKit";
import { BlockFrameHost } from "./BlockFrameHost";
import { blockPeeks } from "./frameHost";

let ipc: FakeBridge;
beforeEach(() => {
  ipc = installFakeBridge();
  ipc.handlers.set("block_host_stamp", answerRecorded("block_host_stamp", "signedOut"));
  ipc.handlers.set("block_preview_permit", (args) =>
    args.mode === "peek" ? { kind: "available", seq: 4, expiresAt: "x", eligible: true } : { kind: "unavailable" },
  );
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.unstubAllGlobals();
  removeFakeBridge();
});
const view = windowRootPerTest();

const region = () => view.container.querySelector<HTMLElement>(".game-region-block");

async function openGta6(): Promise<void> {
  await blockPeeks.peek("gta6");
  await view.render(
    <BlockFrameHost game="gta6">
      <p data-testid="older-page">older page</p>
    </BlockFrameHost>,
    4,
  );
  await vi.waitFor(() => expect(mountCalls(ipc)).toHaveLength(2));
  await vi.waitFor(() => expect(region()?.dataset.blockState).not.toBe("loading"));
}

it("shows GTA6's older page until the games list came, and the failed view after", async () => {
  expect(gamesListLoaded()).toBe(false);
  await openGta6();
  expect(region()?.dataset.blockState).toBe("legacy");
  expect(view.container.querySelector("[data-testid=older-page]")).not.toBeNull();
  expect(view.container.textContent).not.toContain("游戏页面未能加载。");
  view.unmount();

  await loadServedGamesList();
  expect(gamesListLoaded()).toBe(true);
  ipc.calls = [];
  await openGta6();
  expect(region()?.dataset.blockState).toBe("failed");
  expect(view.container.textContent).toContain("游戏页面未能加载。");
  expect(view.buttonNamed("回旧版页面启动游戏")).toBeDefined();
});
