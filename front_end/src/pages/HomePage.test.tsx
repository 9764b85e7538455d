// The home page in the window over the fake bridge and a stubbed API
// service: the scan line counts the cards it draws, a game with a card keeps
// its other regions reachable, a failed catalogue is said with a retry, the
// built-in promotions stand in for an empty list, the promotions page with
// dots and end-disabled buttons, leave at the end of their window and never
// draw a broken picture, and a cover that does not decode gives way to the
// empty cover.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readCandidates } from "../library/candidates";
import { builtInGamesList, readGamesList } from "../library/gamesList";
import { useLibrary } from "../library/libraryStore";
import { localizationOf, toolStore } from "../game/services";
import { installFakeBridge, notBuilt, removeFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { answerRecorded, rejectRecorded } from "../test/wire";
import { resetToolStore } from "../test/toolStoreKit";
import { styleSheetsPerTest } from "../test/styleSheets";
import { windowRootPerTest } from "../test/windowRoot";
import HomePage from "./HomePage";

const CATALOGUES: Record<string, unknown> = {
  "games/lostark/servers/regions": [
    { id: 1, name: "美服", key: "us" },
    { id: 2, name: "俄服", key: "ru" },
    { id: 3, name: "国服", key: "cn" },
  ],
  "games/lostark/localization/platforms": [{ id: 1, name: "Steam" }],
  "games/lostark/localization/languages": [{ id: 1, name: "简体中文" }],
  "games/lostark/localization/fonts": [{ id: 2, name: "黑体" }],
  "games/lostark/localization/languagePacks/versions/latest": { version: "3.1.0", releaseAt: 0, summary: "" },
  "games/poe1/servers/regions": [
    { id: 2, name: "国际服官服", key: "official" },
    { id: 5, name: "国际服Steam", key: "steam" },
  ],
  "games/poe1/localization/platforms": [{ id: 1, name: "Steam" }],
  "games/poe1/localization/languages": [{ id: 1, name: "简体中文" }],
  "games/poe1/localization/fonts": [{ id: 3, name: "黑体" }],
  // Path of Exile has published nothing yet: its localization is not open.
  "games/poe1/localization/languagePacks/versions/latest": null,
};

let bridge: FakeBridge;
let catalogueDown: RegExp | null = null;
let fetched: string[] = [];

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.handlers.set("ext_tools_manifest", notBuilt("ext_tools_manifest"));
  bridge.handlers.set("ext_tools_probe", notBuilt("ext_tools_probe"));
  bridge.handlers.set("find_game_installs", () => []);
  bridge.handlers.set("find_game_leads", () => []);
  // Bytes that claim to be a picture but do not decode.
  bridge.handlers.set("game_art", () => "data:image/jpeg;base64,/9j/4AAQaGVhZGVy");
  resetToolStore(toolStore);
  // The flows live for the run; each test starts them from an unread catalogue.
  for (const game of ["lostark", "throneAndLiberty", "poe1", "aion2", "poe2"]) {
    localizationOf(game)!.store.setState({ catalog: { status: "idle", data: null, error: null }, installed: null, installedFolder: null, foundRecords: {} });
  }
  fetched = [];
  vi.stubGlobal("fetch", async (input: RequestInfo | URL) => {
    const path = new URL(String(input)).pathname.replace(/^\/+/, "");
    fetched.push(path);
    if (catalogueDown?.test(path)) return new Response(JSON.stringify({}), { status: 503, headers: { "content-type": "application/json" } });
    const found = Object.keys(CATALOGUES).find((p) => path.endsWith(p));
    return found !== undefined
      ? new Response(JSON.stringify({ data: CATALOGUES[found] }), { status: 200, headers: { "content-type": "application/json" } })
      : new Response(JSON.stringify({ message: "not found" }), { status: 404, headers: { "content-type": "application/json" } });
  });
  useLibrary.setState({
    entries: null,
    finderError: null,
    covers: {},
    findings: {
      lostark: { state: "done", candidates: readCandidates([{ path: "/steam/steamapps/common/LOST ARK", source: "steam", regionHint: { key: "us" } }]) },
      poe1: {
        state: "done",
        candidates: readCandidates([
          { path: "/steam/steamapps/common/Path of Exile", source: "steam", regionHint: { key: "steam" } },
          { path: "/wine/Games/Path of Exile", source: "official", regionHint: { key: "official" } },
        ]),
      },
      throneAndLiberty: { state: "done", candidates: [] },
      aion2: { state: "done", candidates: [] },
      poe2: { state: "done", candidates: [] },
      torchlightInfinite: { state: "done", candidates: [] },
      pbz: { state: "done", candidates: [] },
    },
    leads: {},
  });
});
afterEach(() => {
  catalogueDown = null;
  vi.unstubAllGlobals();
  removeFakeBridge();
});

const view = windowRootPerTest();
styleSheetsPerTest(["pages/pages.css"]);
async function open() {
  await view.render(<HomePage />, 8);
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 20));
    for (let i = 0; i < 8; i += 1) await settle();
  });
}

const cards = () => [...view.container.querySelectorAll<HTMLElement>(".game-card")].map((c) => `${c.dataset.game}:${c.dataset.region}`);
const otherButtons = (game: string) =>
  [...view.container.querySelectorAll<HTMLElement>(`.other-game[data-game="${game}"] button`)].map((b) => b.textContent);

describe("home page", () => {
  it("counts the installs it draws and keeps the other regions of a found game", async () => {
    await open();
    // Path of Exile's two installs have only a localization that is not open: no card, not counted.
    expect(cards()).toEqual(["lostark:1"]);
    expect(view.container.querySelector(".home__scan")?.textContent).toBe("查找完成：找到 1 个安装");
    expect(otherButtons("lostark")).toEqual(["俄服", "国服"]);
    expect(otherButtons("poe1")).toEqual([]);
    expect(view.container.querySelector(".home__catalog-error")).toBeNull();
  });

  it("says at start on every found card which localization is installed there, or that it can be updated", async () => {
    const folder = "/steam/steamapps/common/LOST ARK";
    const status = () => view.container.querySelector('.game-card[data-game="lostark"] .game-card__status')?.textContent ?? null;
    const cases: Array<[string, () => unknown, string | null]> = [
      ["an older version", answerRecorded("find_localization_record_by_path", "found", (r: Record<string, unknown>) => ({ ...r, serverRegionId: 1, version: "3.0.0", installPath: folder })), "汉化可更新到 3.1.0"],
      ["the latest version", answerRecorded("find_localization_record_by_path", "found", (r: Record<string, unknown>) => ({ ...r, serverRegionId: 1, version: "3.1.0", installPath: folder })), "已装汉化 3.1.0"],
      ["another region's", answerRecorded("find_localization_record_by_path", "found", (r: Record<string, unknown>) => ({ ...r, serverRegionId: 2, installPath: folder })), "还没装汉化"],
      ["none", answerRecorded("find_localization_record_by_path", "none"), "还没装汉化"],
      // A records service that does not answer says nothing, rather than a guess.
      ["unanswered", rejectRecorded("find_localization_record_by_path", "missingPath"), null],
    ];
    for (const [label, record, shown] of cases) {
      // Each case is a fresh start: the game's page was never opened.
      localizationOf("lostark")!.store.setState({ catalog: { status: "idle", data: null, error: null }, installed: null, installedFolder: null, foundRecords: {} });
      bridge.handlers.set("find_localization_record_by_path", record);
      await open();
      expect(status(), label).toBe(shown);
      expect(bridge.callsOf("find_localization_record_by_path"), label).toContainEqual({ gameKey: "lostark", installPath: folder });
      view.unmount();
    }
  });

  it("follows the game page's own read of a found folder on its card", async () => {
    const folder = "/steam/steamapps/common/LOST ARK";
    const status = () => view.container.querySelector('.game-card[data-game="lostark"] .game-card__status')?.textContent ?? null;
    bridge.handlers.set("lostark_validate_game_path", answerRecorded("lostark_validate_game_path", "found"));
    bridge.handlers.set("has_install_backup", answerRecorded("has_install_backup", "nothingKept"));
    bridge.handlers.set("install_drift", answerRecorded("install_drift", "none"));
    bridge.handlers.set("find_localization_record_by_path", answerRecorded("find_localization_record_by_path", "none"));
    await open();
    expect(status()).toBe("还没装汉化");
    // The page installed meanwhile and read the folder again.
    bridge.handlers.set(
      "find_localization_record_by_path",
      answerRecorded("find_localization_record_by_path", "found", (r: Record<string, unknown>) => ({ ...r, serverRegionId: 1, version: "3.1.0", installPath: folder })),
    );
    await act(async () => {
      await localizationOf("lostark")!.setTarget(folder, null);
      for (let i = 0; i < 8; i += 1) await settle();
    });
    expect(status()).toBe("已装汉化 3.1.0");
  });

  it("keeps a found card silent after the game page's read of its folder went unanswered, and asks the folder again", async () => {
    const folder = "/steam/steamapps/common/LOST ARK";
    const status = () => view.container.querySelector('.game-card[data-game="lostark"] .game-card__status')?.textContent ?? null;
    const flow = localizationOf("lostark")!;
    bridge.handlers.set("lostark_validate_game_path", answerRecorded("lostark_validate_game_path", "found"));
    bridge.handlers.set("has_install_backup", answerRecorded("has_install_backup", "nothingKept"));
    bridge.handlers.set("install_drift", answerRecorded("install_drift", "none"));
    bridge.handlers.set("find_localization_record_by_path", rejectRecorded("find_localization_record_by_path", "missingPath"));
    await open();
    expect(status()).toBe(null);
    // The game page reads the folder while the records still do not answer, then moves on.
    await act(async () => {
      await flow.setTarget(folder, null);
      for (let i = 0; i < 8; i += 1) await settle();
    });
    expect([status(), flow.store.getState().installed]).toEqual([null, null]);
    await act(async () => {
      await flow.setTarget(null, null);
      for (let i = 0; i < 8; i += 1) await settle();
    });
    expect(status()).toBe(null);
    view.unmount();
    // The records answer again: the home page asks the folder again and says what it holds.
    bridge.handlers.set(
      "find_localization_record_by_path",
      answerRecorded("find_localization_record_by_path", "found", (r: Record<string, unknown>) => ({ ...r, serverRegionId: 1, version: "3.1.0", installPath: folder })),
    );
    const asked = bridge.callsOf("find_localization_record_by_path").length;
    await open();
    expect(bridge.callsOf("find_localization_record_by_path").length).toBeGreaterThan(asked);
    expect(status()).toBe("已装汉化 3.1.0");
  });

  it("says while it searches how many installs it found so far, and that they need no waiting for", async () => {
    useLibrary.setState({ findings: { ...useLibrary.getState().findings, poe2: { state: "loading" } } });
    await open();
    const scan = view.container.querySelector(".home__scan");
    expect(scan?.textContent).toBe("正在查找这台电脑上装的游戏…已找到 1 个找到的游戏会陆续出现在这里，不用等它查完。");
    expect(scan?.querySelector(".home__scan-count")?.textContent).toBe("已找到 1 个");
    expect(view.buttonNamed("重新查找")?.disabled).toBe(true);
  });

  it("leaves a cover whose bytes do not decode empty, without a broken picture", async () => {
    // Covers are asked once a run: the one cached for the run is drawn.
    useLibrary.setState({ covers: { lostark: "data:image/jpeg;base64,/9j/4AAQaGVhZGVy" } });
    await open();
    const cover = view.container.querySelector<HTMLImageElement>('.game-card[data-game="lostark"] img.game-card__cover');
    expect(cover).not.toBeNull();
    await act(async () => {
      cover!.dispatchEvent(new Event("error"));
      await settle();
    });
    const card = view.container.querySelector('.game-card[data-game="lostark"]')!;
    expect(card.querySelector("img.game-card__cover")).toBeNull();
    expect(card.querySelector(".game-card__cover--empty")).not.toBeNull();
  });

  it("offers the built-in promotions when the games list promotes nothing", async () => {
    await open();
    const slides = [...view.container.querySelectorAll<HTMLElement>(".promo")].map((p) => p.dataset.promo);
    expect(slides).toEqual(["gta6", "pbz-mods", "aion2-open", "lostark-us", "tl-intl", "poe-steam"]);
    expect(view.container.querySelector('.promo[data-promo="lostark-us"]')?.textContent).toContain("命运方舟 美服汉化");
    expect(view.container.querySelector('.promo[data-promo="lostark-us"] button')?.textContent).toBe("去安装");
  });

  it("moves its slides without a scroll bar under them", async () => {
    await open();
    const row = view.container.querySelector<HTMLElement>(".promos")!;
    expect(row.querySelectorAll(".promo").length).toBeGreaterThan(1);
    expect(getComputedStyle(row).scrollbarWidth).toBe("none");
    // WebKit draws its own bar unless told not to.
    const rules = [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules]) as CSSStyleRule[];
    expect(rules.filter((rule) => rule.selectorText === ".promos::-webkit-scrollbar").map((rule) => rule.style.display)).toEqual(["none"]);
  });

  it("pages through the promotions with dots and end-disabled buttons, and starts again at the first of a new set", async () => {
    await open();
    const button = (label: string) => view.container.querySelector<HTMLButtonElement>(`.promo-carousel button[aria-label="${label}"]`)!;
    const shown = () => view.container.querySelector<HTMLElement>('.promo-carousel__dot[aria-current="true"]')?.getAttribute("aria-label");
    expect(view.container.querySelector(".promos")?.getAttribute("aria-label")).toBe("推荐");
    expect(view.container.querySelectorAll(".promo-carousel__dot")).toHaveLength(6);
    expect([button("上一张").disabled, button("下一张").disabled, shown()]).toEqual([true, false, "第 1 张"]);
    await act(async () => button("下一张").click());
    expect([button("上一张").disabled, button("下一张").disabled, shown()]).toEqual([false, false, "第 2 张"]);
    await act(async () => button("第 6 张").click());
    expect([button("上一张").disabled, button("下一张").disabled, shown()]).toEqual([false, true, "第 6 张"]);
    // A games list that promotes two of its games replaces the built-in set: back at its first slide.
    const entries = builtInGamesList().map((e) => (e.name === "poe1" || e.name === "pbz" ? { ...e, promo: { sort: e.id, title: `${e.name} 推荐` } } : e));
    await act(async () => {
      useLibrary.setState({ entries });
      await settle();
    });
    expect([...view.container.querySelectorAll<HTMLElement>(".promo")].map((p) => p.dataset.promo)).toEqual(
      entries.filter((e) => e.promo).map((e) => `backend-promo:${e.id}`),
    );
    expect([button("上一张").disabled, button("下一张").disabled, shown()]).toEqual([true, false, "第 1 张"]);
  });

  it("has no page controls for a single promotion, and drops a promotion at the moment its window ends", async () => {
    const ends = new Date(Date.now() + 400).toISOString();
    useLibrary.setState({ entries: readGamesList([{ id: 1, name: "lostark", status: "live", promo: { sort: 1, title: "美服开服", endsAt: ends } }]) });
    await open();
    const slides = () => [...view.container.querySelectorAll<HTMLElement>(".promo")].map((p) => p.dataset.promo);
    expect(slides()).toEqual(["backend-promo:1"]);
    expect(view.container.querySelector(".promo-carousel__nav")).toBeNull();
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 600));
      await settle();
    });
    // The window is over: the list promotes nothing, so the built-in promotion of its live game stands in.
    expect(slides()).toEqual(["gta6", "lostark-us"]);
  });

  it("drops a promotion at its end even when the timer fires while the wall clock still reads a moment before", async () => {
    // The wall clock stands still: at the start while the page opens, then a
    // millisecond short of the promotion's end while the timers run.
    const start = Date.now();
    const ends = start + 300;
    const clock = vi.spyOn(Date, "now").mockReturnValue(start);
    const slides = () => [...view.container.querySelectorAll<HTMLElement>(".promo")].map((p) => p.dataset.promo);
    try {
      useLibrary.setState({
        entries: readGamesList([{ id: 1, name: "lostark", status: "live", promo: { sort: 1, title: "美服开服", endsAt: new Date(ends).toISOString() } }]),
      });
      await open();
      expect(slides()).toEqual(["backend-promo:1"]);
      clock.mockReturnValue(ends - 1);
      await act(async () => {
        await new Promise((resolve) => setTimeout(resolve, 500));
        await settle();
      });
    } finally {
      clock.mockRestore();
    }
    expect(slides()).toEqual(["gta6", "lostark-us"]);
  });

  it("draws a promotion's banner, else the game's icon blurred, else the brand's picture, never a broken one", async () => {
    useLibrary.setState({
      entries: readGamesList([
        { id: 1, name: "lostark", banner: "https://art/banner.png", icon: "https://art/icon.png", promo: { sort: 1, title: "美服开服" } },
      ]),
    });
    await open();
    const picture = () => view.container.querySelector<HTMLImageElement>('.promo[data-promo="backend-promo:1"] img')!;
    const seen: string[] = [];
    for (let i = 0; i < 3; i += 1) {
      seen.push(`${picture().getAttribute("src")} ${picture().className}`);
      await act(async () => {
        picture().dispatchEvent(new Event("error"));
        await settle();
      });
    }
    expect(seen).toEqual([
      "https://art/banner.png promo__image",
      "https://art/icon.png promo__image promo__image--blurred",
      "/brand/ridod.svg promo__image promo__image--brand",
    ]);
  });

  it("says when a catalogue failed and loads it again on retry", async () => {
    catalogueDown = /^games\/lostark\//;
    await open();
    const warning = view.container.querySelector(".home__catalog-error");
    expect(warning?.textContent).toContain("有的游戏没能读到汉化信息，下面的列表可能不全。");
    catalogueDown = null;
    fetched = [];
    await view.click("重新加载", 8);
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 20));
      for (let i = 0; i < 8; i += 1) await settle();
    });
    expect(fetched).toContain("games/lostark/servers/regions");
    expect(view.container.querySelector(".home__catalog-error")).toBeNull();
  });
});
