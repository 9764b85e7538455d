// The localization panel's task card and restore in the window, over the
// real flow: the catalogue answered by a table of paths, the back end by the
// fake bridge. What the player can press after each outcome, and what that
// asks of the back end.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { signIn } from "../auth";
import { installFakeBridge, removeFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { answerRecorded, recordedAnswer } from "../test/wire";
import { localizationOver, LOSTARK_LISTS, tableGet } from "../test/localizationKit";
import { windowRootPerTest } from "../test/windowRoot";
import { LocalizationPanel } from "./LocalizationPanel";

const PANEL_CATALOG: Record<string, unknown> = {
  ...LOSTARK_LISTS,
  "games/lostark/localization/languagePacks/versions/latest": { version: "2.0.1" },
  "games/lostark/localization/languagePacks": [{ id: 7, serverRegionId: 1, platformId: 1, languageId: 1, fontId: 2, downloadURL: "https://dl.example/p.zip" }],
};

let browsed = 0;
let used = 0;
let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.handlers.set("lostark_validate_game_path", answerRecorded("lostark_validate_game_path", "found"));
  browsed = 0;
  used = 0;
  signIn.setState({ user: { id: 42, nickname: "灯守", avatar: "" }, isAuthenticated: true, sessionStatus: "authenticated" });
});
afterEach(() => {
  vi.useRealTimers();
  signIn.setState({ user: null, isAuthenticated: false, sessionStatus: "anonymous" });
  removeFakeBridge();
});

// The same lists for Aion 2, the one game of these whose install may ask first.
const AION2_CATALOG: Record<string, unknown> = Object.fromEntries(Object.entries(PANEL_CATALOG).map(([path, answer]) => [path.replace("games/lostark/", "games/aion2/"), answer]));

function panelFlow(listeners?: Array<(payload: unknown) => void>, game = "lostark") {
  return localizationOver(game, tableGet(game === "aion2" ? AION2_CATALOG : PANEL_CATALOG, { keys: "path" }), {
    subscribe: (_event, handler) => {
      listeners?.push(handler);
      return () => listeners?.splice(listeners.indexOf(handler), 1);
    },
  });
}

const view = windowRootPerTest();
async function show(controller: ReturnType<typeof panelFlow>, regionId = 1) {
  await view.render(<LocalizationPanel controller={controller} gameName="命运方舟" regionId={regionId} client={undefined} folder={"D:\\LA"} gameRunning={false} onBrowse={() => (browsed += 1)} onUsed={() => (used += 1)} />, 6);
}
/** Shows a new flow in a new tree, as a page opened again would. */
async function showAfresh(controller: ReturnType<typeof panelFlow>) {
  view.unmount();
  await show(controller);
}
const button = (text: string) => [...view.container.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement | undefined;
async function press(text: string) {
  const b = button(text);
  expect(b, text).toBeDefined();
  expect(b!.disabled, text).toBe(false);
  await act(async () => {
    b!.click();
    for (let i = 0; i < 6; i += 1) await settle();
  });
}
const panelText = () => (view.container.querySelector(".loc-panel") as HTMLElement).textContent ?? "";

describe("localization panel tasks", () => {
  it("restores after the player confirms, and says what the restore left", async () => {
    bridge.handlers.set("find_localization_record_by_path", answerRecorded("find_localization_record_by_path", "found", (r) => ({ ...(r as object), serverRegionId: 1, platformId: 1, languageId: 1, fontId: 2, version: "2.0.1", installPath: "D:\\LA", installedAt: 1 })));
    bridge.handlers.set("lostark_reset_localization", answerRecorded("lostark_reset_localization", "keptAndStale", (r) => ({ ...(r as object), kept: 2, stale: 0 })));
    const controller = panelFlow();
    await show(controller);
    expect(view.container.querySelector("[data-version]")?.getAttribute("data-version")).toBe("current");
    expect(panelText()).toContain("已装最新版 2.0.1");
    await press("还原");
    expect(panelText()).toContain("还原会把汉化改过的文件换回原版");
    expect(bridge.callsOf("lostark_reset_localization")).toEqual([]);
    await act(async () => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
      await settle();
    });
    expect(panelText()).not.toContain("还原会把汉化改过的文件换回原版");
    await press("还原");
    const ok = [...view.container.querySelectorAll(".notice button")].find((b) => b.textContent === "还原") as HTMLButtonElement;
    await act(async () => {
      ok.click();
      for (let i = 0; i < 6; i += 1) await settle();
    });
    expect(bridge.callsOf("lostark_reset_localization")).toEqual([{ installPath: "D:\\LA" }]);
    expect(panelText()).toContain("已还原");
    expect(panelText()).toContain("有 2 个文件游戏自己更新过");
    expect(used).toBe(1);
    // Nothing is left to restore: the record went with the install.
    bridge.handlers.set("find_localization_record_by_path", answerRecorded("find_localization_record_by_path", "none"));
    await press("知道了");
    expect(button("还原")?.disabled).toBe(true);
  });

  it("offers a retry only where it can help, and keeps a lost record to a warning", async () => {
    const cases: Array<[string, string, string, string[], string[]]> = [
      ["not built", "Command lostark_execute_localization is not built yet", "出了点问题，可以重试", ["重试", "联系客服"], []],
      ["engine blocked", "系统拦下了汉化引擎", "系统拦下了汉化组件", ["联系客服"], ["重试"]],
      ["folder wrong", "D:\\LA\\EFGame 下未找到 font.lpk", "这个目录里没有《命运方舟》的游戏文件", ["浏览…", "联系客服"], ["重试"]],
    ];
    for (const [name, text, summary, shown, hidden] of cases) {
      bridge.handlers.set("lostark_execute_localization", () => {
        throw text;
      });
      const controller = panelFlow();
      await showAfresh(controller);
      await press("安装汉化");
      expect(panelText(), name).toContain("汉化没装上");
      expect(panelText(), name).toContain(summary);
      for (const label of shown) expect(button(label), `${name}: ${label}`).toBeDefined();
      for (const label of hidden) expect(button(label), `${name}: ${label}`).toBeUndefined();
    }
    await press("浏览…");
    expect(browsed).toBe(1);
    // The install went in but its record was not written.
    bridge.handlers.set("lostark_execute_localization", answerRecorded("lostark_execute_localization", "installed"));
    bridge.handlers.set("save_localization_record", () => {
      throw "写入记录文件失败: disk full";
    });
    const controller = panelFlow();
    await showAfresh(controller);
    await press("安装汉化");
    expect(panelText()).toContain("汉化已装好，但没记下安装信息");
    expect(panelText()).toContain("不影响玩游戏，只是下次的版本对比可能不准。");
    expect([button("重试"), button("联系客服"), button("知道了")?.textContent]).toEqual([undefined, undefined, "知道了"]);
  });

  it("asks before installing over files that do not match, and installs with the player's word", async () => {
    const written = (name: string, over: Record<string, unknown>) => ({ ...recordedAnswer<Record<string, unknown>>("aion2_execute_localization", name), ...over });
    const answers: unknown[] = [
      written("needsConfirmationSkipMismatched", { mismatchCount: 3, confirmationToken: "t1" }),
      written("installedSkippingMismatched", { mismatchCount: 3, skippedCount: 3, writtenCount: 8 }),
    ];
    bridge.handlers.set("aion2_validate_game_path", answerRecorded("aion2_validate_game_path", "found"));
    bridge.handlers.set("aion2_execute_localization", () => answers.shift());
    const controller = panelFlow(undefined, "aion2");
    await show(controller);
    await press("安装汉化");
    expect(panelText()).toContain("有 3 个游戏文件和汉化包对应的游戏版本不一样");
    expect(panelText()).toContain("游戏版本和汉化包不完全一致：有 3 个文件对不上。");
    await press("照样安装");
    expect((bridge.callsOf("aion2_execute_localization")[1] as Record<string, unknown>).confirmationToken).toBe("t1");
    expect(panelText()).toContain("汉化已装好，有 3 个和游戏版本对不上的文件保持原样。");
    expect(button("照样安装")).toBeUndefined();
  });

  it("tells a slow step, the downloaded size and a stalled download by the clock", async () => {
    vi.useFakeTimers({ now: 5_000_000 });
    const listeners: Array<(payload: unknown) => void> = [];
    let finish: (v: unknown) => void = () => {};
    bridge.handlers.set("lostark_execute_localization", () => new Promise((resolve) => (finish = resolve)));
    const controller = panelFlow(listeners);
    await show(controller);
    const emitNow = async (payload: unknown) =>
      act(async () => {
        for (const listener of [...listeners]) listener(payload);
        await settle();
      });
    const wait = async (ms: number) =>
      act(async () => {
        vi.advanceTimersByTime(ms);
        await settle();
      });
    await act(async () => {
      button("安装汉化")!.click();
      await settle();
    });
    await emitNow({ stage: "installing" });
    await wait(19_000);
    expect(panelText()).not.toContain("这一步要久一点");
    await wait(2_000);
    expect(panelText()).toContain("这一步要久一点，请稍等。");
    await emitNow({ stage: "downloading", total_bytes: 0, bytes_downloaded: 1_572_864 });
    expect(panelText()).toContain("已下载 1.5 MB");
    await wait(30_000);
    expect(panelText()).toContain("下载好像卡住了");
    expect(panelText()).toContain("已经 30 秒没有收到新数据");
    expect(button("联系客服")).toBeDefined();
    await emitNow({ stage: "downloading", percentage: 50, total_bytes: 4_194_304, bytes_downloaded: 2_097_152 });
    expect(panelText()).not.toContain("下载好像卡住了");
    expect(panelText()).toContain("2.0 / 4.0 MB");
    await act(async () => {
      finish(recordedAnswer("lostark_execute_localization", "installed"));
      for (let i = 0; i < 10; i += 1) await settle();
    });
    expect(panelText()).toContain("汉化已装好");
  });

  it("asks for changed files again when the window regains focus, at most every five seconds", async () => {
    vi.useFakeTimers({ now: 7_000_000 });
    bridge.handlers.set("install_drift", answerRecorded("install_drift", "none"));
    const controller = panelFlow();
    await show(controller);
    const asked = () => bridge.callsOf("install_drift").length;
    const before = asked();
    const focus = async () =>
      act(async () => {
        window.dispatchEvent(new Event("focus"));
        for (let i = 0; i < 4; i += 1) await settle();
      });
    await focus();
    expect(asked()).toBe(before);
    vi.advanceTimersByTime(5_000);
    await focus();
    expect(asked()).toBe(before + 1);
  });

  it("shows only the busy region while the game installs for another region", async () => {
    let finish: (v: unknown) => void = () => {};
    bridge.handlers.set("lostark_execute_localization", () => new Promise((resolve) => (finish = resolve)));
    const controller = panelFlow();
    await show(controller);
    await act(async () => {
      button("安装汉化")!.click();
      await settle();
    });
    await show(controller, 2);
    expect(panelText()).toContain("命运方舟 · 美服正在安装或还原");
    expect(button("安装汉化")?.disabled).toBe(true);
    expect(controller.store.getState().pendingRegion).toBe(2);
    await act(async () => {
      finish(recordedAnswer("lostark_execute_localization", "installed"));
      for (let i = 0; i < 10; i += 1) await settle();
    });
    expect(controller.store.getState().regionId).toBe(2);
    expect(panelText()).not.toContain("正在安装或还原");
  });
});
