// The way from a VevidovORO block page to the built-in mods area: the
// action's argument check, its refusal before the page is bound and its
// answer after; and the whole path through the game region on a stand-in
// bridge: a mounted page's call shows the mods view over the hidden page,
// dismisses the page's open drawer, and the back button returns to the page.
// The view over the page is drawn as the built-in page draws it: with the
// page's padding and the featured slide across the row.
import { act, type ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, installFakeBridge, removeFakeBridge, settle } from "../test/fakeBridge";
import { allowedPermit, answerReadyPbzGame, connectPage } from "../test/frameHostKit";
import { windowRootPerTest } from "../test/windowRoot";
import { styleSheetsPerTest } from "../test/styleSheets";
import { catalogImage, catalogMod, catalogView } from "../test/modsWire";
import { pbzModsCatalog } from "../mods";
import { ModsArea } from "../pages/ModsArea";
import { BlockActionError } from "./bridgeHost";
import { BlockFrameHost } from "./BlockFrameHost";
import { blockPeeks } from "./frameHost";
import { buildLegacyModsAction, createLegacyModsView } from "./legacyMods";

const signal = new AbortController().signal;

function refusal(run: () => unknown): { code: string; message: string } | null {
  try {
    run();
    return null;
  } catch (error) {
    expect(error).toBeInstanceOf(BlockActionError);
    return { code: (error as BlockActionError).code, message: (error as BlockActionError).message };
  }
}

describe("the legacy mods action", () => {
  it("is offered to VevidovORO's page only, and only where a view can be shown", () => {
    const deps = { bound: () => true, open: () => undefined };
    expect(Object.keys(buildLegacyModsAction("pbz", deps))).toEqual(["game.openlegacymods"]);
    expect(buildLegacyModsAction("gta6", deps)).toEqual({});
    expect(buildLegacyModsAction("pbz", null)).toEqual({});
  });

  it.each([
    ["no arguments", undefined],
    ["null", null],
    ["a list", []],
    ["a string", "mods"],
    ["a field", { tab: "catalogue" }],
  ])("refuses %s as invalid_params and opens nothing", (_label, args) => {
    const view = createLegacyModsView();
    const run = buildLegacyModsAction("pbz", { bound: () => true, open: () => view.setState({ open: true }) })["game.openlegacymods"]!;
    expect(refusal(() => run(args, signal))).toEqual({ code: "invalid_params", message: "Legacy mods arguments must be an empty object" });
    expect(view.getState().open).toBe(false);
  });

  it("refuses with the loading text until the page is bound, then opens the view", () => {
    const view = createLegacyModsView();
    let bound = false;
    const run = buildLegacyModsAction("pbz", { bound: () => bound, open: () => view.setState({ open: true }) })["game.openlegacymods"]!;
    expect(refusal(() => run({}, signal))).toEqual({ code: "unavailable", message: "正在加载游戏页面…" });
    expect(view.getState().open).toBe(false);
    bound = true;
    expect(run({}, signal)).toEqual({ opened: true });
    expect(view.getState().open).toBe(true);
  });
});

let ipc: FakeBridge;
beforeEach(() => {
  ipc = installFakeBridge();
  answerReadyPbzGame(ipc);
  const permit = allowedPermit({ game: "pbz", permissionGroups: ["game", "ui"], interfaceVersion: "1.0.0" });
  ipc.handlers.set("block_preview_permit", (args) => {
    if (args.mode === "peek") return { kind: "available", seq: 5, eligible: true, expiresAt: "x" };
    if (args.mode === "mount" || args.mode === "current") return permit;
    return { kind: "unavailable" };
  });
});
afterEach(() => removeFakeBridge());
const view = windowRootPerTest();
// The sheets in the order the program loads them: the window's, then the pages' chunk.
styleSheetsPerTest(["styles/tokens.css", "styles/base.css", "styles/components.css", "styles/app.css", "pages/pages.css", "pages/mods.css"]);

const container = () => view.container.querySelector<HTMLElement>(".game-region-block")!;

/**
 * VevidovORO's page mounted in the game region with `legacyMods` as its
 * mods view, and bound once it applied the theme; a call to open the mods
 * view is refused until then.
 */
async function bindPbzPage(legacyMods: ReactNode) {
  await blockPeeks.peek("pbz");
  await view.render(
    <BlockFrameHost game="pbz" legacyMods={legacyMods}>
      <p>built-in page</p>
    </BlockFrameHost>,
  );
  await vi.waitFor(() => expect(container().querySelector("iframe")).not.toBeNull());
  const page = await connectPage(container().querySelector("iframe")!);
  expect(await page.call("game.openlegacymods", {})).toMatchObject({ error: { code: "unavailable", message: "正在加载游戏页面…" } });
  await act(async () => {
    page.send({ type: "theme-applied", revision: 1 });
    await settle();
  });
  await vi.waitFor(() => expect(container().dataset.blockState).toBe("attached"));
  return { container, page };
}

describe("the legacy mods view over a VevidovORO page", () => {
  it("opens over the bound page, dismisses its drawer, and goes back to the page", async () => {
    const { container, page } = await bindPbzPage(<p data-testid="mods-area">mods area</p>);

    const drawerId = 99;
    page.send({ type: "call", id: drawerId, name: "ui.drawer", args: { title: "详情", content: [{ type: "text", text: "说明" }] } });
    await vi.waitFor(() => expect(document.querySelector("[data-block-surface]")).not.toBeNull());

    let opened: Record<string, unknown> | null = null;
    await act(async () => {
      opened = await page.call("game.openlegacymods", {});
    });
    expect(opened).toMatchObject({ value: { opened: true } });
    expect(view.container.querySelector("[data-testid=mods-area]")).not.toBeNull();
    // Drawn as a page: with the page's margins and its own scrolling.
    expect(view.container.querySelector("[data-legacy-mods]")?.classList.contains("page")).toBe(true);
    expect(view.container.textContent).not.toContain("built-in page");
    expect(container().hidden).toBe(true);
    // Hiding the page dismissed its drawer.
    await vi.waitFor(() => expect(document.querySelector("[data-block-surface]")).toBeNull());

    await view.click("返回新版页面");
    expect(view.container.querySelector("[data-testid=mods-area]")).toBeNull();
    expect(container().hidden).toBe(false);
    expect(container().dataset.blockState).toBe("attached");
    expect(container().querySelector("iframe")!.classList.contains("invisible")).toBe(false);
  });

  it("is drawn as the built-in page draws it: inside the page's padding, its featured slide across the row", async () => {
    const featured = ["a", "b"].map((id, i) =>
      catalogMod(`feat-${id}`, {
        name: `推荐${id}`,
        featured: i + 1,
        images: [catalogImage(`${i}`.repeat(64), { width: 1, height: 1 })],
        distribution: { mode: "mirror" },
      }),
    );
    pbzModsCatalog.store.setState({ mods: null, stale: false, notice: null, loading: false });
    let nextEvent = 1;
    ipc.handlers.set("shell:event_listen", () => nextEvent++);
    ipc.handlers.set("mods_catalog_load", () => catalogView(featured, { stale: false }));
    const { page } = await bindPbzPage(<ModsArea folder={null} gameRunning={false} runtime={null} />);
    await act(async () => {
      await page.call("game.openlegacymods", {});
      for (let i = 0; i < 4; i += 1) await settle();
    });
    const mods = view.container.querySelector<HTMLElement>("[data-legacy-mods]")!;
    const heading = [...mods.querySelectorAll("h2")].find((h) => h.textContent?.startsWith("社区目录"));
    expect(heading).toBeDefined();
    // The headings sit inside padding of the view, as on the built-in game page.
    const builtIn = document.createElement("section");
    builtIn.className = "page game-page";
    document.body.appendChild(builtIn);
    const padding = (e: Element) => ["Top", "Right", "Bottom", "Left"].map((side) => getComputedStyle(e).getPropertyValue(`padding-${side.toLowerCase()}`));
    expect(padding(builtIn).every((p) => p !== "" && p !== "0px")).toBe(true);
    expect(padding(mods)).toEqual(padding(builtIn));
    expect(getComputedStyle(mods).overflow).toBe("auto");
    // The featured slide takes the row's width with its picture, not the width of its text.
    const slide = mods.querySelector<HTMLElement>(".mods-carousel__slide")!;
    expect(slide.textContent).toContain("推荐a");
    expect(getComputedStyle(slide).width).toBe("100%");
    expect(getComputedStyle(slide.querySelector(".mod-image")!).width).toBe("100%");
  });
});
