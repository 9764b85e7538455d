// What the game region draws while a block page opens in the foreground and
// after it failed to: nothing for a moment, then "正在打开 {game}…", then the
// two ways round a slow page; after a failure the text and its three ways
// out, each of which does what it says.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, installFakeBridge, removeFakeBridge, settle } from "../test/fakeBridge";
import { answerRecorded } from "../test/wire";
import { mountCalls } from "../test/frameHostKit";
import { windowRootPerTest } from "../test/windowRoot";
import { BlockFrameHost } from "./BlockFrameHost";
import { blockPeeks } from "./frameHost";
import { takeLegacyFolderPick } from "./legacyPick";
import { loadServedGamesList } from "../test/gamesListKit";

const offered = { kind: "available", seq: 4, expiresAt: "x", eligible: true };

let ipc: FakeBridge;
beforeEach(() => {
  ipc = installFakeBridge();
  ipc.handlers.set("block_host_stamp", answerRecorded("block_host_stamp", "signedOut"));
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  removeFakeBridge();
});
const view = windowRootPerTest();

/** The older page: it says so, and whether it was asked to open its picker. */
function OlderPage({ game }: { game: string }) {
  return <p data-testid="older-page">{takeLegacyFolderPick(game) ? "older page, picker asked" : "older page"}</p>;
}

const region = () => view.container.querySelector<HTMLElement>(".game-region-block")!;
const text = () => view.container.textContent ?? "";

/** Mounts never answer: the page stays in the foreground's loading view. */
function answerMountsNever() {
  ipc.handlers.set("block_preview_permit", (args) => (args.mode === "peek" ? offered : new Promise(() => undefined)));
}

/** Every mount answers "unavailable": the retry fails too. */
function answerMountsUnavailable() {
  ipc.handlers.set("block_preview_permit", (args) => (args.mode === "peek" ? offered : { kind: "unavailable" }));
}

async function renderFailed(game: string) {
  answerMountsUnavailable();
  await blockPeeks.peek(game);
  await view.render(
    <BlockFrameHost game={game}>
      <OlderPage game={game} />
    </BlockFrameHost>,
    4,
  );
  await vi.waitFor(() => expect(region().dataset.blockState).toBe("failed"));
}

describe("the block region while the page opens", () => {
  it.each([
    ["gta6", "GTA6", "回旧版页面启动游戏"],
    ["pbz", "影之刃零", "回旧版页面"],
  ])("shows %s's opening, then the ways round a slow page", async (game, name, legacy) => {
    answerMountsNever();
    await blockPeeks.peek(game);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    view.renderNow(
      <BlockFrameHost game={game}>
        <OlderPage game={game} />
      </BlockFrameHost>,
    );
    await act(async () => void (await vi.advanceTimersByTimeAsync(100)));
    expect(region().dataset.blockState).toBe("loading");
    expect(text()).not.toContain("正在打开");
    await act(async () => void (await vi.advanceTimersByTimeAsync(300)));
    expect(text()).toContain(`正在打开 ${name}…`);
    expect(view.buttonNamed("选择游戏目录")).toBeUndefined();
    await act(async () => void (await vi.advanceTimersByTimeAsync(10_000)));
    expect(text()).toContain("打开得有点慢，也可以先这样：");
    expect(view.buttonNamed("选择游戏目录")).toBeDefined();
    expect(view.buttonNamed(legacy)).toBeDefined();
    act(() => view.buttonNamed(legacy)!.click());
    expect(view.container.querySelector("[data-testid=older-page]")?.textContent).toBe("older page");
    expect(text()).not.toContain("正在打开");
  });

  it("hands the slow page's folder choice to the older page's picker", async () => {
    answerMountsNever();
    await blockPeeks.peek("gta6");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    view.renderNow(
      <BlockFrameHost game="gta6">
        <OlderPage game="gta6" />
      </BlockFrameHost>,
    );
    await act(async () => void (await vi.advanceTimersByTimeAsync(10_500)));
    act(() => view.buttonNamed("选择游戏目录")!.click());
    expect(view.container.querySelector("[data-testid=older-page]")?.textContent).toBe("older page, picker asked");
  });
});

describe("the block region after the page failed to open", () => {
  // With the games list read: before it, GTA6's failure goes back to its older page.
  beforeEach(() => loadServedGamesList());
  afterEach(() => vi.unstubAllGlobals());
  it.each([
    ["gta6", "回旧版页面启动游戏"],
    ["pbz", "回旧版页面"],
  ])("draws %s's failure with its three ways out", async (game, legacy) => {
    await renderFailed(game);
    expect(text()).toContain("游戏页面未能加载。");
    expect(view.buttonNamed("重试")).toBeDefined();
    expect(view.buttonNamed("手动选择目录")).toBeDefined();
    expect(view.buttonNamed(legacy)).toBeDefined();
    expect(region().hidden).toBe(true);
  });

  it("tries again in the foreground on 重试", async () => {
    await renderFailed("pbz");
    const before = mountCalls(ipc).length;
    await view.click("重试", 4);
    await vi.waitFor(() => expect(mountCalls(ipc).length).toBe(before + 2));
    await vi.waitFor(() => expect(region().dataset.blockState).toBe("failed"));
    expect(text()).toContain("游戏页面未能加载。");
  });

  it("returns to the older page, with its picker asked for on 手动选择目录", async () => {
    await renderFailed("gta6");
    await view.click("手动选择目录");
    expect(view.container.querySelector("[data-testid=older-page]")?.textContent).toBe("older page, picker asked");
    expect(text()).not.toContain("游戏页面未能加载。");
    await settle();
  });
});
