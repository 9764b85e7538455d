// The game page in the window with the back end answering through the fake
// bridge and the API service through a stubbed fetch: which panels the
// answers lead to, and that tools the back end cannot list leave no cards.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { myGames, rescan, useLibrary } from "../library/libraryStore";
import { builtInGamesList } from "../library/gamesList";
import { signIn } from "../auth";
import { serveApi } from "../test/serviceKit";
import { signInAs } from "../test/signedIn";
import { localizationOf, runtimeRecords, toolStore } from "../game/services";
import { consent } from "../app/services";
import { CURRENT_CONSENT } from "../flows/consent";
import { installFakeBridge, notBuilt, removeFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { catalogMod, catalogView } from "../test/modsWire";
import { recordedManifest, resetToolStore } from "../test/toolStoreKit";
import { windowRootPerTest } from "../test/windowRoot";
import { answerRecorded, recordedAnswer, recordedPayload, rejectRecorded } from "../test/wire";
import type { WireAnswer } from "../ipc/wireForms";
import GamePage from "./GamePage";
import { requestLegacyFolderPick } from "../blocks/legacyPick";

const API: Record<string, unknown> = {
  "games/lostark/servers/regions": [{ id: 1, name: "美服", key: "us" }],
  "games/lostark/localization/platforms": [{ id: 1, name: "Steam" }],
  "games/lostark/localization/languages": [{ id: 1, name: "简体中文" }],
  "games/lostark/localization/fonts": [{ id: 2, name: "黑体" }],
  "games/lostark/localization/languagePacks/versions/latest": { version: "3.1.0", releaseAt: 0, summary: "" },
  "games/lostark/localization/languagePacks/public": [{ id: 7, serverRegionId: 1, platformId: 1, languageId: 1, fontId: 2 }],
  "games/poe1/servers/regions": [{ id: 5, name: "Steam", key: "steam" }],
  "games/poe1/localization/platforms": [{ id: 1, name: "Steam" }],
  "games/poe1/localization/languages": [
    { id: 1, name: "简体中文" },
    { id: 2, name: "繁體中文" },
  ],
  "games/poe1/localization/fonts": [{ id: 3, name: "黑体" }],
  "games/poe1/localization/languagePacks/versions/latest": { version: "3.25.1", releaseAt: 0, summary: "" },
  "games/poe1/localization/languagePacks/public": [
    { id: 9, serverRegionId: 5, platformId: 1, languageId: 1, fontId: 3, downloadURL: "https://dl.example/cn.zip" },
    { id: 10, serverRegionId: 5, platformId: 1, languageId: 2, fontId: 3, downloadURL: "https://dl.example/tw.zip" },
  ],
};
// Aion 2's catalogue as the maker services' stand-in serves it: a Steam and a PURPLE region.
const AION2_CATALOGUE: Record<string, unknown> = {
  "games/aion2/servers/regions": [
    { id: 21, name: "Steam 版", key: "steam" },
    { id: 22, name: "PURPLE 版", key: "purple" },
  ],
  "games/aion2/localization/platforms": [{ id: 1, name: "Steam" }],
  "games/aion2/localization/languages": [{ id: 1, name: "简体中文" }],
  "games/aion2/localization/fonts": [{ id: 2, name: "黑体" }],
  "games/aion2/localization/languagePacks/versions/latest": { version: "1.0.0", releaseAt: 0, summary: "" },
  "games/aion2/localization/languagePacks/public": [],
};
const GTA_TOOLS = recordedManifest([
  { id: "trellan-doctor", game: "gta6", name: "电脑体检", kind: "runtime", listed: true, install: { package: { size: 1048576, version: "0.3.0" } } },
  { id: "trellan-map", game: "gta6", name: "全岛地图", kind: "content", listed: true, install: { package: { size: 2097152, version: "1.6.2" } } },
]) as { tools: Array<Record<string, unknown> & { install: Record<string, unknown> }> };

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.handlers.set("find_game_installs", answerRecorded("find_game_installs", "none"));
  bridge.handlers.set("find_game_leads", answerRecorded("find_game_leads", "none"));
  resetToolStore(toolStore);
  serveApi(API);
});
afterEach(() => {
  signIn.setState({ user: null, isAuthenticated: false, sessionStatus: "anonymous" });
  vi.unstubAllGlobals();
  removeFakeBridge();
});

const view = windowRootPerTest();
async function open(game: string, regionId: number, only: "page" | "mods" = "page") {
  await view.render(<GamePage game={game} regionId={regionId} view={only} />, 8);
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 20));
    for (let i = 0; i < 8; i += 1) await settle();
  });
}

const toolIds = (scope: ParentNode) => [...scope.querySelectorAll<HTMLElement>(".tool-card")].map((c) => c.dataset.tool);

/** A fresh page and tool store for a player who signed in and gave the agreement a manual install asks for first. */
function freshPageForAgreedPlayer(): void {
  view.unmount();
  resetToolStore(toolStore);
  signInAs({ id: 42, nickname: "灯守", avatar: "" });
  consent.store.setState({ acceptedVersion: CURRENT_CONSENT });
}

describe("game page panels", () => {
  it("puts the localization panel of the catalogue in the tools section, without tool cards the back end cannot list", async () => {
    bridge.handlers.set("ext_tools_manifest", notBuilt("ext_tools_manifest"));
    bridge.handlers.set("ext_tools_probe", notBuilt("ext_tools_probe"));
    useLibrary.setState({ findings: { lostark: { state: "done", candidates: [] } } });
    await open("lostark", 1);
    const section = view.container.querySelector(".tools-section") as HTMLElement;
    expect(section).not.toBeNull();
    expect(toolIds(view.container)).toEqual([]);
    const panel = section.querySelector(".loc-panel") as HTMLElement;
    expect(panel.dataset.entry).toBe("available");
    expect(panel.textContent).toContain("简体中文 · 黑体字体");
    expect(view.container.querySelector(".tool-launch")).toBeNull();
    expect(toolStore.store.getState().manifest).toBe("unavailable");
  });

  it("gives GTA6 its launch card with the launch tools under it and the other tools in the section", async () => {
    bridge.handlers.set("ext_tools_manifest", () => GTA_TOOLS);
    bridge.handlers.set("ext_tools_probe", (args) => (args.ids as string[]).map((id) => ({ id, install: "notInstalled", version: null, needsReinstall: false })));
    await open("gta6", 9041);
    const card = view.container.querySelector(".tool-launch") as HTMLElement;
    expect(card.dataset.folder).toBe("none");
    expect(card.textContent).toContain("选择游戏目录");
    expect(card.textContent).toContain("首次启动会先安装 GTA6 电脑体检，1 MB。");
    expect(toolIds(card)).toEqual(["trellan-doctor"]);
    expect(toolIds(view.container.querySelector(".tools-section") as HTMLElement)).toEqual(["trellan-map"]);
    const launch = [...card.querySelectorAll("button")].find((b) => b.textContent === "启动游戏") as HTMLButtonElement;
    expect(launch.disabled).toBe(true);
  });

  it("says what the first start installs without a size it does not know", async () => {
    const { package: _package, ...unsized } = GTA_TOOLS.tools[0]!.install;
    const tools = recordedManifest([{ ...GTA_TOOLS.tools[0]!, install: unsized }, GTA_TOOLS.tools[1]!]) as { tools: Array<Record<string, unknown>> };
    bridge.handlers.set("ext_tools_manifest", () => tools);
    bridge.handlers.set("ext_tools_probe", (args) => (args.ids as string[]).map((id) => ({ id, install: "notInstalled", version: null, needsReinstall: false })));
    await open("gta6", 9041);
    const card = view.container.querySelector(".tool-launch") as HTMLElement;
    expect(card.textContent).toContain("首次启动会先安装 GTA6 电脑体检。");
    expect(card.textContent).not.toContain("，。");
  });

  it.each([
    ["with a launch", "launchable", "launch"],
    ["without one", "withoutLaunch", "hidden"],
  ])("gives a game found only as a lead a launch button when the back end gave the lead a launch (%s)", async (_what, answer, shown) => {
    bridge.handlers.set("ext_tools_manifest", notBuilt("ext_tools_manifest"));
    bridge.handlers.set("ext_tools_probe", notBuilt("ext_tools_probe"));
    bridge.handlers.set("find_game_installs", answerRecorded("find_game_installs", "none"));
    bridge.handlers.set("find_game_leads", (args) => (args.gameKey === "lostark" ? recordedAnswer("find_game_leads", answer) : []));
    bridge.handlers.set("launch_game_lead", answerRecorded("launch_game_lead", "launched"));
    await rescan();
    await open("lostark", 1);
    const hero = view.container.querySelector(".game-hero__launch") as HTMLElement;
    expect(hero.dataset.launch).toBe(shown);
    if (shown !== "launch") return;
    const [lead] = recordedAnswer<WireAnswer<"find_game_leads">>("find_game_leads", answer);
    await view.click("启动游戏");
    expect(bridge.callsOf("launch_game_lead")).toEqual([{ gameKey: "lostark", leadId: lead!.id }]);
  });

  it("leaves GTA6 with only its launch card when the tools cannot be listed", async () => {
    bridge.handlers.set("ext_tools_manifest", notBuilt("ext_tools_manifest"));
    bridge.handlers.set("ext_tools_probe", notBuilt("ext_tools_probe"));
    await open("gta6", 9041);
    expect(view.container.querySelector(".tool-launch")).not.toBeNull();
    expect(view.container.querySelector(".tools-section")).toBeNull();
    expect(toolIds(view.container)).toEqual([]);
  });

  it("gives VevidovORO its community mods area, which asks for the folder first", async () => {
    bridge.handlers.set("ext_tools_manifest", notBuilt("ext_tools_manifest"));
    bridge.handlers.set("ext_tools_probe", notBuilt("ext_tools_probe"));
    bridge.handlers.set("mods_catalog_load", () => catalogView([catalogMod("tide-core", { name: "潮汐核心", distribution: { mode: "mirror" } })], { stale: false }));
    useLibrary.setState({ findings: { pbz: { state: "done", candidates: [] } } });
    await open("pbz", 9031);
    const area = view.container.querySelector(".mods-area") as HTMLElement;
    expect(area).not.toBeNull();
    expect(bridge.callsOf("mods_catalog_load")).toContainEqual({ game: "pbz", trigger: "page" });
    expect(area.querySelector('.mods-tile[data-mod="tide-core"]')?.textContent).toContain("先在上面选择游戏安装位置。");
  });

  it("shows VevidovORO's mods area alone in the mods view a block page opens", async () => {
    bridge.handlers.set("ext_tools_manifest", notBuilt("ext_tools_manifest"));
    bridge.handlers.set("ext_tools_probe", notBuilt("ext_tools_probe"));
    bridge.handlers.set("mods_catalog_load", () => catalogView([catalogMod("tide-core", { name: "潮汐核心", distribution: { mode: "mirror" } })], { stale: false }));
    useLibrary.setState({ findings: { pbz: { state: "done", candidates: [] } } });
    await open("pbz", 9031, "mods");
    const area = view.container.querySelector(".mods-area") as HTMLElement;
    expect(area).not.toBeNull();
    expect(area.querySelector('.mods-tile[data-mod="tide-core"]')).not.toBeNull();
    // Nothing else of the built-in page: no hero, no tools.
    expect(view.container.querySelector(".game-page")).toBeNull();
    expect(view.container.querySelector(".game-hero")).toBeNull();
    expect(view.container.children).toHaveLength(1);
  });

  it("opens its folder picker at once when the block page's host asked for it on the way back", async () => {
    bridge.handlers.set("ext_tools_manifest", notBuilt("ext_tools_manifest"));
    bridge.handlers.set("ext_tools_probe", notBuilt("ext_tools_probe"));
    bridge.handlers.set("shell:dialog_open", answerRecorded("shell:dialog_open", "cancelled"));
    await open("gta6", 9041);
    expect(bridge.callsOf("shell:dialog_open")).toEqual([]);
    view.unmount();
    requestLegacyFolderPick("gta6");
    await open("gta6", 9041);
    expect(bridge.callsOf("shell:dialog_open")).toEqual([{ directory: true }]);
  });

  it("opens a region of the game's loaded catalogue as its built-in region, and nothing else", async () => {
    bridge.handlers.set("ext_tools_manifest", notBuilt("ext_tools_manifest"));
    bridge.handlers.set("ext_tools_probe", notBuilt("ext_tools_probe"));
    Object.assign(API, AION2_CATALOGUE);
    const flow = localizationOf("aion2")!;
    await flow.init();
    expect(flow.store.getState().catalog.status).toBe("ready");
    const cases: Array<[number, string | null]> = [
      [21, "9003"],
      [22, "9001"],
      [9003, "9003"],
      [23, null],
    ];
    for (const [regionId, shown] of cases) {
      view.unmount();
      await open("aion2", regionId);
      const page = view.container.querySelector<HTMLElement>('.game-page[data-game="aion2"]');
      expect(page?.dataset.region ?? null, String(regionId)).toBe(shown);
      if (shown) expect(page?.querySelector("h1")?.textContent, String(regionId)).toContain(regionId === 22 ? "PURPLE 版" : "Steam 版");
    }
  });

  it("marks a tools-type page used once one of its tools is installed, and shows an install that failed", async () => {
    const cases: Array<[string, () => unknown, boolean, string]> = [
      ["installed", () => "1.6.2", true, "installed"],
      ["not built", notBuilt("ext_tool_install"), false, "notInstalled"],
    ];
    for (const [name, answer, used, install] of cases) {
      freshPageForAgreedPlayer();
      myGames.remove("gta6", 9041);
      bridge.handlers.set("ext_tools_manifest", () => GTA_TOOLS);
      bridge.handlers.set("ext_tools_probe", (args) => (args.ids as string[]).map((id) => ({ id, install: "notInstalled", version: null, needsReinstall: false })));
      bridge.handlers.set("ext_tool_install", answer);
      await open("gta6", 9041);
      const card = view.container.querySelector(".tools-section .tool-card[data-tool=trellan-map]") as HTMLElement;
      const button = [...card.querySelectorAll("button")].find((b) => b.textContent === "安装") as HTMLButtonElement;
      await act(async () => {
        button.click();
        for (let i = 0; i < 12; i += 1) await settle();
      });
      expect(myGames.store.getState().entries.some((e) => e.game === "gta6" && e.regionId === 9041), name).toBe(used);
      expect(toolStore.store.getState().probes["trellan-map"]?.install, name).toBe(install);
      if (!used) expect(card.textContent, name).toContain("工具没下载下来");
    }
  });
  it("marks only a tools-type page used when one of its tools is opened or installed", async () => {
    const tools = recordedManifest([
      ...GTA_TOOLS.tools,
      { id: "la-meter", game: "lostark", name: "伤害统计", kind: "runtime", listed: true, install: { package: { size: 1048576, version: "1.0.0" } } },
    ]);
    const cases: Array<[string, number, string, "打开" | "安装", () => unknown, boolean]> = [
      ["gta6", 9041, "trellan-map", "打开", answerRecorded("ext_tool_launch", "running"), true],
      ["gta6", 9041, "trellan-map", "打开", answerRecorded("ext_tool_launch", "spawnFailed"), false],
      // A game with more than tools is marked by its launches and localization only.
      ["lostark", 1, "la-meter", "打开", answerRecorded("ext_tool_launch", "running"), false],
      ["lostark", 1, "la-meter", "安装", answerRecorded("ext_tool_launch", "running"), false],
    ];
    for (const [game, regionId, tool, action, launched, used] of cases) {
      const name = `${game} ${action}`;
      freshPageForAgreedPlayer();
      myGames.remove(game, regionId);
      const installed = action === "打开";
      bridge.handlers.set("ext_tools_manifest", () => tools);
      bridge.handlers.set("ext_tools_probe", (args) =>
        (args.ids as string[]).map((id) => ({ id, install: installed && id === tool ? "installed" : "notInstalled", version: installed && id === tool ? "1.6.2" : null, needsReinstall: false })),
      );
      bridge.handlers.set("ext_tools_running", answerRecorded("ext_tools_running", "none"));
      bridge.handlers.set("ext_tool_install", answerRecorded("ext_tool_install", "installed"));
      bridge.handlers.set("ext_tool_launch", launched);
      await open(game, regionId);
      const card = view.container.querySelector(`.tools-section .tool-card[data-tool=${tool}]`) as HTMLElement;
      const button = [...card.querySelectorAll("button")].find((b) => b.textContent === action) as HTMLButtonElement;
      await act(async () => {
        button.click();
        for (let i = 0; i < 12; i += 1) await settle();
      });
      expect(bridge.callsOf("ext_tool_launch").length, name).toBe(1);
      expect(myGames.store.getState().entries.some((e) => e.game === game && e.regionId === regionId), name).toBe(used);
      bridge.calls.length = 0;
    }
  });

  it("marks GTA6 used once its launch tool is installed again from the launch card", async () => {
    const cases: Array<[string, () => unknown, boolean]> = [
      ["installed", answerRecorded("ext_tool_install", "installed"), true],
      ["download failed", rejectRecorded("ext_tool_install", "download"), false],
    ];
    for (const [name, answer, used] of cases) {
      freshPageForAgreedPlayer();
      bridge.handlers.set("ext_tools_manifest", () => GTA_TOOLS);
      bridge.handlers.set("ext_tools_probe", (args) =>
        (args.ids as string[]).map((id) => ({ id, install: id === "trellan-doctor" ? "installed" : "notInstalled", version: id === "trellan-doctor" ? "0.3.0" : null, needsReinstall: false })),
      );
      // The launch tool ended at once on its last start for the game.
      bridge.handlers.set("ext_tool_launch", answerRecorded("ext_tool_launch", "exitedEarly"));
      bridge.handlers.set("ext_tool_install", answer);
      await open("gta6", 9041);
      await act(async () => {
        await toolStore.launch("trellan-doctor", "play", { facts: null, gameDir: "/games/GTA6", region: null });
      });
      // The player took GTA6 off the list since.
      myGames.remove("gta6", 9041);
      const card = view.container.querySelector(".tool-launch") as HTMLElement;
      const reinstall = [...card.querySelectorAll(".notice button")].find((b) => b.textContent === "重新安装") as HTMLButtonElement;
      await act(async () => {
        reinstall.click();
        for (let i = 0; i < 12; i += 1) await settle();
      });
      expect(bridge.callsOf("ext_tool_install"), name).toEqual([{ id: "trellan-doctor" }]);
      expect(myGames.store.getState().entries.some((e) => e.game === "gta6" && e.regionId === 9041), name).toBe(used);
      bridge.calls.length = 0;
    }
  });

  it("gives Path of Exile its language chooser and version card through the page's own controller", async () => {
    bridge.handlers.set("ext_tools_manifest", notBuilt("ext_tools_manifest"));
    bridge.handlers.set("ext_tools_probe", notBuilt("ext_tools_probe"));
    bridge.handlers.set("poe_validate_game_path", answerRecorded("poe_validate_game_path", "client"));
    bridge.handlers.set("poe_detect_client_type", answerRecorded("poe_detect_client_type", "bundles2"));
    const ok = (value: string) => ({ value, state: "ok", source: "ledger", verifiedAt: "2026-01-01T00:00:00Z" });
    const notApplied = recordedAnswer<Record<string, unknown>>("poe_get_localization_status", "notApplied");
    bridge.handlers.set("poe_get_localization_status", () => ({
      ...notApplied,
      mechanism: "bundles2",
      localization: { ...(notApplied.localization as object), installedLanguage: ok("zh-TW"), patchVersion: ok("3.25.1") },
      tw: { available: true, reason: null },
      cn: { available: false, reason: "missingCompatiblePackage" },
      rollbackVersions: [],
    }));
    const found = { path: "/games/poe", label: "Steam", source: "steam", evidence: [], regionHint: { key: "steam" }, platformName: "Steam", launch: null, exe: null, note: null };
    useLibrary.setState({ findings: { poe1: { state: "done", candidates: [found] } } } as never);
    await open("poe1", 5);
    const panel = view.container.querySelector(".loc-panel") as HTMLElement;
    expect(panel.dataset.target).toBe("valid");
    // The installed Traditional plan is preferred, and the card tells it from the folder's status.
    const chosen = view.container.querySelector("[data-poe-chooser] [role=radio][aria-checked=true] [data-language]");
    expect(chosen?.getAttribute("data-language")).toBe("zh-TW");
    expect(panel.querySelector("[data-poe-installed]")?.textContent).toBe("3.25.1 · 繁體中文");
    expect(bridge.callsOf("poe_get_localization_status")[0]).toMatchObject({ installPath: "/games/poe", serverRegionId: 5 });
  });
  it.each<[string, () => unknown, string]>([
    // The back end's refusal for a game without a runtime profile.
    ["no runtime", () => { throw "缺少可用的运行库档案"; }, ""],
    ["placed", answerRecorded("runtime_status", "placed"), "placed"],
  ])("keeps quiet about the runtime unless the back end reads a record for the folder (%s)", async (name, answer, shown) => {
    bridge.handlers.set("ext_tools_manifest", notBuilt("ext_tools_manifest"));
    bridge.handlers.set("ext_tools_probe", notBuilt("ext_tools_probe"));
    bridge.handlers.set("poe_validate_game_path", answerRecorded("poe_validate_game_path", "client"));
    bridge.handlers.set("runtime_status", answer);
    const found = { path: "/games/poe", label: "Steam", source: "steam", evidence: [], regionHint: { key: "steam" }, platformName: "Steam", launch: null, exe: null, note: null };
    useLibrary.setState({ findings: { poe1: { state: "done", candidates: [found] } } } as never);
    await open("poe1", 5);
    const section = view.container.querySelector(".runtime-status") as HTMLElement | null;
    expect(section?.dataset.runtime, name).toBe(shown);
    expect(view.container.textContent, name).not.toContain("运行环境");
    expect(bridge.callsOf("runtime_status").at(-1), name).toMatchObject({ game: "poe1", root: "/games/poe" });
  });
  it("keeps the newer record of an event when its status read answers later with an older one", async () => {
    bridge.handlers.set("ext_tools_manifest", notBuilt("ext_tools_manifest"));
    bridge.handlers.set("ext_tools_probe", notBuilt("ext_tools_probe"));
    bridge.handlers.set("poe_validate_game_path", answerRecorded("poe_validate_game_path", "client"));
    // The page's own event listeners; the window's other services (the
    // tools' chunk among them) are not started here, as before they load.
    const listeners: { event: string; handler: number }[] = [];
    bridge.handlers.set("shell:event_listen", (args) => {
      listeners.push({ event: String(args.event), handler: Number(args.handler) });
      return listeners.length;
    });
    let answer: (raw: unknown) => void = () => undefined;
    bridge.handlers.set("runtime_status", () => new Promise((resolve) => (answer = resolve)));
    const root = "/games/poe-late";
    const found = { path: root, label: "Steam", source: "steam", evidence: [], regionHint: { key: "steam" }, platformName: "Steam", launch: null, exe: null, note: null };
    useLibrary.setState({ findings: { poe1: { state: "done", candidates: [found] } } } as never);
    await open("poe1", 5);
    expect(bridge.callsOf("runtime_status").at(-1)).toMatchObject({ game: "poe1", root });
    // The runtime is placed while the read is on its way...
    const emitted = listeners.filter((l) => l.event === "game-runtime-state");
    expect(emitted.length).toBeGreaterThan(0);
    await act(async () => {
      const payload = { ...recordedPayload<object>("game-runtime-state", "placed"), game: "poe1", root };
      for (const l of emitted) bridge.runCallback(l.handler, { event: "game-runtime-state", id: 1, payload });
      await settle();
    });
    const section = () => view.container.querySelector(".runtime-status") as HTMLElement | null;
    expect(section()?.dataset.runtime).toBe("placed");
    // ...and the read answers afterwards with what it saw before.
    await act(async () => {
      answer({ state: "waiting", detail: { reason: "gameRunning" } });
      for (let i = 0; i < 4; i += 1) await settle();
    });
    expect(section()?.dataset.runtime).toBe("placed");
    expect(runtimeRecords.recordOf("poe1", root)).toEqual({ state: "placed", detail: {} });
  });
  it("leaves the record it read in the program's runtime records, where the runtime notice finds it", async () => {
    bridge.handlers.set("ext_tools_manifest", notBuilt("ext_tools_manifest"));
    bridge.handlers.set("ext_tools_probe", notBuilt("ext_tools_probe"));
    bridge.handlers.set("poe_validate_game_path", answerRecorded("poe_validate_game_path", "client"));
    bridge.handlers.set("runtime_status", () => ({ state: "waiting", detail: { reason: "gameRunning" } }));
    const found = { path: "/games/poe-notice", label: "Steam", source: "steam", evidence: [], regionHint: { key: "steam" }, platformName: "Steam", launch: null, exe: null, note: null };
    useLibrary.setState({ findings: { poe1: { state: "done", candidates: [found] } } } as never);
    await open("poe1", 5);
    expect(runtimeRecords.recordOf("poe1", "/games/poe-notice")).toEqual({ state: "waiting", detail: { reason: "gameRunning" } });
  });
});

describe("the game page's hero picture", () => {
  // Each game's local picture is asked once per run: every case takes a game no other test opened.
  const heroOf = () => (view.container.querySelector(".game-hero__art") as HTMLImageElement | null)?.getAttribute("src") ?? null;
  const cases: Array<{ name: string; game: string; regionId: number; banner: string | null; hero: "found" | "none"; shown: string | null }> = [
    { name: "the picture found on this machine, without a banner of the games list", game: "throneAndLiberty", regionId: 1, banner: null, hero: "found", shown: recordedAnswer<string>("game_hero_local", "found") },
    { name: "the games list's banner before the picture found on this machine", game: "torchlightInfinite", regionId: 9021, banner: "https://cdn.example/tli-banner.jpg", hero: "found", shown: "https://cdn.example/tli-banner.jpg" },
    { name: "no picture when neither the list nor the machine has one", game: "poe2", regionId: 9011, banner: null, hero: "none", shown: null },
  ];
  it.each(cases)("shows $name", async ({ game, regionId, banner, hero, shown }) => {
    bridge.handlers.set("ext_tools_manifest", notBuilt("ext_tools_manifest"));
    bridge.handlers.set("ext_tools_probe", notBuilt("ext_tools_probe"));
    bridge.handlers.set("game_art", answerRecorded("game_art", "none"));
    bridge.handlers.set("game_hero_local", answerRecorded("game_hero_local", hero));
    const entries = builtInGamesList().map((e) => (e.name === game ? { ...e, banner } : e));
    useLibrary.setState({ entries, findings: { [game]: { state: "done", candidates: [] } } } as never);
    await open(game, regionId);
    expect(heroOf()).toBe(shown);
    expect(bridge.callsOf("game_hero_local")).toEqual([{ gameKey: game }]);
  });
});
