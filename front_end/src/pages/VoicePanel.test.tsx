// The Aion 2 localization panel with the voice pack beside it, over the
// real controllers: the catalogue from a table, the back end through the
// fake bridge, the API service unreachable. What the back end's answers lead
// to on screen and which commands the buttons send.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { api } from "../api";
import { signIn } from "../auth";
import { installFakeBridge, notBuilt, removeFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { answerRecorded, recordedAnswer, recordedPayloadWith } from "../test/wire";
import type { WireAnswer } from "../ipc/wireForms";
import { localizationOver, tableGet } from "../test/localizationKit";
import { windowRootPerTest } from "../test/windowRoot";
import { initialVoiceState, VOICE_PROGRESS_EVENT } from "../game/voicePack";
import { voicePack } from "../game/voicePackService";
import { VoicePanel } from "./VoicePanel";

const MIB = 1048576;
type Pack = NonNullable<WireAnswer<"voice_manifest">["pack"]>;
const PACK: Pack = {
  ...(recordedAnswer<WireAnswer<"voice_manifest">>("voice_manifest", "remote").pack as Pack),
  version: "1.2.0",
  download: { url: "https://download.ridod.invalid/voice.zip", size: 500 * MIB, sha256: "ab".repeat(32) },
  installed: { files: 40, bytes: 900 * MIB },
  basePak: { locale: "en-US", chunk: "12", size: 300, sha256: "cd".repeat(32) },
  requires: "",
  needsUpdate: false,
};
const FOLDER = "D:\\AION2";

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge();
  voicePack.store.setState(initialVoiceState(), true);
  window.localStorage.clear();
  vi.stubGlobal("fetch", () => Promise.reject(new TypeError("offline")));
});
afterEach(() => {
  signIn.setState({ user: null, isAuthenticated: false, sessionStatus: "anonymous", signinModalVisible: false });
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  removeFakeBridge();
});

function aion2Catalogue() {
  const answers: Record<string, unknown> = {
    "games/aion2/servers/regions": [{ id: 3, name: "Steam 版", key: "steam" }],
    "games/aion2/localization/platforms": [],
    "games/aion2/localization/languages": [{ id: 1, name: "简体中文" }],
    "games/aion2/localization/fonts": [{ id: 2, name: "黑体" }],
    "games/aion2/localization/languagePacks/versions/latest": { version: "3.0.0" },
    "games/aion2/localization/languagePacks/public": [],
  };
  return localizationOver("aion2", tableGet(answers, { keys: "path" }), { signedIn: () => signIn.getState().sessionStatus === "authenticated" });
}

const view = windowRootPerTest();
const render = (node: React.ReactNode) => view.render(node, 4);
const buttonNamed = (text: string) => view.buttonNamed(text);
const click = (text: string) => view.click(text, 4);
const voiceSection = () => view.container.querySelector(".voice-panel") as HTMLElement | null;

describe("voice panel", () => {
  it("is the localization panel alone while the back end offers no voice pack", async () => {
    const cases: Array<[string, () => unknown]> = [
      ["no verified manifest", () => {
        throw "暂时取不到语音包信息";
      }],
      ["manifest not built", notBuilt("voice_manifest")],
      ["no pack", () => ({ source: "remote", pack: null })],
    ];
    for (const [name, manifest] of cases) {
      act(() => voicePack.store.setState(initialVoiceState(), true));
      bridge.handlers.set("voice_manifest", manifest);
      bridge.handlers.set("aion2_voice_pending", notBuilt("aion2_voice_pending"));
      bridge.handlers.set("aion2_voice_status", notBuilt("aion2_voice_status"));
      await render(<VoicePanel controller={aion2Catalogue()} gameName="永恒之塔2" regionId={9003} client="steam" folder={FOLDER} gameRunning={false} />);
      expect(view.container.querySelector(".loc-panel"), name).not.toBeNull();
      expect(voiceSection(), name).toBeNull();
    }
  });

  it("offers the download with its size, and a signed-out player signs in before anything is sent", async () => {
    bridge.handlers.set("voice_manifest", answerRecorded("voice_manifest", "remote", (m) => ({ ...(m as object), pack: PACK })));
    bridge.handlers.set("aion2_voice_status", answerRecorded<WireAnswer<"aion2_voice_status">>("aion2_voice_status", "notInstalled", (s) => ({ ...s, pakOriginal: { size: 300 } })));
    await render(<VoicePanel controller={aion2Catalogue()} gameName="永恒之塔2" regionId={9003} client="steam" folder={FOLDER} gameRunning={false} />);
    const section = voiceSection();
    expect(section).not.toBeNull();
    expect(section!.textContent).toContain("登录后就能下载");
    expect(section!.textContent).toContain("v1.2.0 · 下载 500 MB，装好后占 900 MB");
    expect(buttonNamed("安装中文语音")?.textContent).toContain("新");
    expect(buttonNamed("安装中文语音")?.disabled).toBe(false);
    await click("安装中文语音");
    expect(signIn.getState().signinModalVisible).toBe(true);
    expect(bridge.callsOf("aion2_voice_space")).toEqual([]);
    // A running game disables the controls.
    await render(<VoicePanel controller={aion2Catalogue()} gameName="永恒之塔2" regionId={9003} client="steam" folder={FOLDER} gameRunning={true} />);
    expect(buttonNamed("安装中文语音")?.disabled).toBe(true);
  });

  it("shows an installed pack and restores it on request", async () => {
    bridge.handlers.set("voice_manifest", answerRecorded("voice_manifest", "remote", (m) => ({ ...(m as object), pack: PACK })));
    bridge.handlers.set("aion2_voice_status", answerRecorded<WireAnswer<"aion2_voice_status">>("aion2_voice_status", "installed", (s) => ({ ...s, installed: { ...s.installed!, version: "1.2.0" }, pakOriginal: { size: 300 } })));
    bridge.handlers.set("aion2_voice_restore", answerRecorded("aion2_voice_restore", "needsRepair", (r) => ({ ...(r as object), needsRepair: 2, needsRepairFiles: ["a.pak", "b.pak"] })));
    await render(<VoicePanel controller={aion2Catalogue()} gameName="永恒之塔2" regionId={9003} client="steam" folder={FOLDER} gameRunning={false} />);
    expect(buttonNamed("语音包已安装")?.disabled).toBe(true);
    expect(voiceSection()!.textContent).toContain("已装 1.2.0");
    await click("还原英文语音");
    expect(bridge.callsOf("aion2_voice_restore")).toEqual([{ installPath: FOLDER }]);
    expect(voiceSection()!.textContent).toContain("a.pak、b.pak");
  });

  it("downloads with progress, pauses, resumes where it stopped and installs, each from its button", async () => {
    signIn.setState({ user: { id: 42, nickname: "灯守", avatar: "" }, isAuthenticated: true, sessionStatus: "authenticated" });
    vi.spyOn(api, "getStoredToken").mockReturnValue("token");
    vi.spyOn(api, "isTokenValid").mockReturnValue(true);
    const addressAsked: Array<[string, unknown]> = [];
    vi.spyOn(api, "get").mockImplementation(async (path: string, query?: unknown) => {
      addressAsked.push([path, query]);
      return { version: "1.2.0", packs: [{ size: PACK.download.size, sha256: PACK.download.sha256, downloadURL: "https://download.ridod.invalid/voice.zip?sig=1" }] } as never;
    });
    let pending: unknown = null;
    let installed = false;
    const downloads: Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
    bridge.handlers.set("voice_manifest", answerRecorded("voice_manifest", "remote", (m) => ({ ...(m as object), pack: PACK })));
    bridge.handlers.set("aion2_voice_pending", () => pending);
    bridge.handlers.set("aion2_voice_status", () => answerRecorded<WireAnswer<"aion2_voice_status">>("aion2_voice_status", installed ? "installed" : "notInstalled", (s) => ({ ...s, installed: s.installed && { ...s.installed, version: "1.2.0" }, pakOriginal: { size: 300 } }))());
    bridge.handlers.set("aion2_voice_space", answerRecorded("aion2_voice_space", "enough", (r) => ({ ...(r as object), needGame: 1, freeGame: 2, needCache: 1, freeCache: 2 })));
    bridge.handlers.set("aion2_voice_download", () => new Promise((resolve, reject) => downloads.push({ resolve, reject })) as never);
    bridge.handlers.set("aion2_voice_download_pause", () => {
      pending = { version: "1.2.0", bytes: 200 * MIB, total: 500 * MIB };
      downloads.shift()!.reject("下载已暂停");
      return null;
    });
    bridge.handlers.set("aion2_voice_install", () => {
      installed = true;
      return recordedAnswer("aion2_voice_install", "installed");
    });
    const progress = async (stage: string, done: number) => {
      const listen = bridge.calls.find((c) => c.cmd === "shell:event_listen" && (c.args as { event: string }).event === VOICE_PROGRESS_EVENT);
      expect(listen).toBeDefined();
      const handler = (listen!.args as { handler: number }).handler;
      await act(async () => {
        bridge.runCallback(handler, { event: VOICE_PROGRESS_EVENT, id: 1, payload: recordedPayloadWith(VOICE_PROGRESS_EVENT, stage, { percentage: (done * 100) / (500 * MIB), bytes_downloaded: done, total_bytes: 500 * MIB }) });
        await settle();
      });
    };
    await render(<VoicePanel controller={aion2Catalogue()} gameName="永恒之塔2" regionId={9003} client="steam" folder={FOLDER} gameRunning={false} />);

    await click("安装中文语音");
    expect(bridge.callsOf("aion2_voice_space")).toEqual([{ installPath: FOLDER, downloadRemaining: 500 * MIB, payloadBytes: 900 * MIB, pakBytes: 300 }]);
    expect(bridge.callsOf("aion2_voice_download")).toEqual([{ version: "1.2.0", url: "https://download.ridod.invalid/voice.zip?sig=1", size: 500 * MIB, sha256: PACK.download.sha256 }]);
    await progress("downloading", 100 * MIB);
    expect(buttonNamed("正在下载 20%")?.disabled).toBe(true);
    expect(voiceSection()!.querySelector("[role=progressbar]")).not.toBeNull();
    expect(voiceSection()!.textContent).toContain("100 / 500 MB");

    await click("暂停");
    expect(bridge.callsOf("aion2_voice_download_pause")).toEqual([{}]);
    // Paused: no error, the bytes kept, the main button resumes.
    expect(voiceSection()!.dataset.notice).toBe("");
    expect(voiceSection()!.textContent).toContain("200 / 500 MB");
    expect(voiceSection()!.textContent).toContain("已暂停");
    expect(buttonNamed("继续下载 40%")?.disabled).toBe(false);

    await click("继续下载 40%");
    // Only what is left is checked for room.
    expect(bridge.callsOf("aion2_voice_space")[1]).toEqual({ installPath: FOLDER, downloadRemaining: 300 * MIB, payloadBytes: 900 * MIB, pakBytes: 300 });
    expect(bridge.callsOf("aion2_voice_download")).toHaveLength(2);
    await act(async () => {
      downloads.shift()!.resolve("/cache/voice/aion2-voice-1.2.0.zip");
      await settle();
      await settle();
    });
    await render(<VoicePanel controller={aion2Catalogue()} gameName="永恒之塔2" regionId={9003} client="steam" folder={FOLDER} gameRunning={false} />);
    expect(bridge.callsOf("aion2_voice_install")).toEqual([{ installPath: FOLDER, zipPath: "/cache/voice/aion2-voice-1.2.0.zip", version: "1.2.0", expectPak: PACK.basePak }]);
    expect(voiceSection()!.textContent).toContain("中文语音已装好，进游戏就能听到。");
    expect(buttonNamed("语音包已安装")?.disabled).toBe(true);
    // Each start asked the service for a fresh address of the signed pack.
    expect(addressAsked.filter(([path]) => path === "games/aion2/voicePacks").length).toBeGreaterThanOrEqual(2);
  });

  it("cancels a running download from its button and keeps nothing", async () => {
    signIn.setState({ user: { id: 42, nickname: "灯守", avatar: "" }, isAuthenticated: true, sessionStatus: "authenticated" });
    vi.spyOn(api, "getStoredToken").mockReturnValue("token");
    vi.spyOn(api, "isTokenValid").mockReturnValue(true);
    vi.spyOn(api, "get").mockResolvedValue({ version: "1.2.0", packs: [{ size: PACK.download.size, sha256: PACK.download.sha256, downloadURL: "https://download.ridod.invalid/voice.zip" }] } as never);
    let reject: (e: unknown) => void = () => {};
    bridge.handlers.set("voice_manifest", answerRecorded("voice_manifest", "remote", (m) => ({ ...(m as object), pack: PACK })));
    bridge.handlers.set("aion2_voice_pending", answerRecorded("aion2_voice_pending", "none"));
    bridge.handlers.set("aion2_voice_status", answerRecorded<WireAnswer<"aion2_voice_status">>("aion2_voice_status", "notInstalled", (s) => ({ ...s, pakOriginal: { size: 300 } })));
    bridge.handlers.set("aion2_voice_space", answerRecorded("aion2_voice_space", "enough", (r) => ({ ...(r as object), needGame: 1, freeGame: 2, needCache: 1, freeCache: 2 })));
    bridge.handlers.set("aion2_voice_download", () => new Promise((_, no) => (reject = no)) as never);
    bridge.handlers.set("aion2_voice_download_cancel", () => {
      reject("下载已取消");
      return null;
    });
    await render(<VoicePanel controller={aion2Catalogue()} gameName="永恒之塔2" regionId={9003} client="steam" folder={FOLDER} gameRunning={false} />);
    await click("安装中文语音");
    await click("取消下载");
    expect(bridge.callsOf("aion2_voice_download_cancel")).toEqual([{}]);
    expect(bridge.callsOf("aion2_voice_install")).toEqual([]);
    expect(voiceSection()!.dataset.notice).toBe("");
    expect(buttonNamed("安装中文语音")?.disabled).toBe(false);
  });

  it("shows a failed status read as an error with its raw text", async () => {
    signIn.setState({ user: { id: 42, nickname: "灯守", avatar: "" }, isAuthenticated: true, sessionStatus: "authenticated" });
    bridge.handlers.set("voice_manifest", answerRecorded("voice_manifest", "remote", (m) => ({ ...(m as object), pack: PACK })));
    bridge.handlers.set("aion2_voice_status", notBuilt("aion2_voice_status"));
    await render(<VoicePanel controller={aion2Catalogue()} gameName="永恒之塔2" regionId={9003} client="steam" folder={FOLDER} gameRunning={false} />);
    const section = voiceSection()!;
    expect(section.dataset.notice).toBe("other");
    expect(section.querySelector("[role=alert]")?.textContent).toContain("出了点问题");
    expect(section.querySelector("details pre")?.textContent).toBe("Command aion2_voice_status is not built yet");
  });
});
