import { describe, expect, it } from "vitest";
import { zhCN } from "../i18n/zh-CN";
import { TOOL_GUIDES } from "./toolGuides";
import { BUILT_IN_SCREENSHOTS, TOOL_PAGES, builtInScreenshots, toolPageOf } from "./toolPageData";
import { galleryImages, meetsMinimum, optionsColumnWidth, positionText, sectionLayout, showcase, stepImage, type Screenshot, type SectionItem, type ToolPage } from "./toolPages";
import { readTool, type Probe, type Run, type Tool } from "./tools";

const mk = (id: string, game: string, kind: "runtime" | "content", over: Record<string, unknown> = {}): Tool =>
  readTool({ id, game, name: id, kind, listed: true, install: { package: { size: 1, version: "1.0.0" } }, ...over })!;

const shot = (key: string): Screenshot => ({ key, icon: null, title: null, caption: `c.${key}`, src: `/${key}.svg` });
const GTA6 = TOOL_PAGES.gta6!;
const NO_SHOTS = (): readonly Screenshot[] => [];

const describeItems = (items: SectionItem[]) => items.map((item) => (item.kind === "tool" ? `${item.tool.id}${item.expanded ? "+" : ""}` : `[${item.kind}]`));

describe("tools section layout", () => {
  const map = mk("trellan-map", "gta6", "content");
  const doctor = mk("trellan-doctor", "gta6", "runtime");
  const saves = mk("trellan-saves", "gta6", "runtime");
  const helper = mk("helper", "gta6", "runtime");
  const extra = mk("extra", "gta6", "content");
  const overlay = mk("trellan-overlay", "pbz", "runtime");
  const pbzOther = mk("pbz-notes", "pbz", "content");
  const poeRuntime = mk("poe-trade", "poe1", "runtime");
  const poeContent = mk("poe-atlas", "poe1", "content");
  const plain: ToolPage = toolPageOf("poe1");

  it("puts launch tools in the launch area and orders the rest", () => {
    const cases: Array<{ name: string; game: string; tools: Tool[]; page: ToolPage; account?: boolean; localization?: boolean; builtIn?: (id: string) => readonly Screenshot[]; launch: string[]; items: string[]; solo: boolean }> = [
      { name: "GTA6: featured map first and large", game: "gta6", tools: [extra, saves, map, helper, doctor], page: GTA6, launch: ["trellan-doctor", "trellan-saves"], items: ["trellan-map+", "helper", "extra"], solo: false },
      { name: "featured only on a tool page", game: "gta6", tools: [extra, map, helper], page: { ...GTA6, type: "game" }, launch: [], items: ["helper", "extra", "trellan-map"], solo: false },
      { name: "featured without pictures stays small", game: "gta6", tools: [extra, map], page: { ...GTA6, screenshots: [] }, launch: [], items: ["trellan-map", "extra"], solo: false },
      { name: "featured with the tool's own pictures is large", game: "gta6", tools: [map], page: { ...GTA6, screenshots: [] }, builtIn: (id) => (id === "trellan-map" ? [shot("a")] : []), launch: [], items: ["trellan-map+"], solo: false },
      { name: "featured tool not listed", game: "gta6", tools: [helper, extra], page: GTA6, launch: [], items: ["helper", "extra"], solo: false },
      { name: "account between runtime and content, localization last", game: "poe1", tools: [poeContent, poeRuntime], page: plain, account: true, localization: true, launch: [], items: ["poe-trade", "[account]", "poe-atlas", "[localization]"], solo: false },
      { name: "localization alone", game: "lostark", tools: [], page: plain, localization: true, launch: [], items: ["[localization]"], solo: false },
      { name: "pbz with one card: solo and large", game: "pbz", tools: [overlay], page: plain, launch: [], items: ["trellan-overlay+"], solo: true },
      { name: "pbz with localization: not solo", game: "pbz", tools: [overlay], page: plain, localization: true, launch: [], items: ["trellan-overlay", "[localization]"], solo: false },
      { name: "pbz with two cards: not solo", game: "pbz", tools: [pbzOther, overlay], page: plain, launch: [], items: ["trellan-overlay", "pbz-notes"], solo: false },
      { name: "another game with one card: not solo", game: "poe1", tools: [poeRuntime], page: plain, launch: [], items: ["poe-trade"], solo: false },
      { name: "nothing", game: "poe1", tools: [], page: plain, launch: [], items: [], solo: false },
    ];
    for (const c of cases) {
      const got = sectionLayout({ game: c.game, tools: c.tools, page: c.page, account: c.account ?? false, localization: c.localization ?? false, builtIn: c.builtIn ?? NO_SHOTS });
      expect({ launch: got.launch.map((t) => t.id), items: describeItems(got.items), count: got.count, solo: got.solo }, c.name).toEqual({ launch: c.launch, items: c.items, count: c.items.length, solo: c.solo });
    }
  });

  it("chooses the pictures: the page's, else the tool's own, else its preview", () => {
    const cases: Array<[string, readonly Screenshot[], readonly Screenshot[], string | null, string[]]> = [
      ["page", [shot("p")], [shot("b")], "/preview.png", ["p"]],
      ["built in", [], [shot("b")], "/preview.png", ["b"]],
      ["preview", [], [], "/preview.png", ["preview"]],
      ["none", [], [], null, []],
    ];
    for (const [name, pageShots, builtIn, preview, want] of cases) {
      const images = galleryImages({ ...GTA6, screenshots: pageShots }, builtIn, { id: "x", preview });
      expect(images.map((s) => s.key), name).toEqual(want);
    }
    expect(galleryImages(GTA6, [], { id: "x", preview: null })[0]?.src).toBeTruthy();
  });
});

describe("large card offers", () => {
  const map = mk("trellan-map", "gta6", "content");
  const probe = (version: string | null, install: Probe["install"] = "installed", needsReinstall = false): Probe => ({ id: "trellan-map", install, version, needsReinstall });
  const run = (status: Run["status"]): Run => ({ status, error: null, token: 1, action: "open", running: false });

  it("meets a minimum version only when installed and not older", () => {
    const cases: Array<[string | null, string | null, boolean]> = [
      ["1.6.2", "1.6.2", true],
      ["1.6.1", "1.6.2", false],
      ["1.10.0", "1.6.2", true],
      ["v1.6.2", "1.6.2", true],
      ["1.6.2-beta", "1.6.2", false],
      ["odd", "1.6.2", false],
      [null, "1.6.2", false],
      ["0.0.1", null, true],
      [null, null, false],
    ];
    for (const [installed, min, want] of cases) expect(meetsMinimum(installed, min), `${installed} ≥ ${min}`).toBe(want);
  });

  it("shows GTA6's feature rows from tool version 1.6.2, each pointing at its picture", () => {
    const cases: Array<[string, Probe | undefined, boolean]> = [
      ["1.6.2", probe("1.6.2"), true],
      ["newer", probe("2.0.0"), true],
      ["older", probe("1.6.1"), false],
      ["not installed", probe(null, "notInstalled"), false],
      ["needs reinstall", probe("1.6.2", "installed", true), false],
      ["no probe", undefined, false],
    ];
    for (const [name, p, shown] of cases) {
      const got = showcase({ game: "gta6", tool: map, probe: p, run: undefined, page: GTA6, builtIn: [], gameRunning: false });
      expect(got.rows !== null, name).toBe(shown);
      expect(got.images.map((s) => s.key), name).toEqual(["overview", "detail", "search", "database", "checklist", "heatmap", "overlay", "stream-assistant", "pc-status"]);
    }
    const rows = showcase({ game: "gta6", tool: map, probe: probe("1.6.2"), run: undefined, page: GTA6, builtIn: [], gameRunning: false }).rows!;
    expect(rows.title).toBe("game.gta6.entries.title");
    expect(rows.rows.map((r) => r.view)).toEqual(["database", "checklist", "heatmap", "overlay", "stream-assistant"]);
    for (const row of rows.rows) {
      const image = GTA6.screenshots[row.image]!;
      expect([image.key, row.icon, row.title, row.caption], row.view).toEqual([row.view, image.icon, image.title, image.caption]);
    }
  });

  it("gates entries by their minimum and disables them while opening or while the game must run", () => {
    const page: ToolPage = { ...GTA6, entries: { title: "entries", minToolVersion: "2.0.0", views: [{ view: "heatmap", label: "game.gta6.entry.heatmap" }] } };
    const overlay = mk("trellan-overlay", "pbz", "runtime");
    const cases: Array<[string, string, Tool, Probe, Run | undefined, boolean, { entries: boolean; disabled: boolean }]> = [
      ["entries from 2.0.0", "gta6", map, probe("2.0.0"), undefined, false, { entries: true, disabled: false }],
      ["too old for entries", "gta6", map, probe("1.9.9"), undefined, false, { entries: false, disabled: false }],
      ["opening", "gta6", map, probe("2.0.0"), run("launching"), false, { entries: true, disabled: true }],
      ["failed run is usable", "gta6", map, probe("2.0.0"), run("failed"), false, { entries: true, disabled: false }],
      ["pbz without the game", "pbz", overlay, { ...probe("2.0.0"), id: "trellan-overlay" }, undefined, false, { entries: true, disabled: true }],
      ["pbz with the game", "pbz", overlay, { ...probe("2.0.0"), id: "trellan-overlay" }, undefined, true, { entries: true, disabled: false }],
    ];
    for (const [name, game, tool, p, r, running, want] of cases) {
      const got = showcase({ game, tool, probe: p, run: r, page, builtIn: [], gameRunning: running });
      expect({ entries: got.entries !== null, disabled: got.disabled }, name).toEqual(want);
    }
  });
});

describe("lightbox and options column rules", () => {
  it("steps through the pictures, wrapping at both ends", () => {
    const cases: Array<[number, number, number, number, string]> = [
      [0, 4, 1, 1, "2 / 4"],
      [3, 4, 1, 0, "1 / 4"],
      [0, 4, -1, 3, "4 / 4"],
      [2, 4, -1, 1, "2 / 4"],
      [0, 1, 1, 0, "1 / 1"],
    ];
    for (const [from, count, delta, to, text] of cases) {
      const next = stepImage(from, count, delta);
      expect([next, positionText(next, count)], `${from}${delta > 0 ? "+" : "-"} of ${count}`).toEqual([to, text]);
    }
  });

  it("opens the options column from 1200 pixels, wider from 1600", () => {
    const cases: Array<[number, string]> = [
      [1024, "none"],
      [1199, "none"],
      [1200, "narrow"],
      [1599, "narrow"],
      [1600, "wide"],
      [2560, "wide"],
    ];
    for (const [width, want] of cases) expect(optionsColumnWidth(width), String(width)).toBe(want);
  });
});

describe("built-in page data", () => {
  it("gives GTA6 its nine pictures with their icons and titles", () => {
    const want: Array<[string, string, string]> = [
      ["overview", "map", "全岛地图"],
      ["detail", "pin", "地点详情"],
      ["search", "search", "搜索"],
      ["database", "library", "资料库"],
      ["checklist", "checklist", "100% 完成度"],
      ["heatmap", "heatmap", "热力图"],
      ["overlay", "overlay", "悬浮小窗"],
      ["stream-assistant", "stream", "串流助手"],
      ["pc-status", "news", "电脑版动态"],
    ];
    expect(GTA6.screenshots.map((s) => [s.key, s.icon, zhCN[s.title!]])).toEqual(want);
    expect(new Set(GTA6.screenshots.map((s) => s.src)).size).toBe(9);
    expect(GTA6.screenshots.every((s) => /\.svg$/.test(s.src))).toBe(true);
    expect([GTA6.type, GTA6.featured, zhCN[GTA6.featureRows!.title], GTA6.featureRows!.minToolVersion]).toEqual(["tool", "trellan-map", "地图里的功能", "1.6.2"]);
  });

  it("gives the overlay tool a tutorial whose pictures and texts exist", () => {
    const guide = TOOL_GUIDES["trellan-overlay"]!;
    const own = builtInScreenshots("trellan-overlay").map((s) => s.key);
    expect(own).toEqual(["entry", "map", "track", "nearby"]);
    expect(guide.steps).toHaveLength(7);
    expect(guide.steps.filter((s) => s.screenshot !== null).map((s) => s.screenshot)).toEqual(own);
    expect([zhCN[guide.title], zhCN[guide.usageTitle], zhCN[guide.hotkeysTitle], zhCN[guide.questionsTitle], zhCN[guide.hotkeysNote]]).toEqual(["收集助手使用教程", "怎么用", "热键", "常见问题", "这一版还不能改键位。"]);
    expect(guide.hotkeys.map((h) => [h.keys.join(" + "), zhCN[h.action]])).toEqual([
      ["Alt + J", "打开或关闭收集面板"],
      ["Esc", "关闭收集面板"],
      ["Alt + Q", "显示或隐藏收集助手"],
      ["Alt + X", "切换小地图范围"],
    ]);
    expect(guide.questions).toHaveLength(4);
  });

  it("names only texts the dictionary holds", () => {
    const keys = [
      ...Object.values(TOOL_PAGES).flatMap((page) => [...page.screenshots.flatMap((s) => [s.title, s.caption]), page.featureRows?.title ?? null, page.entries?.title ?? null, ...(page.entries?.views.map((v) => v.label) ?? [])]),
      ...Object.values(BUILT_IN_SCREENSHOTS).flatMap((list) => list.flatMap((s) => [s.title, s.caption])),
      ...Object.values(TOOL_GUIDES).flatMap((g) => [g.title, g.usageTitle, g.hotkeysTitle, g.hotkeysNote, g.questionsTitle, ...g.steps.map((s) => s.text), ...g.hotkeys.map((h) => h.action), ...g.questions.flatMap((q) => [q.question, q.answer])]),
    ].filter((k): k is string => k !== null);
    expect(keys.filter((k) => !Object.prototype.hasOwnProperty.call(zhCN, k))).toEqual([]);
  });
});
