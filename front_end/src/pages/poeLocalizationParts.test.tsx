// The Path of Exile parts of the localization card in the window, over the
// real controller and the Path of Exile adapter: the catalogue from a table,
// the back end from the fake bridge.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { signIn } from "../auth";
import { invoke } from "../ipc/core";
import { createLocalization } from "../game/localization";
import { poeAdapter } from "../game/poeAdapters";
import { installFakeBridge, removeFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { answerRecorded, heardEvent, recordedAnswer } from "../test/wire";
import { tableGet } from "../test/localizationKit";
import { styleSheetsPerTest } from "../test/styleSheets";
import { windowRootPerTest } from "../test/windowRoot";
import { LocalizationPanel } from "./LocalizationPanel";
import { LocalizationTaskCard } from "./LocalizationTaskCard";
import type { TaskState } from "../game/localization";

const FOLDER = "/games/poe";
const CATALOG: Record<string, unknown> = {
  "games/poe1/servers/regions": [{ id: 5, name: "Steam", key: "steam" }],
  "games/poe1/localization/platforms": [{ id: 1, name: "Steam" }],
  "games/poe1/localization/languages": [
    { id: 1, name: "简体中文" },
    { id: 2, name: "繁體中文" },
  ],
  "games/poe1/localization/fonts": [{ id: 3, name: "黑体" }],
  "games/poe1/localization/languagePacks/versions/latest": { version: "3.25.1", releaseAt: 100 },
  "games/poe1/localization/languagePacks": [
    { id: 9, serverRegionId: 5, platformId: 1, languageId: 1, fontId: 3, downloadURL: "https://dl.example/cn.zip" },
    { id: 10, serverRegionId: 5, platformId: 1, languageId: 2, fontId: 3, downloadURL: "https://dl.example/tw.zip" },
  ],
};
const fact = (value: string) => ({ value, source: "ledger", verifiedAt: "2026-01-01T00:00:00Z", state: "ok" });

let bridge: FakeBridge;
let status: Record<string, unknown>;
let listeners: Array<[string, (payload: unknown) => void]> = [];
beforeEach(() => {
  bridge = installFakeBridge();
  listeners = [];
  signIn.setState({ user: { id: 1, nickname: "灯守", avatar: "" }, isAuthenticated: true, sessionStatus: "authenticated" });
  const recorded = recordedAnswer<Record<string, unknown>>("poe_get_localization_status", "notApplied");
  status = {
    ...recorded,
    mechanism: "bundles2",
    localization: { ...(recorded.localization as object), installedLanguage: fact("zh-TW"), patchVersion: fact("3.25.1") },
    tw: { available: true, reason: null },
    cn: { available: false, reason: "missingCompatiblePackage" },
    rollbackVersions: ["3.25.0"],
    officialRepairRequired: false,
    skippedFiles: [],
    compatibilityConfirmation: null,
  };
  bridge.handlers.set("poe_validate_game_path", answerRecorded("poe_validate_game_path", "client"));
  bridge.handlers.set("poe_detect_client_type", answerRecorded("poe_detect_client_type", "bundles2"));
  bridge.handlers.set("poe_get_localization_status", () => status);
  localStorage.clear();
});
afterEach(() => {
  signIn.setState({ user: null, isAuthenticated: false, sessionStatus: "anonymous" });
  removeFakeBridge();
});
const view = windowRootPerTest();
styleSheetsPerTest(["styles/tokens.css", "styles/base.css", "styles/components.css", "styles/app.css", "pages/pages.css"]);

async function panel() {
  const controller = createLocalization(poeAdapter("poe1"), {
    get: tableGet(CATALOG, { keys: "path" }),
    invoke: (cmd, args) => invoke(cmd, args),
    signedIn: () => true,
    acquireLock: () => () => {},
    subscribe: (event, handler) => {
      listeners.push([heardEvent(event), handler]);
      return () => {
        listeners = listeners.filter(([, h]) => h !== handler);
      };
    },
  });
  await view.render(<LocalizationPanel controller={controller} gameName="流放之路" regionId={5} client="steam" folder={FOLDER} gameRunning={false} />, 4);
  return controller;
}
const text = () => (view.container.querySelector(".loc-panel") as HTMLElement).textContent ?? "";

describe("Path of Exile localization card", () => {
  it("shows the chooser with its tags and notices, the switch note, the rollback button and the community alternative", async () => {
    const controller = await panel();
    expect(controller.store.getState().poeStatusState).toBe("ready");
    const chips = [...view.container.querySelectorAll("[data-language]")].map((n) => n.textContent);
    expect(chips).toEqual(["简体中文等待新版", "繁體中文已安装"]);
    expect(text()).toContain("这一版游戏的简体中文包还没出");
    expect(text()).toContain("现在可以先装繁體中文。");
    // The installed language's plan is preferred over the locale's while Simplified is not allowed.
    expect([controller.store.getState().packId, controller.store.getState().planSource]).toEqual([10, "default"]);
    expect(text()).not.toContain("当前装的是繁體中文");
    // Once Simplified is allowed, the player's choice of it stands and the switch is announced.
    status = { ...status, cn: { available: true, reason: null } };
    await act(async () => {
      await controller.readStatus();
      controller.selectPlan(9);
      await settle();
    });
    expect(text()).toContain("当前装的是繁體中文，安装简体中文前会先还原成游戏原版。");
    expect(view.buttonNamed("回退到 3.25.0")?.disabled).toBe(false);
    expect(view.container.querySelector("[data-poe-chronicle]")?.hasAttribute("open")).toBe(false);
    expect(view.buttonNamed("还原成游戏原版")?.disabled).toBe(false);
  });

  it("records the setup guide's acknowledgement", async () => {
    await panel();
    const setup = view.container.querySelector<HTMLElement>("[data-poe-setup]")!;
    expect(setup.getAttribute("data-poe-setup")).toBe("pending");
    // The row's texts stand apart, not run together.
    expect([...setup.children].slice(0, 3).map((e) => e.textContent)).toEqual(["游戏内设置", "显示语言选繁體中文 · 聊天频道按需切换", "第一次装好后，请按说明在游戏里设置一次。"]);
    expect(getComputedStyle(setup).display).toBe("flex");
    expect(getComputedStyle(setup).columnGap).not.toBe("normal");
    await view.click("查看设置说明", 2);
    expect(document.body.textContent).toContain("在游戏里打开中文");
    // The guide is a dialog above the window.
    const done = [...document.body.querySelectorAll("button")].find((b) => b.textContent === "我设置好了");
    await act(async () => {
      done!.click();
      await settle();
    });
    expect(view.container.querySelector("[data-poe-setup]")?.getAttribute("data-poe-setup")).toBe("acknowledged");
    expect(localStorage.getItem("ridod.poeSetupAcknowledgements")).toContain("zh-TW");
  });

  it("shows a failure with a Path of Exile code by its own text", async () => {
    const controller = await panel();
    bridge.handlers.set("poe_prepare_language_patch", () => {
      throw "没有兼容的上一版汉化: none";
    });
    await act(async () => {
      await controller.rollback("3.25.0");
      await settle();
    });
    expect(view.container.querySelector("[data-poe-error]")?.getAttribute("data-poe-error")).toBe("poe.error.noPreviousVersion");
    expect(text()).toContain("没有能回退到的上一版汉化。");
    expect(bridge.callsOf("poe_prepare_language_patch")).toEqual([{ installPath: FOLDER, language: "zh-TW", serverRegionId: 5, previousVersion: "3.25.0" }]);
  });
  it("shows the bundle client's version card from the folder's status", async () => {
    status = { ...status, cn: { available: true, reason: null }, localization: { ...(status.localization as object), installedLanguage: { ...fact("zh-CN"), state: "stale" }, patchVersion: fact("3.25.0") } };
    await panel();
    const card = view.container.querySelector("[data-poe-version]") as HTMLElement;
    expect([...card.querySelectorAll("[data-badge]")].map((b) => b.getAttribute("data-badge"))).toEqual(["version.badge.update"]);
    expect(card.querySelector("[data-poe-installed]")?.textContent).toBe("3.25.0 · 简体中文");
    expect(card.textContent).toContain("有汉化文件被改回去了");
    // The record-based card and its sub line stay away; an update installs without asking.
    expect(view.container.querySelectorAll(".loc-panel__version-head")).toHaveLength(1);
    expect(text()).not.toContain("还没装汉化");
    expect(view.buttonNamed("更新汉化")?.disabled).toBe(false);
  });

  it("tells a stopped language switch, then offers the restore a failed write needs", async () => {
    status = { ...status, cn: { available: true, reason: null } };
    const controller = await panel();
    await act(async () => {
      controller.selectPlan(9);
      await settle();
    });
    bridge.handlers.set("poe_reset_localization", () => {
      throw "恢复文件失败: locked";
    });
    await view.click("安装汉化", 6);
    expect(view.container.querySelector("span[data-task=error]")?.textContent).toBe("汉化没能还原");
    expect(view.container.querySelector("[data-poe-switch]")?.textContent).toBe("还原繁體中文没有完成，没有继续安装。");

    bridge.handlers.set("poe_reset_localization", answerRecorded("poe_reset_localization", "restored"));
    bridge.handlers.set("poe_prepare_language_patch", answerRecorded("poe_prepare_language_patch", "plan", (p) => ({ ...(p as object), planId: "p", expiresAt: 9e9 })));
    bridge.handlers.set("poe_apply_language_patch", () => {
      throw "汉化写入校验失败: index";
    });
    await act(async () => {
      controller.dismiss();
      await settle();
    });
    await view.click("安装汉化", 8);
    expect(view.container.querySelector("span[data-task=error]")?.textContent).toBe("汉化没装上");
    expect([...view.container.querySelectorAll("[data-poe-error]")].map((n) => n.textContent)).toEqual(["已还原成游戏原版，但新语言没装上，可以重试。"]);
    expect(view.container.querySelector("[data-poe-switch]")).toBeNull();
    // The card's restore is the only one; the install waits for it.
    const restores = [...view.container.querySelectorAll("button")].filter((b) => b.textContent === "还原成游戏原版");
    expect(restores).toHaveLength(1);
    expect(restores[0]!.closest(".loc-panel__task-actions")).not.toBeNull();
    expect(view.buttonNamed("安装汉化")?.disabled).toBe(true);
    await view.click("还原成游戏原版", 2);
    expect(text()).toContain("要把游戏文件还原成原版吗？汉化会被移除。");
    // Once the card is closed, the hint says why nothing else may be installed.
    await act(async () => {
      controller.dismiss();
      await settle();
    });
    expect(view.container.querySelector(".loc-panel__hint")?.textContent).toBe("写入后的校验没通过，请先还原成游戏原版。");
  });
  it("explains on the official client that a packaged install is put back by its platform, and restores elsewhere", async () => {
    const cases: Array<[string, "ggpk" | "bundles2", string, string | null]> = [
      ["the official client", "ggpk", "这个游戏的汉化不能在这里还原，请在游戏平台里验证游戏文件。", null],
      ["the bundle client", "bundles2", "要把游戏文件还原成原版吗？汉化会被移除。", "restored"],
    ];
    for (const [label, client, shown, restored] of cases) {
      view.unmount();
      bridge.calls = [];
      bridge.handlers.set("poe_detect_client_type", answerRecorded("poe_detect_client_type", client));
      bridge.handlers.set("poe_reset_localization", answerRecorded("poe_reset_localization", "restored"));
      status = { ...status, mechanism: client };
      const controller = await panel();
      await act(async () => {
        controller.selectPlan(10);
        await settle();
      });
      await view.click("还原成游戏原版", 2);
      expect(text(), label).toContain(shown);
      if (restored === null) {
        // Neither the notice nor the flow itself restores here.
        await view.click("知道了", 2);
        expect(text(), label).not.toContain(shown);
        await act(async () => {
          await controller.restore();
          await settle();
        });
        expect(bridge.callsOf("poe_reset_localization"), label).toEqual([]);
      } else {
        await act(async () => {
          [...view.container.querySelectorAll("button")].find((b) => b.textContent === "还原")!.click();
          for (let i = 0; i < 6; i += 1) await settle();
        });
        expect(bridge.callsOf("poe_reset_localization"), label).toHaveLength(1);
      }
    }
  });

  it("cancels the package download from the status card, once", async () => {
    status = { ...status, cn: { available: true, reason: null } };
    const controller = await panel();
    await act(async () => {
      controller.selectPlan(9);
      await settle();
    });
    let refuse!: (e: unknown) => void;
    let answer!: (v: boolean) => void;
    bridge.handlers.set("poe_download_language_package", () => new Promise((_, reject) => (refuse = reject)));
    bridge.handlers.set("poe_cancel_language_download", () => new Promise((resolve) => (answer = resolve)));
    await view.click("安装汉化", 4);
    // The download's bytes arrive as its first progress: the card's stage becomes downloading.
    const operationId = (bridge.callsOf("poe_download_language_package")[0] as { operationId: string }).operationId;
    await act(async () => {
      for (const [event, handler] of listeners) {
        if (event === "poe://localization-download-progress") handler({ installPath: FOLDER, serverRegionId: 5, operationId, bytesDownloaded: 1048576, totalBytes: 10485760 });
      }
      await settle();
    });
    expect(text()).toContain("1.0 / 10.0 MB");
    const cancel = () => view.container.querySelector("[data-poe-cancel]") as HTMLButtonElement | null;
    expect(cancel()?.closest("[role=status]")).not.toBeNull();
    expect(cancel()?.disabled).toBe(false);
    await act(async () => {
      cancel()!.click();
      await settle();
    });
    expect(cancel()?.disabled).toBe(true);
    expect(bridge.callsOf("poe_cancel_language_download")).toHaveLength(1);
    await act(async () => {
      answer(true);
      refuse("poe_cn_download_cancelled");
      await settle();
      await settle();
    });
    expect([controller.store.getState().task.status, cancel()]).toEqual(["idle", null]);
  });

  it("tells the Path of Exile steps of a running task", async () => {
    const card = (task: TaskState, language: "zh-CN" | "zh-TW" | null = "zh-CN") =>
      view.render(<LocalizationTaskCard task={task} game="poe1" gameName="流放之路" version={null} maintenance={false} onDismiss={() => {}} onRetry={() => {}} poeLanguage={language} />);
    const shown = () => view.container.textContent ?? "";
    await card({ status: "working", error: null, kind: "install", progress: { stage: "preparing", percent: null, fromCache: false, units: { done: 2, total: 5 } }, lastEventAt: 0 });
    expect(shown()).toContain("正在准备汉化补丁");
    expect(shown()).toContain("已处理 2 / 5");
    expect(shown()).toContain("简体中文要改的文件比较多");
    expect(shown()).not.toContain("这一步要久一点");
    await card({ status: "working", error: null, kind: "install", progress: { stage: "preparing", percent: null, fromCache: false }, lastEventAt: 0 }, "zh-TW");
    expect(shown()).not.toContain("简体中文要改的文件比较多");
    await card({ status: "working", error: null, kind: "install", poeDownloadOnly: true, progress: { stage: "downloading", percent: null, fromCache: false }, lastEventAt: 0 });
    expect(view.container.querySelector("strong")?.textContent).toBe("正在检查汉化包");
    // Without a cancel handed in there is no cancel button.
    expect(view.container.querySelector("[data-poe-cancel]")).toBeNull();
  });
  it("blocks the install until the folder's status is read and allows the plan", async () => {
    status = { ...status, localization: { ...(status.localization as object), installedLanguage: fact("none") }, tw: { available: false, reason: null }, rollbackVersions: [] };
    const controller = await panel();
    expect(controller.store.getState().packId).toBe(9);
    expect(view.buttonNamed("安装汉化")?.disabled).toBe(true);
    expect(view.container.querySelector(".loc-panel__hint")?.getAttribute("data-hint")).toBe("blocker.noPack");
    expect(view.container.querySelector(".loc-panel__hint")?.textContent).toBe("这个服暂时没有可装的汉化包");
    // A folder without localization has nothing to restore.
    expect(view.buttonNamed("还原成游戏原版")).toBeUndefined();
    bridge.handlers.set("poe_get_localization_status", () => {
      throw "status unreadable";
    });
    await act(async () => {
      await controller.readStatus();
      await settle();
    });
    expect(view.buttonNamed("安装汉化")?.disabled).toBe(true);
    expect(view.container.querySelector(".loc-panel__hint")?.getAttribute("data-hint")).toBe("plan.error");
    status = { ...status, cn: { available: true, reason: null } };
    bridge.handlers.set("poe_get_localization_status", () => status);
    await act(async () => {
      await controller.readStatus();
      await settle();
    });
    expect(view.buttonNamed("安装汉化")?.disabled).toBe(false);
  });
  it("tells a second-game install that skipped the language slot instead of the usual success", async () => {
    const done: TaskState = { status: "success", error: null, kind: "install", progress: { stage: "complete", percent: null, fromCache: false } };
    const cases: Array<[{ skippedCount: number } | null, string]> = [
      [{ skippedCount: 3 }, "汉化已装好，语言设置没有改动，有 3 个文件保持原样。"],
      [{ skippedCount: 0 }, "汉化已装好，语言设置没有改动。"],
      [null, "流放之路 2 的汉化已装好，版本 0.3.1。"],
    ];
    for (const [slotSkipped, line] of cases) {
      await view.render(<LocalizationTaskCard task={done} game="poe2" gameName="流放之路 2" version="0.3.1" maintenance={false} onDismiss={() => {}} onRetry={() => {}} slotSkipped={slotSkipped} />);
      const lines = [...view.container.querySelectorAll(".notice__detail")].map((n) => n.textContent);
      expect(lines[0]).toBe(line);
      expect(lines.filter((l) => l?.startsWith("流放之路 2 的汉化已装好")).length).toBe(slotSkipped ? 0 : 1);
    }
  });
});
