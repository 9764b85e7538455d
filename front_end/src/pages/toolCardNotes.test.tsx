// What a tool card says where the player cannot go on alone, over the real
// tool store with the back end's recorded answers: a tool with no package
// says it cannot be installed now instead of promising to open once
// installed, and a removal whose uninstall failed says so in its own words,
// keeps the steps' details folded away and points to the support contact.
// An install whose agreement the back end could not store stops before the
// install and says so on the card, through the program's own consent layer.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { toolStore } from "../game/services";
import { installFakeBridge, removeFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { resetToolStore } from "../test/toolStoreKit";
import { answerRecorded, recordedAnswer, recordedError, rejectRecorded } from "../test/wire";
import { consent } from "../app/services";
import { signIn } from "../auth";
import { CURRENT_CONSENT } from "../flows/consent";
import { signInAs } from "../test/signedIn";
import { windowRootPerTest } from "../test/windowRoot";
import { settings } from "../settings";
import { ToolsSection } from "./ToolsSection";

type Entry = Record<string, unknown> & { install: Record<string, unknown> };

/** The back end's recorded tool list, its first tool made a plain Lost Ark tool, edited by `edit`. */
function answerLostArkTool(bridge: FakeBridge, edit: (tool: Entry) => Entry) {
  bridge.handlers.set(
    "ext_tools_manifest",
    answerRecorded<{ tools: Entry[] }>("ext_tools_manifest", "loaded", (answer) => {
      const { gameMod: _gameMod, ...install } = answer.tools[0]!.install;
      return { ...answer, resumeTools: [], tools: [edit({ ...answer.tools[0]!, game: "lostark", permissions: [], install })] };
    }),
  );
}

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  resetToolStore(toolStore);
  bridge.handlers.set("ext_tools_running", answerRecorded("ext_tools_running", "none"));
});
afterEach(() => removeFakeBridge());
const win = windowRootPerTest();
const context = { facts: null, gameDir: "/games/lostark", region: null };
const card = () => win.container.querySelector<HTMLElement>('.tool-card[data-tool="trellan-map"]')!;
const show = () =>
  win.render(<ToolsSection game="lostark" context={context} gameRunning={false} platform="Steam" runtime={null} accountCard={null} localization={null} />, 8);

describe("a tool card the player cannot go on from alone", () => {
  it.each([
    ["no package", false, "暂时装不了这个工具。", null, true],
    ["a package", true, null, "装好后会自动打开。", false],
  ])("says with %s whether the tool can be installed now", async (_label, hasPackage, note, hint, off) => {
    answerLostArkTool(bridge, (tool) => {
      const { package: _package, ...install } = tool.install;
      return { ...tool, install: hasPackage ? tool.install : install };
    });
    bridge.handlers.set("ext_tools_probe", answerRecorded("ext_tools_probe", "probes", (probes: Array<Record<string, unknown>>) => [{ ...probes[0], install: "notInstalled", version: null }]));
    await show();
    expect(card().querySelector(".notice")?.textContent ?? null).toBe(note);
    expect(card().querySelector(".tool-card__hint")?.textContent ?? null).toBe(hint);
    const install = [...card().querySelectorAll("button")].find((b) => b.textContent === "安装")!;
    expect(install.disabled).toBe(off);
  });

  it("says a failed uninstall in its own words, with the steps folded away and the support contact", async () => {
    answerLostArkTool(bridge, (tool) => tool);
    bridge.handlers.set("ext_tools_probe", answerRecorded("ext_tools_probe", "probes", (probes: Array<Record<string, unknown>>) => [probes[0]]));
    bridge.handlers.set("ext_tool_remove", answerRecorded("ext_tool_remove", "uninstallFailed"));
    bridge.handlers.set("shell:open", answerRecorded("shell:open", "done"));
    await show();
    await act(async () => {
      [...card().querySelectorAll("button")].find((b) => b.textContent === "更多")!.click();
      await settle();
    });
    await act(async () => {
      [...card().querySelectorAll("button")].find((b) => b.textContent === "卸载")!.click();
      for (let i = 0; i < 8; i += 1) await settle();
    });
    const notice = card().querySelector<HTMLElement>(".notice")!;
    expect(notice.className).toContain("notice--warning");
    const details = notice.querySelector<HTMLElement>(".error-details")!;
    const toggle = details.querySelector("button")!;
    expect([toggle.getAttribute("aria-expanded"), toggle.textContent, details.querySelector('[role="dialog"]')]).toEqual(["false", "详细信息", null]);
    const shown = [...notice.querySelector(".notice__text")!.childNodes].filter((n) => n !== details).map((n) => n.textContent).join("");
    expect(shown).toBe("Trellan 地图没能卸载干净。联系客服");
    await act(async () => {
      toggle.click();
      await settle();
    });
    expect(details.querySelector('[role="dialog"] pre')?.textContent).toBe(
      `uninstall: ${recordedAnswer<{ steps: Array<{ step: string; detail: string | null }> }>("ext_tool_remove", "uninstallFailed").steps[2]!.detail}`,
    );
    await act(async () => {
      [...notice.querySelectorAll("button")].find((b) => b.textContent === "联系客服")!.click();
      await settle();
    });
    expect(bridge.callsOf("shell:open")).toEqual([{ path: settings.supportUrl }]);
  });
});

describe("a tool install whose agreement the back end could not store", () => {
  afterEach(() => signIn.setState({ user: null, isAuthenticated: false, sessionStatus: "anonymous" }));

  it.each([
    ["refused", rejectRecorded("ext_consent_sync", "notWritten"), 0, "暂时装不了这个工具。"],
    ["stored", answerRecorded("ext_consent_sync", "synced"), 1, null],
  ])("stops before the install when the store is %s, and says so on the card", async (_label, sync, installs, note) => {
    signInAs({ id: 42, nickname: "灯守", avatar: "" });
    consent.store.setState({ acceptedVersion: CURRENT_CONSENT });
    answerLostArkTool(bridge, (tool) => tool);
    bridge.handlers.set("ext_tools_probe", answerRecorded("ext_tools_probe", "probes", (probes: Array<Record<string, unknown>>) => [{ ...probes[0], install: "notInstalled", version: null }]));
    bridge.handlers.set("ext_consent_startup", answerRecorded("ext_consent_startup", "accepted"));
    bridge.handlers.set("ext_consent_sync", sync);
    bridge.handlers.set("ext_tool_install", answerRecorded("ext_tool_install", "installed"));
    await show();
    await act(async () => {
      [...card().querySelectorAll("button")].find((b) => b.textContent === "安装")!.click();
      for (let i = 0; i < 16; i += 1) await settle();
    });
    expect(bridge.callsOf("ext_consent_sync")).toContainEqual({ version: CURRENT_CONSENT, accepted: true });
    expect(bridge.callsOf("ext_tool_install").length).toBe(installs);
    const notice = card().querySelector<HTMLElement>(".notice--destructive");
    expect(notice?.querySelector(".notice__text")?.firstChild?.textContent ?? null).toBe(note);
    if (note === null) return;
    expect(toolStore.store.getState().tasks["trellan-map"]?.error).toEqual({ kind: "consentSync", raw: recordedError("ext_consent_sync", "notWritten") });
  });
});
