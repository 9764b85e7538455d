// The VevidovORO mods area in the window over the real controller and the
// fake bridge: the status report's rows, a switch that sends its command,
// the running operation's progress, a failure kept with its retry, and the
// confirmation before a removal.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { consent } from "../app/services";
import { CURRENT_CONSENT } from "../flows/consent";
import { pbzModsCatalog } from "../mods";
import { installFakeBridge, removeFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { catalogImage, catalogMod, catalogView, modsFailure, modsReport, modsRow } from "../test/modsWire";
import { recordedAnswer, recordedError } from "../test/wire";
import { windowRootPerTest } from "../test/windowRoot";
import { ModsArea } from "./ModsArea";

const ROOT = "D:\\Games\\VevidovORO";
const CATALOG = {
  catalog: {
    mods: [
      catalogMod("tide-core", { name: "潮汐核心", summary: "基础库", version: "1.2.0", upstream: { authors: ["阿潮"], provider: "社区", updatedAt: "2026-10-01" }, distribution: { mode: "mirror" } }),
      catalogMod("tide-hud", { name: "潮汐界面", summary: "界面", version: "2.0.0", upstream: { authors: ["阿潮"], updatedAt: "2026-11-01" }, distribution: { mode: "mirror" }, dependencies: [{ kind: "required", modId: "tide-core", version: "1.0.0" }] }),
    ],
  },
  stale: false,
};
const row = (modId: string, over: Record<string, unknown> = {}) => modsRow(modId, { installedVersion: "1.2.0", ...over });
const report = (rows: unknown[], extra: Record<string, unknown> = {}) => modsReport(rows, { opId: "1", ...extra });

let bridge: FakeBridge;
let nextEventId = 1;

function deliver(event: string, payload: unknown): void {
  for (const args of bridge.callsOf("shell:event_listen") as { event: string; handler: number }[]) {
    if (args.event === event) act(() => bridge.runCallback(args.handler, { event, id: 0, payload }));
  }
}

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.handlers.set("shell:event_listen", () => nextEventId++);
  bridge.handlers.set("mods_catalog_load", () => catalogView(CATALOG.catalog.mods, { stale: false }));
  bridge.handlers.set("mods_status", () => report([row("tide-core"), row("tide-hud", { installedVersion: null, desiredEnabled: false, appliedEnabled: false, state: "notInstalled" })]));
  consent.store.setState({ acceptedVersion: CURRENT_CONSENT });
  pbzModsCatalog.store.setState({ mods: null, stale: false, notice: null, loading: false });
});
afterEach(() => {
  removeFakeBridge();
  consent.store.setState({ acceptedVersion: null });
});

const view = windowRootPerTest();
const rowOf = (id: string) => view.container.querySelector(`.mods-row[data-mod="${id}"]`);
const tileOf = (id: string) => view.container.querySelector(`.mods-tile[data-mod="${id}"]`);

describe("mods area", () => {
  it("asks for a folder before installing, and loads the catalogue on the visit", async () => {
    await view.render(<ModsArea folder={null} gameRunning={false} runtime={null} />, 4);
    expect(bridge.callsOf("mods_catalog_load")).toContainEqual({ game: "pbz", trigger: "page" });
    expect(tileOf("tide-core")?.textContent).toContain("先在上面选择游戏安装位置。");
    expect(bridge.callsOf("mods_status")).toEqual([]);
    await act(async () => {
      tileOf("tide-hud")!.querySelector<HTMLButtonElement>(".mods-tile__open")!.click();
      await settle();
    });
    const drawer = document.querySelector(".mods-drawer") as HTMLElement;
    expect(drawer.textContent).toContain("作者：阿潮");
    expect(drawer.textContent).toContain("需要潮汐核心");
    const install = [...drawer.querySelectorAll("button")].find((b) => b.textContent === "安装")!;
    expect(install.disabled).toBe(true);
  });

  it("lists the installed mods, checks the runtime and switches a mod off through its command", async () => {
    bridge.handlers.set("mods_set_enabled", () => report([row("tide-core", { desiredEnabled: false, state: "disabled" })]));
    await view.render(<ModsArea folder={ROOT} gameRunning={false} runtime={null} />, 6);
    expect(bridge.callsOf("runtime_check")).toContainEqual({ game: "pbz", root: ROOT });
    expect(rowOf("tide-core")?.textContent).toContain("潮汐核心");
    expect(rowOf("tide-hud")).toBeNull();
    expect(tileOf("tide-core")?.textContent).toContain("已安装");
    const toggle = rowOf("tide-core")!.querySelector<HTMLButtonElement>('[role="switch"]')!;
    await act(async () => {
      toggle.click();
      for (let i = 0; i < 6; i += 1) await settle();
    });
    expect(bridge.callsOf("mods_set_enabled")).toEqual([{ game: "pbz", root: ROOT, modId: "tide-core", enabled: false, cascade: null, replace: [] }]);
    expect(rowOf("tide-core")?.textContent).toContain("已停用");
  });

  it("keeps a mod's install button off while its row says the program must be updated first", async () => {
    const refused = { installedVersion: null, desiredEnabled: false, appliedEnabled: false, state: "notInstalled" };
    const cases: Array<[string, Record<string, unknown>, boolean]> = [
      ["needs a newer program", { ...refused, reason: "needsLanternhallUpdate" }, true],
      ["installable", refused, false],
    ];
    for (const [label, over, off] of cases) {
      bridge.handlers.set("mods_status", () => report([row("tide-core"), row("tide-hud", over)]));
      await view.render(<ModsArea folder={ROOT} gameRunning={false} runtime={null} />, 6);
      const install = tileOf("tide-hud")!.querySelector<HTMLButtonElement>("button:last-of-type")!;
      expect([install.textContent, install.disabled], label).toEqual(["安装", off]);
      if (off) expect(tileOf("tide-hud")?.textContent, label).toContain("先更新Lanternhall，才能用这个 Mod。");
      view.unmount();
    }
  });

  it("shows the running install's progress and keeps a failure with its retry", async () => {
    let fail: (e: unknown) => void = () => {};
    bridge.handlers.set("mods_install", () => new Promise((_, reject) => (fail = reject)));
    await view.render(<ModsArea folder={ROOT} gameRunning={false} runtime={null} />, 6);
    const install = tileOf("tide-hud")!.querySelector<HTMLButtonElement>("button:last-of-type")!;
    expect(install.textContent).toBe("安装");
    await act(async () => {
      install.click();
      await settle();
    });
    expect(bridge.callsOf("mods_install")).toEqual([{ game: "pbz", root: ROOT, modIds: ["tide-hud"], replace: [] }]);
    deliver("mods://progress", { game: "pbz", root: ROOT, opId: "9", modId: "tide-hud", stage: "downloading", received: 50, total: 200 });
    expect(tileOf("tide-hud")?.textContent).toContain("正在下载 25%");
    expect(view.container.textContent).toContain("正在安装「潮汐界面」…");
    bridge.handlers.set("mods_status", () =>
      report([row("tide-core"), row("tide-hud", { installedVersion: null, desiredEnabled: false, state: "notInstalled", reason: "failed" })], {
        lastFailure: modsFailure({ opId: "9", modIds: ["tide-hud"], rollback: "clean", reason: "failed" }),
      }),
    );
    await act(async () => {
      fail({ ...recordedError<Record<string, unknown>>("mods_install", "diskFull"), opId: "9", osCode: null, message: "下载中断" });
      for (let i = 0; i < 8; i += 1) await settle();
    });
    expect(tileOf("tide-hud")?.textContent).toContain("没装上，游戏文件已恢复原样。");
    expect(tileOf("tide-hud")?.querySelector("button:last-of-type")?.textContent).toBe("重试");
  });

  it("keeps the running operation's answer when the game starts meanwhile", async () => {
    let finish: (v: unknown) => void = () => {};
    bridge.handlers.set("mods_install", () => new Promise((resolve) => (finish = resolve)));
    await view.render(<ModsArea folder={ROOT} gameRunning={false} runtime={null} />, 6);
    await act(async () => {
      tileOf("tide-hud")!.querySelector<HTMLButtonElement>("button:last-of-type")!.click();
      await settle();
    });
    await view.render(<ModsArea folder={ROOT} gameRunning runtime={null} />, 4);
    bridge.handlers.set("mods_status", () => report([row("tide-core"), row("tide-hud")]));
    await act(async () => {
      finish(report([row("tide-core"), row("tide-hud")]));
      for (let i = 0; i < 8; i += 1) await settle();
    });
    expect(rowOf("tide-hud")?.textContent).toContain("潮汐界面");
    expect(tileOf("tide-hud")?.textContent).toContain("已安装");
    expect(rowOf("tide-hud")?.textContent).not.toContain("正在下载");
    expect(rowOf("tide-hud")!.querySelector<HTMLButtonElement>('[role="switch"]')!.disabled).toBe(false);
  });

  it("after the agreement is accepted, tells the back end and dismisses the failure the missing agreement caused", async () => {
    consent.store.setState({ acceptedVersion: null });
    const failure = modsFailure({ opId: "30", modIds: ["tide-core"], rollback: "clean", reason: "consent" });
    bridge.handlers.set("mods_status", () => report([row("tide-core", { reason: "consent", state: "blocked" })], { lastFailure: failure }));
    bridge.handlers.set("mods_dismiss_failure", () => recordedAnswer("mods_dismiss_failure", "dismissed"));
    await view.render(<ModsArea folder={ROOT} gameRunning={false} runtime={null} />, 6);
    expect(view.container.textContent).toContain("同意用户协议里社区 Mod 的内容后才能用。");
    expect(tileOf("tide-hud")!.querySelector<HTMLButtonElement>("button:last-of-type")!.disabled).toBe(true);
    bridge.handlers.set("mods_status", () => report([row("tide-core")], { lastFailure: failure }));
    await act(async () => {
      consent.store.setState({ acceptedVersion: CURRENT_CONSENT });
      for (let i = 0; i < 12; i += 1) await settle();
    });
    expect(bridge.callsOf("ext_consent_sync")).toContainEqual({ version: CURRENT_CONSENT, accepted: true });
    expect(bridge.callsOf("mods_dismiss_failure")).toEqual([{ game: "pbz", root: ROOT, opId: "30" }]);
  });

  it("steps through the drawer's gallery by keyboard, leaving out the cover, and shows only image data", async () => {
    const images = ["c0", "c1", "c2"].map((digest) => catalogImage(digest.repeat(32), { width: 16, height: 9 }));
    pbzModsCatalog.store.setState({ mods: [{ ...CATALOG.catalog.mods[0]!, images }] });
    bridge.handlers.set("mods_catalog_load", () => catalogView([{ ...CATALOG.catalog.mods[0]!, images }], { stale: false }));
    bridge.handlers.set("mods_catalog_image", (args) => (args.index === 2 ? "javascript:alert(1)" : `data:image/png;base64,AA${String(args.index)}`));
    await view.render(<ModsArea folder={ROOT} gameRunning={false} runtime={null} />, 6);
    await act(async () => {
      rowOf("tide-core")!.querySelector<HTMLButtonElement>('[aria-label="详情"]')!.click();
      for (let i = 0; i < 4; i += 1) await settle();
    });
    const gallery = document.querySelector(".mods-gallery") as HTMLElement;
    const key = async (k: string) =>
      act(async () => {
        gallery.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true }));
        for (let i = 0; i < 4; i += 1) await settle();
      });
    expect(gallery.querySelector("img")?.getAttribute("src")).toBe("data:image/png;base64,AA1");
    expect(gallery.textContent).toContain("1 / 2");
    await key("ArrowRight");
    expect(gallery.textContent).toContain("2 / 2");
    expect(gallery.querySelector("img")).toBeNull();
    expect(gallery.textContent).toContain("图片没加载出来");
    await key("d");
    expect(gallery.textContent).toContain("1 / 2");
    // A picture whose bytes do not decode shows the failure text in its place.
    await act(async () => {
      gallery.querySelector("img")!.dispatchEvent(new Event("error"));
      await settle();
    });
    expect(gallery.querySelector("img")).toBeNull();
    expect(gallery.textContent).toContain("图片没加载出来");
    await key("Enter");
    expect(gallery.querySelector(".mods-gallery__large")?.textContent).toContain("Esc 关闭");
    await key("Escape");
    expect(gallery.querySelector(".mods-gallery__large")).toBeNull();
    expect(document.querySelector(".mods-gallery")).not.toBeNull();
  });

  it("offers a retry after a failed status read that checks the runtime and reads again", async () => {
    bridge.handlers.set("mods_status", () => {
      throw { ...recordedError<Record<string, unknown>>("mods_status", "gameRootMissing"), message: "读不到状态" };
    });
    await view.render(<ModsArea folder={ROOT} gameRunning={false} runtime={null} />, 6);
    expect(view.container.textContent).toContain("暂时读不到 Mod 的状态。");
    expect(tileOf("tide-core")?.textContent).toContain("暂时读不到 Mod 的状态。");
    bridge.handlers.set("mods_status", () => report([row("tide-core")]));
    const checks = bridge.callsOf("runtime_check").length;
    await view.click("重试", 6);
    expect(bridge.callsOf("runtime_check").length).toBeGreaterThan(checks);
    expect(view.container.textContent).not.toContain("暂时读不到 Mod 的状态。");
    expect(rowOf("tide-core")).not.toBeNull();
  });

  it("turns the featured strip every 8 seconds only while the window has focus and the pointer is away", async () => {
    vi.useFakeTimers();
    const focus = vi.spyOn(document, "hasFocus").mockReturnValue(true);
    try {
      const featured = ["a", "b"].map((id, i) => catalogMod(`feat-${id}`, { name: `推荐${id}`, featured: i + 1, images: [catalogImage(`${i}`.repeat(64), { width: 1, height: 1 })], distribution: { mode: "mirror" } }));
      pbzModsCatalog.store.setState({ mods: featured });
      bridge.handlers.set("mods_catalog_load", () => catalogView(featured, { stale: false }));
      view.renderNow(<ModsArea folder={null} gameRunning={false} runtime={null} />);
      const slide = () => view.container.querySelector(".mods-carousel__slide strong")?.textContent;
      expect(slide()).toBe("推荐a");
      act(() => void vi.advanceTimersByTime(8000));
      expect(slide()).toBe("推荐b");
      act(() => view.container.querySelector(".mods-carousel")!.dispatchEvent(new MouseEvent("mouseover", { bubbles: true })));
      act(() => void vi.advanceTimersByTime(16000));
      expect(slide()).toBe("推荐b");
      act(() => view.container.querySelector(".mods-carousel")!.dispatchEvent(new MouseEvent("mouseout", { bubbles: true })));
      focus.mockReturnValue(false);
      act(() => void vi.advanceTimersByTime(16000));
      expect(slide()).toBe("推荐b");
    } finally {
      focus.mockRestore();
      vi.useRealTimers();
    }
  });

  it("asks before removing a mod: cancel sends nothing, the choice sends the removal", async () => {
    bridge.handlers.set("mods_remove", () => report([]));
    await view.render(<ModsArea folder={ROOT} gameRunning={false} runtime={null} />, 6);
    const press = async (label: string, which: "first" | "last" = "first") => {
      const found = [...document.querySelectorAll("button")].filter((b) => b.textContent === label || b.getAttribute("aria-label") === label);
      expect(found.length, label).toBeGreaterThan(0);
      await act(async () => {
        (which === "first" ? found[0] : found.at(-1))!.click();
        for (let i = 0; i < 6; i += 1) await settle();
      });
    };
    await press("详情");
    await press("卸载");
    expect(document.body.textContent).toContain("移除「潮汐核心」？");
    await press("取消");
    expect(document.body.textContent).not.toContain("移除「潮汐核心」？");
    expect(bridge.callsOf("mods_remove")).toEqual([]);
    await press("卸载");
    await press("卸载", "last");
    expect(bridge.callsOf("mods_remove")).toEqual([{ game: "pbz", root: ROOT, modId: "tide-core", cascade: null }]);
  });
});
