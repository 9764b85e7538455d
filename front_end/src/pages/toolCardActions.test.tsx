// What a tool card lets the player press, over the real tool store with the
// back end's recorded answers: a failed install, a failed removal and a
// failed game runtime each keep their details folded behind one control
// that opens a small pop-over with a copy button; while
// the tool's removal runs, nothing in its action row can be pressed; and
// 打开 is not offered while the card itself says the tool opens only while
// the game runs, or while the tool's game runtime is not in place. A
// delisted tool the player took out keeps its card, with nothing to
// install, until its removal's result goes.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { signIn } from "../auth";
import { signInAs } from "../test/signedIn";
import { consent } from "../app/services";
import { CURRENT_CONSENT } from "../flows/consent";
import { toolStore } from "../game/services";
import type { RuntimeRecord } from "../game/launch";
import { installFakeBridge, removeFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { styleSheetsPerTest } from "../test/styleSheets";
import { resetToolStore } from "../test/toolStoreKit";
import { answerRecorded, recordedAnswer, recordedError, rejectRecorded } from "../test/wire";
import { windowRootPerTest } from "../test/windowRoot";
import { ToolsSection } from "./ToolsSection";

type Entry = Record<string, unknown> & { install: Record<string, unknown> };
type Probe = Record<string, unknown>;

/**
 * The back end's recorded first tool on Lost Ark's page; with `gameMod` it
 * keeps its game mod, and `listed` false has it delisted (its package kept).
 */
function answerLostArkTool(bridge: FakeBridge, gameMod: boolean, listed = true) {
  bridge.handlers.set(
    "ext_tools_manifest",
    answerRecorded<{ tools: Entry[] }>("ext_tools_manifest", "loaded", (answer) => {
      const { gameMod: mod, ...install } = answer.tools[0]!.install;
      return { ...answer, resumeTools: [], tools: [{ ...answer.tools[0]!, game: "lostark", listed, permissions: [], install: gameMod ? { ...install, gameMod: mod } : install }] };
    }),
  );
}
const probeAs = (edit: (probe: Probe) => Probe) => answerRecorded("ext_tools_probe", "probes", (probes: Probe[]) => [edit(probes[0]!)]);

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  resetToolStore(toolStore);
  bridge.handlers.set("ext_tools_running", answerRecorded("ext_tools_running", "none"));
  signInAs({ id: 42, nickname: "灯守", avatar: "" });
  consent.store.setState({ acceptedVersion: CURRENT_CONSENT });
});
afterEach(() => {
  signIn.setState({ user: null, isAuthenticated: false, sessionStatus: "anonymous" });
  removeFakeBridge();
});
const win = windowRootPerTest();
styleSheetsPerTest(["styles/tokens.css", "styles/base.css", "styles/components.css", "styles/app.css", "pages/pages.css"]);
const context = { facts: null, gameDir: "/games/lostark", region: null };
const card = () => win.container.querySelector<HTMLElement>('.tool-card[data-tool="trellan-map"]')!;
const button = (text: string) => [...card().querySelectorAll("button")].find((b) => b.textContent === text);
const show = (gameRunning = false, runtime: RuntimeRecord | null = null) =>
  win.render(<ToolsSection game="lostark" context={context} gameRunning={gameRunning} platform="Steam" runtime={runtime} accountCard={null} localization={null} />, 8);
async function press(text: string, rounds = 8) {
  await act(async () => {
    button(text)!.click();
    for (let i = 0; i < rounds; i += 1) await settle();
  });
}

describe("a tool card's failed install", () => {
  it("keeps its details behind one control, opening a small pop-over that copies them", async () => {
    answerLostArkTool(bridge, false);
    bridge.handlers.set("ext_tools_probe", probeAs((p) => ({ ...p, install: "notInstalled", version: null })));
    bridge.handlers.set("ext_tool_install", rejectRecorded("ext_tool_install", "installFailed"));
    const written: string[] = [];
    vi.spyOn(navigator.clipboard, "writeText").mockImplementation(async (text: string) => void written.push(text));
    await show();
    await press("安装", 16);
    const notice = card().querySelector<HTMLElement>(".notice--destructive")!;
    const raw = recordedError<{ raw: string }>("ext_tool_install", "installFailed").raw;
    // Folded: the note names the failure; its details are not on the card.
    expect(notice.textContent).not.toContain(raw);
    const toggle = [...notice.querySelectorAll("button")].find((b) => b.textContent === "详细信息")!;
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    await act(async () => {
      toggle.click();
      await settle();
    });
    const popover = notice.querySelector<HTMLElement>('[role="dialog"]')!;
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    const lines = popover.querySelector("pre")!.textContent!.split("\n");
    expect(lines).toHaveLength(2);
    expect(lines[1]).toBe(raw);
    expect([getComputedStyle(popover).position, getComputedStyle(popover).maxWidth, getComputedStyle(popover).maxHeight, getComputedStyle(popover).overflow]).toEqual(["fixed", "360px", "220px", "auto"]);
    await act(async () => {
      [...popover.querySelectorAll("button")].find((b) => b.textContent === "复制")!.click();
      await settle();
    });
    expect(written).toEqual([lines.join("\n")]);
    expect(popover.querySelector("button")?.textContent).toBe("已复制");
    // Escape closes it.
    await act(async () => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
      await settle();
    });
    expect(notice.querySelector('[role="dialog"]')).toBeNull();
  });

  it("breaks a detail line at its spaces, not inside a word", async () => {
    const line = document.createElement("span");
    line.className = "notice__detail";
    win.container.appendChild(line);
    // An unset word-break is the normal one: words are kept whole.
    expect([getComputedStyle(line).wordBreak || "normal", getComputedStyle(line).overflowWrap]).toEqual(["normal", "anywhere"]);
  });
});

/** Opens the details behind a notice's one control and copies them; the pop-over and what the clipboard got. */
async function openAndCopy(notice: HTMLElement, title: string) {
  const written: string[] = [];
  vi.spyOn(navigator.clipboard, "writeText").mockImplementation(async (text: string) => void written.push(text));
  const toggle = [...notice.querySelectorAll("button")].find((b) => b.textContent === title)!;
  await act(async () => {
    toggle.click();
    await settle();
  });
  const popover = notice.querySelector<HTMLElement>('[role="dialog"]')!;
  await act(async () => {
    [...popover.querySelectorAll("button")].find((b) => b.textContent === "复制")!.click();
    await settle();
  });
  return { popover, text: popover.querySelector("pre")!.textContent, written };
}

describe("every other failure on a tool card", () => {
  // A removal whose uninstaller exited with an error, as the back end words it.
  const uninstallDetail = "卸载工具失败: exit 1";
  it.each<[string, () => Promise<void>, string, string, string]>([
    [
      "a removal whose uninstall step failed",
      async () => {
        answerLostArkTool(bridge, false);
        bridge.handlers.set("ext_tools_probe", probeAs((p) => p));
        bridge.handlers.set(
          "ext_tool_remove",
          answerRecorded<{ steps: Array<Record<string, unknown>> }>("ext_tool_remove", "uninstallFailed", (answer) => ({
            steps: answer.steps.map((s) => (s.step === "uninstall" ? { ...s, detail: uninstallDetail } : s)),
          })),
        );
        await show();
        await press("更多");
        await press("卸载", 16);
      },
      "没能卸载干净",
      "详细信息",
      `uninstall: ${uninstallDetail}`,
    ],
    [
      "a game runtime that failed",
      async () => {
        answerLostArkTool(bridge, true);
        bridge.handlers.set("ext_tools_probe", probeAs((p) => p));
        await show(false, recordedAnswer<RuntimeRecord>("runtime_status", "failed"));
      },
      "没有写入游戏目录的权限。",
      "详细信息",
      `${recordedAnswer<{ detail: { message: string } }>("runtime_status", "failed").detail.message}\n系统错误码 ${recordedAnswer<{ detail: { osCode: number } }>("runtime_status", "failed").detail.osCode}`,
    ],
  ])("opens its details in the same pop-over that copies them: %s", async (_label, arrange, says, title, details) => {
    await arrange();
    const notice = [...card().querySelectorAll<HTMLElement>(".notice")].find((n) => n.textContent!.includes(says))!;
    // Folded: no fold-out, and the details are not on the card until asked for.
    expect(notice.querySelector("details")).toBeNull();
    expect(notice.textContent).not.toContain(details.split("\n")[0]);
    const { popover, text, written } = await openAndCopy(notice, title);
    expect(text).toBe(details);
    expect(written).toEqual([details]);
    expect([getComputedStyle(popover).position, getComputedStyle(popover).maxWidth, getComputedStyle(popover).maxHeight]).toEqual(["fixed", "360px", "220px"]);
  });

  it("shows a blocked game runtime's explanation with no empty details control, the back end giving it none", async () => {
    answerLostArkTool(bridge, true);
    bridge.handlers.set("ext_tools_probe", probeAs((p) => p));
    await show(false, recordedAnswer<RuntimeRecord>("runtime_status", "gameRunning"));
    const notice = card().querySelector<HTMLElement>(".notice--info")!;
    expect(notice.textContent!.length).toBeGreaterThan(0);
    expect([...notice.querySelectorAll("button, details")].map((e) => e.textContent)).toEqual([]);
  });
});

describe("a tool card's action row", () => {
  it("offers nothing to press while the tool's removal runs", async () => {
    answerLostArkTool(bridge, false);
    bridge.handlers.set("ext_tools_probe", probeAs((p) => p));
    bridge.handlers.set("ext_tool_remove", () => new Promise(() => {}));
    await show();
    await press("更多");
    await press("卸载");
    expect(card().querySelector(".tool-card__name .muted")?.textContent).toBe("正在卸载…");
    const row = [...card().querySelectorAll<HTMLButtonElement>(".tool-card__actions button")];
    expect(row.map((b) => b.textContent)).toEqual(["打开", "", "更多"]);
    expect(row.map((b) => b.disabled)).toEqual([true, true, true]);
  });

  // A delisted tool's line says why 打开 is off, as a listed one's does; that
  // it is delisted the card's note keeps saying.
  it.each<[string, boolean, boolean, string, boolean]>([
    ["listed, the game closed", true, false, "已安装 v1.6.2 · 游戏开着时才能打开", true],
    ["listed, the game running", true, true, "已是最新", false],
    ["delisted, the game closed", false, false, "已安装 v1.6.2 · 游戏开着时才能打开", true],
    ["delisted, the game running", false, true, "已下架", false],
  ])("says on a VevidovORO tool's card that it opens only with the game: %s", async (_label, listed, gameRunning, line, off) => {
    bridge.handlers.set(
      "ext_tools_manifest",
      answerRecorded<{ tools: Entry[] }>("ext_tools_manifest", "loaded", (answer) => {
        const { gameMod: _mod, ...install } = answer.tools[0]!.install;
        return { ...answer, resumeTools: [], tools: [{ ...answer.tools[0]!, game: "pbz", listed, permissions: [], install }] };
      }),
    );
    bridge.handlers.set("ext_tools_probe", probeAs((p) => p));
    await win.render(<ToolsSection game="pbz" context={{ ...context, gameDir: "/games/pbz" }} gameRunning={gameRunning} platform="Steam" runtime={null} accountCard={null} localization={null} />, 8);
    expect(card().querySelector(".tool-card__name .muted")?.textContent).toBe(line);
    expect(button("打开")?.disabled).toBe(off);
    expect(card().textContent!.includes("这个工具已经下架，还能继续用。")).toBe(!listed);
  });

  it.each<[string, boolean, string, boolean, string | null]>([
    ["runtime in place, the game closed", false, "placed", true, "游戏开着时才能打开"],
    ["runtime in place, the game running", true, "placed", false, null],
    ["runtime still being prepared", false, "preparing", true, null],
    ["runtime failed", true, "failed", true, null],
  ])("offers 打开 of a game-mod tool only when it can open: %s", async (_label, gameRunning, runtime, off, tooltip) => {
    answerLostArkTool(bridge, true);
    bridge.handlers.set("ext_tools_probe", probeAs((p) => p));
    await show(gameRunning, recordedAnswer<RuntimeRecord>("runtime_status", runtime));
    const open = button("打开")!;
    expect([open.disabled, open.getAttribute("title")]).toEqual([off, tooltip]);
  });
});

describe("a tool card after its removal", () => {
  const status = () => card().querySelector(".tool-card__name .muted")?.textContent;
  const row = () => [...card().querySelectorAll<HTMLButtonElement>(".tool-card__actions button")];
  /**
   * Lost Ark's installed tool, whose removal the back end answers with
   * `answer` once the test calls the returned end; a tool the removal
   * took out (`gone`) is probed as not installed from then on, until an
   * install puts it back; `listed` false has the tool delisted.
   */
  function removalAnsweredLater(answer: () => unknown, gone: boolean, listed = true): () => Promise<void> {
    answerLostArkTool(bridge, false, listed);
    let installed = true;
    bridge.handlers.set("ext_tools_probe", probeAs((p) => (installed ? p : { ...p, install: "notInstalled", version: null })));
    bridge.handlers.set("ext_tool_install", () => {
      installed = true;
      return recordedAnswer("ext_tool_install", "installed");
    });
    bridge.handlers.set("ext_tool_launch", answerRecorded("ext_tool_launch", "running"));
    let end: () => void = () => {};
    bridge.handlers.set(
      "ext_tool_remove",
      () =>
        new Promise((resolve, reject) => {
          end = () => {
            installed = !gone;
            try {
              resolve(answer());
            } catch (error) {
              reject(error);
            }
          };
        }),
    );
    return () =>
      act(async () => {
        end();
        for (let i = 0; i < 16; i += 1) await settle();
      });
  }

  it.each<[string, () => unknown, boolean, string, string[]]>([
    ["removed", answerRecorded("ext_tool_remove", "removed"), true, "未安装 · 20 MB", ["安装"]],
    ["its uninstall failed", answerRecorded("ext_tool_remove", "uninstallFailed"), false, "已是最新", ["打开", "", "更多"]],
    ["refused by the back end", rejectRecorded("ext_tool_remove", "incomplete"), false, "已是最新", ["打开", "", "更多"]],
  ])("gives its action row back and stops saying 正在卸载…: %s", async (_label, answer, gone, line, buttons) => {
    const endRemoval = removalAnsweredLater(answer, gone);
    await show();
    await press("更多");
    await press("卸载");
    expect([status(), row().every((b) => b.disabled)]).toEqual(["正在卸载…", true]);
    await endRemoval();
    expect(status()).toBe(line);
    expect(row().map((b) => [b.textContent, b.disabled])).toEqual(buttons.map((text) => [text, false]));
    expect(card().querySelector(".tool-card__actions")!.getAttribute("aria-disabled")).toBe("false");
  });

  // What the card says once the removal ended, and what takes it away.
  const done = "Trellan 地图已卸载。";
  const failed = "没能卸载干净";
  it.each<[string, () => unknown, boolean, string, () => Promise<void>]>([
    ["removed, the page left", answerRecorded("ext_tool_remove", "removed"), true, done, async () => {
      await win.render(<div />, 2);
      await show();
    }],
    ["its uninstall failed, the page left", answerRecorded("ext_tool_remove", "uninstallFailed"), false, failed, async () => {
      await win.render(<div />, 2);
      await show();
    }],
    ["its uninstall failed, the tool opened", answerRecorded("ext_tool_remove", "uninstallFailed"), false, failed, () => press("打开", 16)],
    ["removed, installed again and opened", answerRecorded("ext_tool_remove", "removed"), true, done, () => press("安装", 24)],
  ])("keeps no finished removal's result past what ends it: %s", async (_label, answer, gone, says, then) => {
    const endRemoval = removalAnsweredLater(answer, gone);
    await show();
    await press("更多");
    await press("卸载");
    await endRemoval();
    expect(card().textContent).toContain(says);
    await then();
    expect(card().textContent).not.toContain(says);
    expect(card().querySelector(".notice")).toBeNull();
  });

  // VevidovORO's tools open only while the game runs, and are removed only
  // while it is closed: an install then opens nothing, and the install alone
  // ends the removal's word (the Lost Ark row above has the opening end it).
  it("drops a removal's result once the tool is installed again with VevidovORO closed", async () => {
    const endRemoval = removalAnsweredLater(answerRecorded("ext_tool_remove", "removed"), true);
    bridge.handlers.set(
      "ext_tools_manifest",
      answerRecorded<{ tools: Entry[] }>("ext_tools_manifest", "loaded", (answer) => {
        const { gameMod: _mod, ...install } = answer.tools[0]!.install;
        return { ...answer, resumeTools: [], tools: [{ ...answer.tools[0]!, game: "pbz", listed: true, permissions: [], install }] };
      }),
    );
    await win.render(<ToolsSection game="pbz" context={{ ...context, gameDir: "/games/pbz" }} gameRunning={false} platform="Steam" runtime={null} accountCard={null} localization={null} />, 8);
    await press("更多");
    await press("卸载");
    await endRemoval();
    expect(card().textContent).toContain(done);
    await press("安装", 24);
    expect(status()).toBe("已安装 v1.6.2 · 游戏开着时才能打开");
    expect(bridge.callsOf("ext_tool_launch")).toEqual([]);
    expect(card().textContent).not.toContain(done);
    expect(card().querySelector(".notice")).toBeNull();
  });

  it("keeps a finished removal's result while the page's list of tools changes", async () => {
    const endRemoval = removalAnsweredLater(answerRecorded("ext_tool_remove", "uninstallFailed"), false);
    await show();
    await press("更多");
    await press("卸载");
    await endRemoval();
    // The list read again names one more Lost Ark tool: the page shows two cards now.
    bridge.handlers.set(
      "ext_tools_manifest",
      answerRecorded<{ tools: Entry[] }>("ext_tools_manifest", "loaded", (answer) => {
        const { gameMod: _mod, ...install } = answer.tools[0]!.install;
        return { ...answer, resumeTools: [], tools: [{ ...answer.tools[0]!, game: "lostark", permissions: [], install }, { ...answer.tools[1]!, game: "lostark", listed: true }] };
      }),
    );
    await act(async () => {
      await toolStore.init();
      for (let i = 0; i < 8; i += 1) await settle();
    });
    expect(win.container.querySelectorAll(".tool-card")).toHaveLength(2);
    expect(card().textContent).toContain(failed);
  });

  it("shows a removal still running when the player comes back to the page", async () => {
    const endRemoval = removalAnsweredLater(answerRecorded("ext_tool_remove", "removed"), true);
    await show();
    await press("更多");
    await press("卸载");
    await win.render(<div />, 2);
    await show();
    expect(status()).toBe("正在卸载…");
    await endRemoval();
    expect(card().textContent).toContain(done);
  });

  // A delisted tool the player took out keeps its card while its result
  // stands: not installed, with nothing to install, since a delisted tool
  // is offered to nobody; the card goes with its result.
  const leave = async () => {
    await win.render(<div />, 2);
    await show();
  };
  const dismiss = () =>
    act(async () => {
      card().querySelector<HTMLButtonElement>(`.notice button[aria-label="关闭"]`)!.click();
      for (let i = 0; i < 4; i += 1) await settle();
    });
  it.each<[string, () => Promise<void>]>([
    ["the page left", leave],
    ["its result closed", dismiss],
  ])("keeps a delisted tool's card once a removal took it out, until %s", async (_label, then) => {
    const endRemoval = removalAnsweredLater(answerRecorded("ext_tool_remove", "removed"), true, false);
    await show();
    expect(card().textContent).toContain("这个工具已经下架，还能继续用。");
    await press("更多");
    await press("卸载");
    await endRemoval();
    expect(bridge.callsOf("ext_tools_probe").at(-1)).toEqual({ ids: ["trellan-map"] });
    expect(toolStore.store.getState().probes["trellan-map"]?.install).toBe("notInstalled");
    expect(status()).toBe("未安装");
    expect(card().querySelector(".notice--success")?.textContent).toBe(done);
    expect(card().textContent).toContain("暂时装不了这个工具。");
    expect(row().map((b) => [b.textContent, b.disabled])).toEqual([["安装", true]]);
    await then();
    expect(win.container.querySelector(".tool-card")).toBeNull();
  });

  it("keeps a delisted tool's card while its removal runs, though the tool is already gone", async () => {
    const endRemoval = removalAnsweredLater(answerRecorded("ext_tool_remove", "removed"), true, false);
    await show();
    await press("更多");
    await press("卸载");
    // The page's next look at the tool finds it gone before the removal answered.
    bridge.handlers.set("ext_tools_probe", probeAs((p) => ({ ...p, install: "notInstalled", version: null })));
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
      for (let i = 0; i < 8; i += 1) await settle();
    });
    expect(toolStore.store.getState().probes["trellan-map"]?.install).toBe("notInstalled");
    expect([status(), row().every((b) => b.disabled)]).toEqual(["正在卸载…", true]);
    await endRemoval();
    expect(card().querySelector(".notice--success")?.textContent).toBe(done);
  });

  it("keeps no card of a delisted tool an automatic removal took out", async () => {
    answerLostArkTool(bridge, false, false);
    bridge.handlers.set("ext_tools_probe", probeAs((p) => p));
    await show();
    expect(status()).toBe("已下架");
    bridge.handlers.set("ext_tools_probe", probeAs((p) => ({ ...p, install: "notInstalled", version: null })));
    bridge.handlers.set("ext_tool_remove", answerRecorded("ext_tool_remove", "removed"));
    await act(async () => {
      expect(await toolStore.remove("trellan-map", false, true)).toBe("removed");
      for (let i = 0; i < 8; i += 1) await settle();
    });
    expect(win.container.querySelector(".tool-card")).toBeNull();
  });
});
