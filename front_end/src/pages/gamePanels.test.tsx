// The localization panel and the account-link card in the window, over the
// real controllers: the catalogue answered by a table of paths, the back end
// by the fake bridge. What each answer leads to on screen, and that the
// retry and reload buttons ask again.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ApiError } from "../api/errors";
import { signIn, watchSignedIn } from "../auth";
import { signInAs } from "../test/signedIn";
import { installFakeBridge, notBuilt, removeFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { localizationOver, tableGet } from "../test/localizationKit";
import { windowRootPerTest } from "../test/windowRoot";
import { answerRecorded } from "../test/wire";
import { PoeLinkCard } from "./AccountLinkPage";
import { LocalizationPanel } from "./LocalizationPanel";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(() => {
  signIn.setState({ user: null, isAuthenticated: false, sessionStatus: "anonymous" });
  removeFakeBridge();
});
const view = windowRootPerTest();
const render = (node: React.ReactNode) => view.render(node, 2);
const buttonNamed = (text: string) => view.buttonNamed(text);
const click = (text: string) => view.click(text, 2);

function catalogue(game: string, answers: Record<string, unknown>) {
  const asked: string[] = [];
  const controller = localizationOver(game, tableGet(answers, { keys: "path", asked }), { signedIn: () => signIn.getState().sessionStatus === "authenticated", watchSignIn: watchSignedIn });
  return { controller, asked };
}

/**
 * Lost Ark's panel for a found folder without a record (or with the one
 * `folder.record` answers), signed out: the service lists the plan without
 * its download address until the player signs in. `execute` answers the
 * install; the controller comes back with the service paths it asked for.
 */
async function showSignedOutLostArkPanel(
  execute: Parameters<FakeBridge["handlers"]["set"]>[1],
  folder: { record?: Parameters<FakeBridge["handlers"]["set"]>[1] } = {},
) {
  bridge.handlers.set("lostark_validate_game_path", answerRecorded("lostark_validate_game_path", "found"));
  bridge.handlers.set("find_localization_record_by_path", folder.record ?? answerRecorded("find_localization_record_by_path", "none"));
  bridge.handlers.set("lostark_execute_localization", execute);
  const { controller, asked } = catalogue("lostark", {
    "games/lostark/servers/regions": [{ id: 1, name: "美服", key: "us" }],
    "games/lostark/localization/platforms": [],
    "games/lostark/localization/languages": [{ id: 1, name: "简体中文" }],
    "games/lostark/localization/fonts": [{ id: 2, name: "黑体" }],
    "games/lostark/localization/languagePacks/versions/latest": { version: "2.0.1" },
    "games/lostark/localization/languagePacks/public": [{ id: 7, serverRegionId: 1, platformId: 1, languageId: 1, fontId: 2 }],
    "games/lostark/localization/languagePacks": [{ id: 7, serverRegionId: 1, platformId: 1, languageId: 1, fontId: 2, downloadURL: "https://dl.example/p.zip" }],
  });
  await view.render(<LocalizationPanel controller={controller} gameName="命运方舟" regionId={1} client={undefined} folder="D:\\LA" gameRunning={false} />, 8);
  return { controller, asked };
}

describe("localization panel", () => {
  it("shows a catalogue that cannot be read with a retry that reads it again", async () => {
    const answers: Record<string, unknown> = {
      "games/lostark/servers/regions": new ApiError("服务器暂时出错了，请稍后再试。", { status: 502 }),
      "games/lostark/localization/platforms": [],
      "games/lostark/localization/languages": [{ id: 1, name: "简体中文" }],
      "games/lostark/localization/fonts": [{ id: 2, name: "黑体" }],
      "games/lostark/localization/languagePacks/versions/latest": { version: "2.0.1" },
      "games/lostark/localization/languagePacks/public": [{ id: 7, serverRegionId: 1, platformId: 1, languageId: 1, fontId: 2 }],
    };
    const { controller, asked } = catalogue("lostark", answers);
    await render(<LocalizationPanel controller={controller} gameName="命运方舟" regionId={1} client={undefined} folder={null} gameRunning={false} />);
    const panel = () => view.container.querySelector(".loc-panel") as HTMLElement;
    expect(panel().dataset.entry).toBe("unknown");
    expect(panel().textContent).toContain("没能加载汉化信息");
    expect(panel().textContent).toContain("服务器暂时出错了，请稍后再试。");

    answers["games/lostark/servers/regions"] = [{ id: 1, name: "美服", key: "us" }];
    await click("重新加载");
    expect(asked.filter((p) => p === "games/lostark/servers/regions")).toHaveLength(2);
    expect(panel().dataset.entry).toBe("available");
    expect(panel().textContent).toContain("简体中文 · 黑体字体");
    expect(panel().textContent).toContain("2.0.1");
    // Without a folder the install waits for one.
    expect(buttonNamed("安装汉化")?.disabled).toBe(true);
    expect(panel().textContent).toContain("先在上方选好安装位置");
  });

  it("dates the installed and the latest version, tells where the plan came from, and folds the release notes", async () => {
    const answers: Record<string, unknown> = {
      "games/lostark/servers/regions": [{ id: 1, name: "美服", key: "us" }],
      "games/lostark/localization/platforms": [{ id: 1, name: "Steam" }],
      "games/lostark/localization/languages": [{ id: 1, name: "简体中文" }],
      "games/lostark/localization/fonts": [{ id: 2, name: "黑体" }],
      "games/lostark/localization/languagePacks/versions/latest": { version: "2.0.1", releaseAt: 1767268800, summary: "修正了任务文本。\n补上了新地图。" },
      "games/lostark/localization/languagePacks/public": [{ id: 7, serverRegionId: 1, platformId: 1, languageId: 1, fontId: 2 }],
    };
    bridge.handlers.set("lostark_validate_game_path", answerRecorded("lostark_validate_game_path", "found"));
    bridge.handlers.set("has_install_backup", answerRecorded("has_install_backup", "kept"));
    bridge.handlers.set("install_drift", answerRecorded("install_drift", "none"));
    bridge.handlers.set(
      "find_localization_record_by_path",
      answerRecorded("find_localization_record_by_path", "found", (r: Record<string, unknown>) => ({
        ...r, serverRegionId: 1, platformId: 1, languageId: 1, fontId: 2, version: "2.0.0", installedAt: 1767182400, installPath: "D:\\LA",
      })),
    );
    const { controller } = catalogue("lostark", answers);
    await render(<LocalizationPanel controller={controller} gameName="命运方舟" regionId={1} client={undefined} folder="D:\\LA" gameRunning={false} />);
    await act(async () => {
      for (let i = 0; i < 8; i += 1) await settle();
    });
    const panel = () => view.container.querySelector(".loc-panel") as HTMLElement;
    const cells = [...panel().querySelectorAll(".loc-panel__version dd")].map((d) => d.textContent);
    expect(cells).toEqual(["2.0.0 · 安装于 2025-12-31", "2.0.1 · 发布于 2026-01-01"]);
    expect(panel().querySelector(".loc-panel__plan-source")?.textContent).toBe("上次安装的方案");
    // An update waits: the notes start open.
    const notes = () => panel().querySelector<HTMLElement>(".loc-panel__notes-section")!;
    expect(notes().querySelector("strong")?.textContent).toBe("更新说明");
    expect(notes().dataset.expanded).toBe("true");
    await click("收起");
    expect(notes().dataset.expanded).toBe("false");
    expect(notes().querySelector(".loc-panel__notes")?.textContent).toBe("修正了任务文本。\n补上了新地图。");
    await click("展开");
    expect(notes().dataset.expanded).toBe("true");
  });

  it("offers the game's tutorial in a drawer when the service has one, and nothing when it has none", async () => {
    const answers: Record<string, unknown> = {
      "games/lostark/servers/regions": [{ id: 1, name: "美服", key: "us" }],
      "games/lostark/localization/platforms": [],
      "games/lostark/localization/languages": [{ id: 1, name: "简体中文" }],
      "games/lostark/localization/fonts": [{ id: 2, name: "黑体" }],
      "games/lostark/localization/languagePacks/versions/latest": { version: "2.0.1" },
      "games/lostark/localization/languagePacks/public": [{ id: 7, serverRegionId: 1, platformId: 1, languageId: 1, fontId: 2 }],
    };
    const withTutorial = catalogue("lostark", { ...answers, "settings/lostark_localization_guide": 's:40:"<p>先关掉游戏</p><script>alert(1)</script>";' });
    await render(<LocalizationPanel controller={withTutorial.controller} gameName="命运方舟" regionId={1} client={undefined} folder={null} gameRunning={false} />);
    expect(withTutorial.asked).toContain("settings/lostark_localization_guide");
    await click("安装教程");
    const drawer = document.body.querySelector<HTMLElement>(".loc-tutorial")!;
    expect(drawer.querySelector("h2")?.textContent).toBe("命运方舟汉化教程");
    expect(drawer.querySelector(".loc-tutorial__body")?.innerHTML).toBe("<p>先关掉游戏</p>");
    await act(async () => {
      drawer.querySelector<HTMLButtonElement>('button[aria-label="关闭"]')!.click();
      await settle();
    });
    expect(document.body.querySelector(".loc-tutorial")).toBeNull();

    view.unmount();
    const without = catalogue("lostark", answers);
    await render(<LocalizationPanel controller={without.controller} gameName="命运方舟" regionId={1} client={undefined} folder={null} gameRunning={false} />);
    expect(buttonNamed("安装教程")).toBeUndefined();
  });

  it("reads the packs again for the signed-in account when the player signs in", async () => {
    const answers: Record<string, unknown> = {
      "games/lostark/servers/regions": [{ id: 1, name: "美服", key: "us" }],
      "games/lostark/localization/platforms": [],
      "games/lostark/localization/languages": [{ id: 1, name: "简体中文" }],
      "games/lostark/localization/fonts": [{ id: 2, name: "黑体" }],
      "games/lostark/localization/languagePacks/versions/latest": { version: "2.0.1" },
      "games/lostark/localization/languagePacks/public": [],
      "games/lostark/localization/languagePacks": [{ id: 8, serverRegionId: 1, platformId: 1, languageId: 1, fontId: 2 }],
    };
    const { controller, asked } = catalogue("lostark", answers);
    await render(<LocalizationPanel controller={controller} gameName="命运方舟" regionId={1} client={undefined} folder="D:\\LA" gameRunning={false} />);
    const panel = () => view.container.querySelector(".loc-panel") as HTMLElement;
    expect(panel().dataset.entry).toBe("noPlans");
    expect(panel().textContent).toContain("这个服暂时没有汉化包");
    await act(async () => {
      signInAs({ id: 42, nickname: "灯守", avatar: "" });
      await settle();
      await settle();
    });
    expect(asked).toContain("games/lostark/localization/languagePacks");
    expect(panel().dataset.entry).toBe("available");
    expect(panel().textContent).toContain("简体中文 · 黑体字体");
  });

  it("goes on with an install asked for while signed out once the sign-in is done and the plans are read", async () => {
    let installed: (value: unknown) => void = () => {};
    const { controller } = await showSignedOutLostArkPanel(() => new Promise((resolve) => (installed = resolve)));
    const panel = () => view.container.querySelector(".loc-panel") as HTMLElement;
    await view.click("安装汉化", 4);
    expect(signIn.getState().signinModalVisible).toBe(true);
    expect(bridge.callsOf("lostark_execute_localization")).toEqual([]);
    // The dialog signs the player in and closes, as the sign-in dialog does.
    await act(async () => {
      signInAs({ id: 42, nickname: "灯守", avatar: "" });
      signIn.getState().setSigninModalVisible(false);
      for (let i = 0; i < 12; i += 1) await settle();
    });
    expect(bridge.callsOf("lostark_execute_localization")).toHaveLength(1);
    expect(panel().textContent).toContain("已登录，接着安装刚才选的汉化");
    await act(async () => {
      installed(answerRecorded("lostark_execute_localization", "installed")());
      for (let i = 0; i < 8; i += 1) await settle();
    });
    expect(controller.store.getState().task.status).toBe("success");
  });

  it("goes on with an install asked for while signed out though its panel is no longer shown", async () => {
    const { controller } = await showSignedOutLostArkPanel(answerRecorded("lostark_execute_localization", "installed"));
    await view.click("安装汉化", 4);
    expect(signIn.getState().signinModalVisible).toBe(true);
    // The player leaves the page while the dialog is open; the sign-in ends elsewhere.
    view.unmount();
    await act(async () => {
      signInAs({ id: 42, nickname: "灯守", avatar: "" });
      for (let i = 0; i < 12; i += 1) await settle();
    });
    expect(bridge.callsOf("lostark_execute_localization")).toHaveLength(1);
    expect(controller.store.getState().task.status).toBe("success");
  });

  it("drops an install asked for while signed out when the sign-in dialog closes without a sign-in", async () => {
    const { controller } = await showSignedOutLostArkPanel(answerRecorded("lostark_execute_localization", "installed"));
    await view.click("安装汉化", 4);
    await act(async () => {
      signIn.getState().setSigninModalVisible(false);
      for (let i = 0; i < 4; i += 1) await settle();
    });
    // Signing in later, from elsewhere, installs nothing by itself.
    await act(async () => {
      signInAs({ id: 42, nickname: "灯守", avatar: "" });
      for (let i = 0; i < 12; i += 1) await settle();
    });
    expect(bridge.callsOf("lostark_execute_localization")).toEqual([]);
    expect(controller.store.getState().task.status).toBe("idle");
  });

  it("reads the signed-in plans once a restore that ran during the sign-in ends, and installs from them", async () => {
    // Signed out, with Lost Ark's localization installed in the folder: the
    // restore needs no sign-in, and the player signs in while it runs.
    let restored: (value: unknown) => void = () => {};
    bridge.handlers.set("lostark_reset_localization", () => new Promise((resolve) => (restored = resolve)));
    bridge.handlers.set("delete_localization_record", answerRecorded("delete_localization_record", "deleted"));
    bridge.handlers.set("has_install_backup", answerRecorded("has_install_backup", "nothingKept"));
    bridge.handlers.set("install_drift", answerRecorded("install_drift", "none"));
    const { controller, asked } = await showSignedOutLostArkPanel(answerRecorded("lostark_execute_localization", "installed"), {
      record: answerRecorded("find_localization_record_by_path", "found", (r: Record<string, unknown>) => ({
        ...r, serverRegionId: 1, platformId: 1, languageId: 1, fontId: 2, version: "2.0.1", installPath: "D:\\LA",
      })),
    });
    const packReads = () => asked.filter((p) => p === "games/lostark/localization/languagePacks").length;
    await view.click("还原", 2);
    await view.click("还原", 4);
    expect(bridge.callsOf("lostark_reset_localization")).toHaveLength(1);
    await act(async () => {
      signInAs({ id: 42, nickname: "灯守", avatar: "" });
      for (let i = 0; i < 4; i += 1) await settle();
    });
    expect(packReads()).toBe(0);
    await act(async () => {
      restored(answerRecorded("lostark_reset_localization", "restored")());
      for (let i = 0; i < 12; i += 1) await settle();
    });
    expect(controller.store.getState().task.status).toBe("success");
    expect(packReads()).toBe(1);
    expect(controller.store.getState().plans.list.map((p) => p.pack.downloadURL)).toEqual(["https://dl.example/p.zip"]);
    await view.click("安装汉化", 12);
    expect(signIn.getState().signinModalVisible).not.toBe(true);
    expect(bridge.callsOf("lostark_execute_localization")).toHaveLength(1);
    expect(controller.store.getState().task.status).toBe("success");
    expect(view.container.textContent).not.toContain("方案没有下载地址");
  });

  it("shows a region the catalogue does not offer as not open yet", async () => {
    const { controller } = catalogue("aion2", {});
    await render(<LocalizationPanel controller={controller} gameName="永恒之塔2" regionId={9001} client="purple" folder="D:\\AION2" gameRunning={false} />);
    const panel = view.container.querySelector(".loc-panel") as HTMLElement;
    expect(panel.dataset.entry).toBe("pending");
    expect(panel.textContent).toContain("永恒之塔2的汉化还没开放");
    expect(buttonNamed("安装汉化")).toBeUndefined();
  });
});

describe("account link card", () => {
  it("shows an unreadable link with a reload that asks again", async () => {
    signInAs({ id: 42, nickname: "灯守", avatar: "" });
    bridge.handlers.set("account_link_poe_status", notBuilt("account_link_poe_status"));
    await render(<PoeLinkCard compact={false} />);
    const card = () => view.container.querySelector(".link-card") as HTMLElement;
    expect(card().dataset.linkState).toBe("unreadable");
    expect(card().textContent).toContain("服务器暂时出错了，请稍后再试。");
    expect(buttonNamed("连接账号")).toBeUndefined();

    bridge.handlers.set("account_link_poe_status", answerRecorded("account_link_poe_status", "bound", (v: object) => ({ ...v, accountId: 42, accountName: "Exile#1" })));
    await click("重新读取");
    expect(bridge.callsOf("account_link_poe_status")).toHaveLength(2);
    expect(card().dataset.linkState).toBe("bound");
    expect(card().textContent).toContain("Exile#1");
    expect(buttonNamed("解除连接")).toBeDefined();
  });

  it("asks nothing while signed out and offers the sign-in first", async () => {
    await render(<PoeLinkCard compact />);
    const card = view.container.querySelector(".link-card") as HTMLElement;
    expect(bridge.callsOf("account_link_poe_status")).toEqual([]);
    expect(card.textContent).toContain("登录后才能连接流放之路账号。");
  });
});
