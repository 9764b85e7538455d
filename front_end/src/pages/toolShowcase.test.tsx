// A large tool card in the window: the gallery and its lightbox driven by
// clicks and arrow keys, the feature rows that point at their picture and
// open the tool in a view, the tutorial drawer, the options column, and the
// tools section over the real tool store with the back end answering
// through the fake bridge.
import { act, useState } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { toolPrefs, toolStore } from "../game/services";
import { TOOL_GUIDES } from "../game/toolGuides";
import { TOOL_PAGES, builtInScreenshots } from "../game/toolPageData";
import { PLAIN_PAGE, showcase, type Screenshot, type Showcase } from "../game/toolPages";
import { readTool } from "../game/tools";
import { installFakeBridge, removeFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { recordedManifest, resetToolStore } from "../test/toolStoreKit";
import { windowRootPerTest } from "../test/windowRoot";
import { InOptionsColumn, OptionsColumnFrame } from "./OptionsColumn";
import { ToolGallery } from "./ToolGallery";
import { ToolShowcase } from "./ToolShowcase";
import { installHint, ToolsSection } from "./ToolsSection";
import { signIn } from "../auth";
import { answerRecorded, recordedAnswer } from "../test/wire";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  resetToolStore(toolStore);
});
afterEach(() => {
  removeFakeBridge();
});

const win = windowRootPerTest();
const show = (node: React.ReactNode) => win.render(node, 8);
const byLabel = (label: string) => document.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`);
async function press(el: Element | null, what = "element") {
  expect(el, what).not.toBeNull();
  await act(async () => {
    (el as HTMLElement).click();
    await settle();
  });
}
async function key(name: string) {
  await act(async () => {
    window.dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true }));
    await settle();
  });
}
const mainKey = () => win.container.querySelector<HTMLImageElement>(".tool-gallery__main img")?.dataset.key;
const lightbox = () => document.querySelector<HTMLElement>(".lightbox");
const position = () => lightbox()?.querySelector(".lightbox__position")?.textContent;

const GTA6_SHOTS = TOOL_PAGES.gta6!.screenshots;

function Gallery({ images }: { images: readonly Screenshot[] }) {
  const [selected, setSelected] = useState(0);
  return <ToolGallery images={images} toolName="全岛地图工具" selected={selected} onSelect={setSelected} />;
}

describe("tool gallery", () => {
  it("selects by thumbnail and steps through the lightbox with wrapping arrows", async () => {
    await show(<Gallery images={GTA6_SHOTS} />);
    expect(mainKey()).toBe("overview");
    expect(win.container.querySelector(".tool-gallery__main figcaption")?.textContent).toBe("全岛地图 · 整座岛一张图，拖动缩放随意看");
    expect(win.container.querySelectorAll(".tool-gallery__thumbs button")).toHaveLength(9);
    expect(win.container.querySelector('.tool-gallery__thumbs button[data-key="heatmap"]')?.textContent).toBe("热力图");

    await press(win.container.querySelector('.tool-gallery__thumbs button[data-key="pc-status"]'), "last thumbnail");
    expect(mainKey()).toBe("pc-status");
    expect(win.container.querySelector('.tool-gallery__thumbs button[aria-pressed="true"]')?.getAttribute("data-key")).toBe("pc-status");

    await press(byLabel("放大查看：电脑版动态 · 电脑版的最新消息集中看"), "enlarge");
    expect(position()).toBe("9 / 9");
    const steps: Array<[() => Promise<void>, string, string]> = [
      [() => key("ArrowRight"), "1 / 9", "overview"],
      [() => key("ArrowLeft"), "9 / 9", "pc-status"],
      [() => key("ArrowLeft"), "8 / 9", "stream-assistant"],
      [() => press(byLabel("下一张"), "next"), "9 / 9", "pc-status"],
      [() => press(byLabel("下一张"), "next"), "1 / 9", "overview"],
      [() => press(byLabel("上一张"), "previous"), "9 / 9", "pc-status"],
    ];
    for (const [step, text, shown] of steps) {
      await step();
      expect([position(), lightbox()?.querySelector("img")?.dataset.key], text).toEqual([text, shown]);
    }
    // The gallery follows the lightbox.
    expect(mainKey()).toBe("pc-status");

    // A click on the picture keeps the lightbox; a click beside it closes it.
    await press(lightbox()!.querySelector("img"), "picture");
    expect(lightbox()).not.toBeNull();
    await press(lightbox(), "beside the picture");
    expect(lightbox()).toBeNull();
    await key("ArrowRight");
    expect(mainKey()).toBe("pc-status");
  });

  it("captions untitled pictures by their text or the tool's name, and has no arrows for one picture", async () => {
    const untitled: Screenshot = { key: "entry", icon: null, title: null, caption: "tool.screenshot.pbz.entry", src: "/entry.svg" };
    const bare: Screenshot = { key: "preview", icon: null, title: null, caption: null, src: "/preview.png" };
    const cases: Array<[Screenshot, string]> = [
      [untitled, "从这里启动游戏，收集助手会跟着打开"],
      [bare, "全岛地图工具 截图"],
    ];
    for (const [image, caption] of cases) {
      win.unmount();
      await show(<Gallery images={[image]} />);
      expect(win.container.querySelector(".tool-gallery__main figcaption")?.textContent, image.key).toBe(caption);
      expect(win.container.querySelector(".tool-gallery__thumbs"), image.key).toBeNull();
      await press(byLabel(`放大查看：${caption}`), "enlarge");
      expect([position(), byLabel("下一张"), byLabel("上一张")], image.key).toEqual(["1 / 1", null, null]);
      await key("Escape");
      expect(lightbox(), image.key).toBeNull();
    }
  });
});

describe("feature rows and tutorial of a large card", () => {
  const map = readTool({ id: "trellan-map", game: "gta6", name: "全岛地图工具", kind: "content", listed: true, description: ["全岛收集点", "离线也能看"] })!;
  const model = (disabled: boolean): Showcase => ({
    ...showcase({ game: "gta6", tool: map, probe: { id: map.id, install: "installed", version: "1.6.2", needsReinstall: false }, run: undefined, page: TOOL_PAGES.gta6!, builtIn: [], gameRunning: false }),
    disabled,
  });

  it("selects the row's picture on hover or focus and opens the tool in the row's view", async () => {
    const opened: string[] = [];
    await show(<ToolShowcase name={map.name} description={map.description} model={model(false)} guide={null} guideShots={[]} onOpenView={(view) => opened.push(view)} />);
    const row = (view: string) => win.container.querySelector<HTMLButtonElement>(`.tool-showcase__row[data-view="${view}"]`)!;
    expect([...win.container.querySelectorAll<HTMLElement>(".tool-showcase__row")].map((r) => r.dataset.view)).toEqual(["database", "checklist", "heatmap", "overlay", "stream-assistant"]);
    expect(row("heatmap").textContent).toBe("热力图哪里最热闹，颜色一看就知道");
    expect(win.container.querySelector(".tool-showcase__features")?.textContent).toBe("全岛收集点离线也能看");

    await act(async () => {
      row("heatmap").dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
      await settle();
    });
    expect(mainKey()).toBe("heatmap");
    expect(row("heatmap").getAttribute("aria-current")).toBe("true");
    await act(async () => {
      row("stream-assistant").focus();
      await settle();
    });
    expect(mainKey()).toBe("stream-assistant");

    await press(row("checklist"), "checklist row");
    await press(row("overlay"), "overlay row");
    expect(opened).toEqual(["checklist", "overlay"]);
    expect(win.container.textContent).not.toContain("使用教程");
  });

  it("keeps the rows from opening while the tool cannot be opened", async () => {
    const opened: string[] = [];
    await show(<ToolShowcase name={map.name} description={[]} model={model(true)} guide={null} guideShots={[]} onOpenView={(view) => opened.push(view)} />);
    const rows = [...win.container.querySelectorAll<HTMLButtonElement>(".tool-showcase__row")];
    expect(rows.map((r) => r.disabled)).toEqual([true, true, true, true, true]);
    await press(rows[0]!, "disabled row");
    expect(opened).toEqual([]);
  });

  it("opens the overlay tool's tutorial with its steps, hotkeys and questions", async () => {
    const shots = builtInScreenshots("trellan-overlay");
    const overlay = readTool({ id: "trellan-overlay", game: "pbz", name: "收集助手", listed: true })!;
    const own = showcase({ game: "pbz", tool: overlay, probe: undefined, run: undefined, page: PLAIN_PAGE, builtIn: shots, gameRunning: false });
    await show(<ToolShowcase name={overlay.name} description={[]} model={own} guide={TOOL_GUIDES["trellan-overlay"]!} guideShots={shots} onOpenView={() => {}} />);
    expect(own.images.map((s) => s.key)).toEqual(["entry", "map", "track", "nearby"]);
    expect(win.container.querySelector(".tool-showcase__rows")).toBeNull();
    await press([...win.container.querySelectorAll("button")].find((b) => b.textContent === "使用教程") ?? null, "tutorial");
    const drawer = document.querySelector<HTMLElement>(".guide-drawer")!;
    expect(drawer.querySelector("h2")?.textContent).toBe("收集助手使用教程");
    const usage = drawer.querySelector('[data-section="usage"]')!;
    expect(usage.querySelector("h3")?.textContent).toBe("怎么用");
    expect(usage.querySelectorAll("li")).toHaveLength(7);
    expect([...usage.querySelectorAll<HTMLImageElement>("img")].map((i) => i.dataset.key)).toEqual(["entry", "map", "track", "nearby"]);
    const hotkeys = drawer.querySelector('[data-section="hotkeys"]')!;
    expect([...hotkeys.querySelectorAll("dt")].map((d) => d.textContent)).toEqual(["Alt + J", "Esc", "Alt + Q", "Alt + X"]);
    expect([...hotkeys.querySelectorAll("dd")].map((d) => d.textContent)).toEqual(["打开或关闭收集面板", "关闭收集面板", "显示或隐藏收集助手", "切换小地图范围"]);
    expect(hotkeys.textContent).toContain("这一版还不能改键位。");
    const questions = drawer.querySelector('[data-section="questions"]')!;
    expect(questions.querySelector("h3")?.textContent).toBe("常见问题");
    expect(questions.querySelectorAll("dt")).toHaveLength(4);
    await key("Escape");
    expect(document.querySelector(".guide-drawer")).toBeNull();
  });
});

describe("options column", () => {
  const Chooser = () => (
    <InOptionsColumn>
      <div className="chooser">方案选择</div>
    </InOptionsColumn>
  );
  it("takes a panel's choices on a wide window and is hidden while nothing is placed", async () => {
    const cases: Array<[string, number, boolean, string | null, boolean]> = [
      ["narrow window", 1100, true, null, false],
      ["wide window", 1300, true, "narrow", true],
      ["wider window", 1700, true, "wide", true],
      ["nothing placed", 1700, false, null, false],
    ];
    for (const [name, width, placed, column, inColumn] of cases) {
      win.unmount();
      await show(<OptionsColumnFrame windowWidth={width}>{placed ? <Chooser /> : <p>卡片</p>}</OptionsColumnFrame>);
      const aside = win.container.querySelector<HTMLElement>(".options-column");
      expect(aside ? (aside.className.match(/options-column--(\w+)/)?.[1] ?? "") : null, name).toBe(column);
      if (aside) expect([aside.querySelector("h3")?.textContent, aside.querySelector(".options-column__note")?.textContent], name).toEqual(["汉化选项", "方案和字体只对这个区服生效。"]);
      expect(Boolean(aside?.querySelector(".chooser")), name).toBe(inColumn);
      if (placed) expect(win.container.querySelectorAll(".chooser"), name).toHaveLength(1);
    }
  });
});

describe("tools section over the tool store", () => {
  const GTA_TOOLS = recordedManifest([
    { id: "trellan-doctor", game: "gta6", name: "电脑体检", kind: "runtime", listed: true, install: { package: { size: 1048576, version: "0.3.0" } } },
    { id: "trellan-map", game: "gta6", name: "全岛地图工具", kind: "content", listed: true, install: { package: { size: 2097152, version: "1.6.2" } } },
    { id: "trellan-tips", game: "gta6", name: "小贴士", kind: "content", listed: true, install: { package: { size: 1048576, version: "1.0.0" } } },
  ]) as { tools: Array<Record<string, unknown> & { install: Record<string, unknown> }> };
  const context = { facts: null, gameDir: null, region: null };

  it("shows GTA6's map large and opens it in the view of a clicked row, once the installed version has the rows", async () => {
    const cases: Array<[string, string, boolean]> = [
      ["rows from 1.6.2", "1.6.2", true],
      ["older map", "1.6.1", false],
    ];
    for (const [name, version, rows] of cases) {
      win.unmount();
      bridge.calls = [];
      resetToolStore(toolStore);
      bridge.handlers.set("ext_tools_manifest", () => GTA_TOOLS);
      bridge.handlers.set("ext_tools_probe", (args) => (args.ids as string[]).map((id) => ({ id, install: "installed", version, needsReinstall: false })));
      bridge.handlers.set("ext_tools_running", answerRecorded("ext_tools_running", "none"));
      bridge.handlers.set("ext_tool_launch", answerRecorded("ext_tool_launch", "handedOff"));
      await show(<ToolsSection game="gta6" context={context} gameRunning={false} platform={null} runtime={null} accountCard={null} localization={null} />);
      const section = win.container.querySelector<HTMLElement>(".tools-section")!;
      const cards = [...section.querySelectorAll<HTMLElement>(".tool-card")];
      expect(cards.map((c) => [c.dataset.tool, c.dataset.expanded]), name).toEqual([
        ["trellan-map", "true"],
        ["trellan-tips", "false"],
      ]);
      expect(section.querySelector("h2")?.textContent, name).toBe("游戏工具 2");
      expect(section.querySelectorAll(".tool-gallery__thumbs button"), name).toHaveLength(9);
      const row = section.querySelector<HTMLButtonElement>('.tool-showcase__row[data-view="database"]');
      expect(row !== null, name).toBe(rows);
      if (!row) continue;
      await act(async () => {
        row.click();
        for (let i = 0; i < 8; i += 1) await settle();
      });
      expect(bridge.callsOf("ext_tool_launch"), name).toEqual([{ id: "trellan-map", action: "open", gameDir: null, region: null, view: "database" }]);
    }
  });

  it("switches an installed runtime tool's opening with its game off and on, and says so on the card", async () => {
    window.localStorage.removeItem("ridod.tool-lifecycle");
    // GTA6's page launches with its checker: a runtime tool of the section itself.
    const tools = recordedManifest([...GTA_TOOLS.tools, { id: "trellan-overlay", game: "gta6", name: "悬浮窗", kind: "runtime", listed: true, install: { package: { size: 1048576, version: "0.3.0" } } }]) as { tools: Array<Record<string, unknown>> };
    bridge.handlers.set("ext_tools_manifest", () => tools);
    bridge.handlers.set("ext_tools_probe", (args) => (args.ids as string[]).map((id) => ({ id, install: "installed", needsReinstall: false, version: "0.3.0" })));
    bridge.handlers.set("ext_tools_running", answerRecorded("ext_tools_running", "none"));
    await show(<ToolsSection game="gta6" context={context} gameRunning={false} platform={null} runtime={null} accountCard={null} localization={null} />);
    const card = () => win.container.querySelector<HTMLElement>('.tool-card[data-tool="trellan-overlay"]')!;
    const toggle = () => card().querySelector<HTMLButtonElement>('[role="switch"]');
    const status = () => card().querySelector(".tool-card__name .muted")?.textContent;
    expect(toggle()?.getAttribute("aria-checked")).toBe("true");
    expect(document.getElementById(toggle()!.getAttribute("aria-labelledby")!)?.textContent).toBe("随游戏自动打开");
    expect(status()).not.toContain("不随游戏自动打开");
    // A content tool is opened by the player only: no switch.
    expect(win.container.querySelector('.tool-card[data-tool="trellan-tips"] [role="switch"]')).toBeNull();

    await press(toggle(), "switch");
    expect(toggle()?.getAttribute("aria-checked")).toBe("false");
    expect(status()).toBe("已安装 v0.3.0 · 不随游戏自动打开");
    expect(toolPrefs.autoOpen("trellan-overlay")).toBe(false);
    expect(JSON.parse(window.localStorage.getItem("ridod.tool-lifecycle")!).tools["trellan-overlay"]).toMatchObject({ autoOpen: false });

    await press(toggle(), "switch");
    expect(toggle()?.getAttribute("aria-checked")).toBe("true");
    expect(toolPrefs.autoOpen("trellan-overlay")).toBe(true);
    expect(status()).not.toContain("不随游戏自动打开");
  });

  it("says what the tool's publisher last released when its entry carries no package", async () => {
    const published = recordedAnswer<string>("ext_tool_latest", "version");
    const tool = (install: Record<string, unknown>) => recordedManifest([{ id: "harbor-notes", game: "lostark", name: "笔记", kind: "content", listed: true, install }]);
    const cases: Array<[string, Record<string, unknown>, "version" | "none", string | null, boolean]> = [
      ["a newer release published", {}, "version", `可更新到 ${published}`, true],
      ["nothing published", {}, "none", null, false],
      ["the package's own version first", { package: { size: 1048576, version: "1.0.0" } }, "version", "已是最新", false],
    ];
    for (const [label, install, answer, shown, update] of cases) {
      win.unmount();
      bridge.calls = [];
      resetToolStore(toolStore);
      bridge.handlers.set("ext_tools_manifest", () => tool(install));
      bridge.handlers.set("ext_tools_probe", (args) => (args.ids as string[]).map((id) => ({ id, install: "installed", needsReinstall: false, version: "1.0.0" })));
      bridge.handlers.set("ext_tools_running", answerRecorded("ext_tools_running", "none"));
      bridge.handlers.set("ext_tool_latest", answerRecorded("ext_tool_latest", answer));
      await show(<ToolsSection game="lostark" context={context} gameRunning={false} platform={null} runtime={null} accountCard={null} localization={null} />);
      const card = win.container.querySelector<HTMLElement>('.tool-card[data-tool="harbor-notes"]')!;
      const status = card.querySelector(".tool-card__name .muted")?.textContent ?? "";
      expect(bridge.callsOf("ext_tool_latest"), label).toEqual([{ id: "harbor-notes" }]);
      if (shown) expect(status, label).toContain(shown);
      else expect(status, label).not.toMatch(/可更新到|已是最新/);
      const updateButton = [...card.querySelectorAll("button")].find((b) => b.textContent === "更新");
      expect(updateButton !== undefined, label).toBe(update);
      // Without a package there is nothing to install the update from.
      if (updateButton) expect(updateButton.disabled, label).toBe(true);
    }
  });

  it("tells on an installed tool that brings the capture driver when the machine lacks it, and reads again on focus", async () => {
    const driverTool = { id: "harbor-helper", game: "lostark", name: "电脑体检", kind: "runtime", listed: true, permissions: ["driver:in-tool"], preview: "https://cdn.example/doctor.png", install: { package: { size: 1048576, version: "0.3.0" } } };
    const plainTool = { id: "harbor-tips", game: "lostark", name: "小贴士", kind: "content", listed: true, install: { package: { size: 1048576, version: "1.0.0" } } };
    const hintOf = (id: string) => [...win.container.querySelectorAll(`.tool-card[data-tool="${id}"] .notice`)].map((n) => n.textContent).join(" ");
    const cases: Array<[string, "installed" | "notInstalled", "missing" | "present", boolean]> = [
      ["installed, driver missing", "installed", "missing", true],
      ["installed, driver present", "installed", "present", false],
      ["not installed, driver missing", "notInstalled", "missing", false],
    ];
    for (const [label, install, driver, shown] of cases) {
      win.unmount();
      bridge.calls = [];
      resetToolStore(toolStore);
      bridge.handlers.set("ext_tools_manifest", () => recordedManifest([driverTool, plainTool]));
      bridge.handlers.set("ext_tools_probe", (args) => (args.ids as string[]).map((id) => ({ id, install, needsReinstall: false, version: install === "installed" ? "0.3.0" : null })));
      bridge.handlers.set("ext_tools_running", answerRecorded("ext_tools_running", "none"));
      bridge.handlers.set("driver_status", answerRecorded("driver_status", driver));
      await show(<ToolsSection game="lostark" context={context} gameRunning={false} platform={null} runtime={null} accountCard={null} localization={null} />);
      expect(hintOf("harbor-helper").includes("抓包驱动"), label).toBe(shown);
      expect(hintOf("harbor-tips"), label).toBe("");
      // Asked only for an installed tool that needs the driver.
      expect(bridge.callsOf("driver_status").length > 0, label).toBe(install === "installed");
    }
    // The player installs the driver and comes back to the window: the hint goes.
    win.unmount();
    resetToolStore(toolStore);
    bridge.handlers.set("ext_tools_probe", (args) => (args.ids as string[]).map((id) => ({ id, install: "installed", needsReinstall: false, version: "0.3.0" })));
    bridge.handlers.set("driver_status", answerRecorded("driver_status", "missing"));
    await show(<ToolsSection game="lostark" context={context} gameRunning={false} platform={null} runtime={null} accountCard={null} localization={null} />);
    expect(hintOf("harbor-helper")).toContain("抓包驱动");
    bridge.handlers.set("driver_status", answerRecorded("driver_status", "present"));
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
      for (let i = 0; i < 4; i += 1) await settle();
    });
    expect(hintOf("harbor-helper")).toBe("");
  });

  it("says under a running install whether the tool opens once installed or an automatic update runs", async () => {
    const tools = recordedManifest([{ id: "harbor-helper", game: "lostark", name: "电脑体检", kind: "runtime", listed: true, install: { package: { size: 1048576, version: "0.4.0" } } }]) as { tools: Array<Record<string, unknown>> };
    const cases: Array<[string, Record<string, unknown>, string]> = [
      ["the player's install", { automatic: false, updatingTo: null }, "装好后会自动打开。"],
      ["an automatic update", { automatic: true, updatingTo: "0.4.0" }, "正在自动更新，更新好就能用。"],
    ];
    for (const [label, task, hint] of cases) {
      win.unmount();
      resetToolStore(toolStore);
      bridge.handlers.set("ext_tools_manifest", () => tools);
      bridge.handlers.set("ext_tools_probe", (args) => (args.ids as string[]).map((id) => ({ id, install: "installed", needsReinstall: false, version: "0.3.0" })));
      bridge.handlers.set("ext_tools_running", answerRecorded("ext_tools_running", "none"));
      await show(<ToolsSection game="lostark" context={context} gameRunning={false} platform={null} runtime={null} accountCard={null} localization={null} />);
      await act(async () => {
        toolStore.store.setState((s) => ({ tasks: { ...s.tasks, "harbor-helper": { stage: "download", done: 1, total: 4, error: null, launchPreparation: false, pauseRequested: false, ...task } as never } }));
        await settle();
      });
      const card = win.container.querySelector<HTMLElement>('.tool-card[data-tool="harbor-helper"]')!;
      expect(card.querySelector("[role=progressbar], progress, .progress") !== null || card.dataset.task === "download", label).toBe(true);
      expect(card.querySelector("p.tool-card__hint")?.textContent, label).toBe(hint);
    }
  });

  it("says beside the install button what happens next, or what the tool waits for", async () => {
    const overlay = { id: "trellan-overlay", game: "pbz", name: "收集助手", kind: "runtime", listed: true, install: { package: { size: 1048576, version: "1.0.0" } } };
    const cases: Array<[string, string, Record<string, unknown>, boolean, string | null]> = [
      ["a GTA6 tool", "gta6", { ...overlay, id: "trellan-tips", game: "gta6", kind: "content" }, false, "装好后会自动打开。"],
      ["VevidovORO found, nobody signed in", "pbz", overlay, false, "登录后自动准备。"],
      ["VevidovORO found and signed in", "pbz", overlay, true, null],
    ];
    for (const [label, game, tool, signedIn, hint] of cases) {
      win.unmount();
      resetToolStore(toolStore);
      signIn.setState({ isAuthenticated: signedIn });
      bridge.handlers.set("ext_tools_manifest", () => recordedManifest([tool]));
      bridge.handlers.set("ext_tools_probe", (args) => (args.ids as string[]).map((id) => ({ id, install: "notInstalled", needsReinstall: false, version: null })));
      await show(<ToolsSection game={game} context={{ ...context, gameDir: "/games/found" }} gameRunning={false} platform={null} runtime={null} accountCard={null} localization={null} />);
      expect(win.container.querySelector(".tool-card__hint")?.textContent ?? null, label).toBe(hint);
    }
    signIn.setState({ isAuthenticated: false });
  });

  it.each([
    ["a waiting install", { task: true }, null],
    ["a note", { note: true }, null],
    ["a reinstall", { reinstall: true }, null],
    ["another game", {}, "tool.ext.progress.hint"],
    ["VevidovORO without its folder", { game: "pbz", folder: false }, "hub.tool.needsRoot"],
    ["Aion 2 without its folder and no package", { game: "aion2", folder: false, hasPackage: false }, null],
    ["Aion 2 found, signed out", { game: "aion2" }, "hub.tool.signIn"],
  ])("install hint: %s", (_label, change, hint) => {
    const card = { game: "gta6", task: false, note: false, reinstall: false, folder: true, signedIn: false, installed: false, hasPackage: true, ...change };
    expect(installHint(card)).toBe(hint);
  });

  it("shows a pbz page's only card large with the aside beside it", async () => {
    bridge.handlers.set("ext_tools_manifest", () => recordedManifest([{ id: "trellan-overlay", game: "pbz", name: "收集助手", kind: "runtime", listed: true, install: { package: { size: 1048576, version: "1.0.0" } } }]));
    bridge.handlers.set("ext_tools_probe", (args) => (args.ids as string[]).map((id) => ({ id, install: "notInstalled", version: null, needsReinstall: false })));
    await show(<ToolsSection game="pbz" context={context} gameRunning={false} platform={null} runtime={null} accountCard={null} localization={null} aside={<p className="aside-probe">旁栏</p>} />);
    const section = win.container.querySelector<HTMLElement>(".tools-section")!;
    expect(section.dataset.layout).toBe("solo");
    expect(section.querySelector<HTMLElement>(".tool-card")?.dataset.expanded).toBe("true");
    expect(section.querySelector(".tools-section__aside .aside-probe")?.textContent).toBe("旁栏");
    expect([...section.querySelectorAll<HTMLElement>(".tool-gallery__thumbs button")].map((b) => b.dataset.key)).toEqual(["entry", "map", "track", "nearby"]);
    expect([...section.querySelectorAll("button")].some((b) => b.textContent === "使用教程")).toBe(true);
  });

  it("tells an installed game-mod tool's runtime state on its card, and keeps it closed until the files are placed", async () => {
    // The catalogue as the back end writes it: its first tool installs a game mod in "pbz".
    bridge.handlers.set(
      "ext_tools_manifest",
      answerRecorded<{ tools: Array<Record<string, unknown>> }>("ext_tools_manifest", "loaded", (answer) => ({ ...answer, resumeTools: [], tools: answer.tools.slice(0, 1) })),
    );
    bridge.handlers.set("ext_tools_probe", (args) =>
      (args.ids as string[]).map((id) => ({ ...recordedAnswer<Array<Record<string, unknown>>>("ext_tools_probe", "probes")[0], id, install: "installed", version: "1.6.2", needsReinstall: false })),
    );
    const runtime = { state: "waiting", detail: { reason: "gameRunning" } } as const;
    await show(<ToolsSection game="pbz" context={context} gameRunning={true} platform={null} runtime={runtime} accountCard={null} localization={null} />);
    const card = win.container.querySelector<HTMLElement>('.tool-card[data-tool="trellan-map"]');
    expect(card).not.toBeNull();
    expect(card!.textContent).toContain("关掉游戏后自动放入");
    const openButton = [...card!.querySelectorAll("button")].find((b) => b.textContent === "打开");
    expect(openButton?.disabled).toBe(true);
  });
});
