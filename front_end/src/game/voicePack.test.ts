import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ApiError } from "../api/errors";
import { invoke } from "../ipc/core";
import { installFakeBridge, removeFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { answerRecorded, heardEvent, recordedAnswer, recordedAnswerWith, unlikeTheBackEnd } from "../test/wire";
import type { WireAnswer } from "../ipc/wireForms";
import { createVoicePack, INSTALLED_ONCE_KEY, voicePackWorks, VOICE_PROGRESS_EVENT, type VoicePackController } from "./voicePack";
import { voiceAvailable, voiceView, type VoiceViewInputs } from "./voicePackRules";

// The voice-pack controller against the call layer: the bridge answers as
// the back end would (or as it does today, "not built"), the API service
// answers from a table, the lock, storage, toasts and reports are recorded.

const SHA = "ab".repeat(32);
type Pack = NonNullable<WireAnswer<"voice_manifest">["pack"]>;
const PACK: Pack = {
  ...(recordedAnswer<WireAnswer<"voice_manifest">>("voice_manifest", "remote").pack as Pack),
  version: "1.2.0",
  download: { url: "https://download.ridod.invalid/voice.zip", size: 500 * 1048576, sha256: SHA },
  installed: { files: 40, bytes: 900 * 1048576 },
  basePak: { locale: "en-US", chunk: "12", size: 300, sha256: "cd".repeat(32) },
  requires: "",
  needsUpdate: false,
};
const GOOD_ANSWER = { version: "1.3.0", packs: [{ size: PACK.download.size, sha256: SHA.toUpperCase(), downloadURL: "https://cdn.ridod.invalid/v/1.3.0.zip" }] };
const SPACE_OK = { ...recordedAnswer<WireAnswer<"aion2_voice_space">>("aion2_voice_space", "enough"), needGame: 1, freeGame: 10, needCache: 1, freeCache: 10, sameVolume: false };
const STATUS_NONE = { ...recordedAnswer<WireAnswer<"aion2_voice_status">>("aion2_voice_status", "notInstalled"), pakOriginal: { size: 300 } };
const FOLDER = "D:\\Games\\AION2\\";
const KEY = "d:/games/aion2";
const REGION = 7;

const notBuilt = (cmd: string) => () => {
  throw `Command ${cmd} is not built yet`;
};

let bridge: FakeBridge;
let api: Record<string, unknown>;
let apiAsked: number;
let storage: Map<string, string>;
let toasts: Array<{ title: string; description?: string }>;
let reports: Array<[string, string, unknown]>;
let logs: string[];
let lockHeldElsewhere: boolean;
let lockTaken: number;
let tokenValid: boolean;
let progress: ((payload: unknown) => void) | null;
let voice: VoicePackController;

function makeController(): VoicePackController {
  return createVoicePack({
    invoke: (cmd, args) => invoke(cmd, args),
    get: async <T,>(path: string, query: Record<string, string | number>) => {
      apiAsked += 1;
      const answer = api[`${path}?${query.serverRegionId}`];
      if (answer instanceof ApiError) throw answer;
      if (answer === undefined) throw new ApiError("请求失败", { status: 404 });
      return (typeof answer === "function" ? (answer as () => unknown)() : answer) as T;
    },
    tokenValid: () => tokenValid,
    subscribe: (event, handler) => {
      if (heardEvent(event) === VOICE_PROGRESS_EVENT) progress = handler;
      return () => {};
    },
    acquireLock: () => {
      if (lockHeldElsewhere) return null;
      lockTaken += 1;
      return () => (lockTaken -= 1);
    },
    busyText: () => "永恒之塔2正在安装或还原，完成后再操作。",
    storage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) },
    toast: (input) => toasts.push(input),
    report: (op, message, extra) => reports.push([op, message, extra]),
    log: (...parts) => logs.push(parts.join(" ")),
    makerDomain: "ridod.invalid",
    text: (key) => key,
  });
}

/** A back end that has everything: the manifest, room, a download and an install. */
function healthyBackEnd(): void {
  bridge.handlers.set("voice_manifest", answerRecorded("voice_manifest", "remote", () => ({ source: "remote", pack: PACK })));
  bridge.handlers.set("aion2_voice_pending", answerRecorded("aion2_voice_pending", "none"));
  bridge.handlers.set("aion2_voice_status", () => STATUS_NONE);
  bridge.handlers.set("aion2_voice_space", () => SPACE_OK);
  bridge.handlers.set("aion2_voice_download", answerRecorded("aion2_voice_download", "downloaded", () => "/cache/voice-1.2.0.zip"));
  bridge.handlers.set("aion2_voice_install", answerRecorded("aion2_voice_install", "installed"));
  bridge.handlers.set("aion2_voice_restore", answerRecorded("aion2_voice_restore", "nothingToRestore"));
}

function viewOf(extra: Partial<VoiceViewInputs> = {}) {
  const s = voice.store.getState();
  return voiceView({
    pack: s.manifest,
    apiVersion: s.apiVersions[REGION] ?? null,
    maintenance: s.maintenanceByRegion[REGION] ?? null,
    status: s.statuses[KEY] ?? null,
    pending: s.pending,
    gate: s.denied !== null,
    job: s.job ? { kind: s.job.kind, percentage: s.job.progress?.percentage ?? null } : null,
    error: s.errors[KEY] ?? null,
    gameRunning: false,
    folderValid: true,
    ...extra,
  });
}

beforeEach(() => {
  bridge = installFakeBridge();
  api = { [`games/aion2/voicePacks?${REGION}`]: GOOD_ANSWER };
  apiAsked = 0;
  storage = new Map();
  toasts = [];
  reports = [];
  logs = [];
  lockHeldElsewhere = false;
  lockTaken = 0;
  tokenValid = true;
  progress = null;
  voice = makeController();
});

afterEach(() => removeFakeBridge());

/** A new controller over the back end as it stands, started on the folder for a signed-in player. */
async function startAfresh() {
  voice = makeController();
  await voice.initialize();
  return voice.start(FOLDER, "authenticated", false, true, REGION);
}

describe("voice pack: what the back end offers", () => {
  it("reads the manifest and the pending download once, whatever the back end answers", async () => {
    const pending = { ...recordedAnswer<Record<string, unknown>>("aion2_voice_pending", "paused"), version: "1.2.0", bytes: 10, total: 20 };
    const cases: Array<[string, () => unknown, () => unknown, string | null, unknown, number]> = [
      ["manifest and pending", answerRecorded("voice_manifest", "remote", (m) => ({ ...(m as object), pack: PACK })), () => pending, "1.2.0", pending, 0],
      ["no pack offered", answerRecorded("voice_manifest", "noPack", (m) => ({ ...(m as object), source: "cached" })), answerRecorded("aion2_voice_pending", "none"), null, null, 0],
      ["no verified manifest", () => {
        throw "暂时取不到语音包信息（network）";
      }, answerRecorded("aion2_voice_pending", "none"), null, null, 0],
      ["nothing built yet", notBuilt("voice_manifest"), notBuilt("aion2_voice_pending"), null, null, 2],
      ["a pack that is not one", () => unlikeTheBackEnd("a pack without its files", { pack: { version: "1.0.0" } }), () => unlikeTheBackEnd("a download without its version", { bytes: 5 }), null, null, 0],
    ];
    for (const [name, manifest, pend, version, expected, logged] of cases) {
      bridge = installFakeBridge();
      logs = [];
      bridge.handlers.set("voice_manifest", manifest);
      bridge.handlers.set("aion2_voice_pending", pend);
      voice = makeController();
      await Promise.all([voice.initialize(), voice.initialize()]);
      await voice.initialize();
      const s = voice.store.getState();
      expect([s.loaded, s.manifest?.version ?? null, s.pending, logs.length], name).toEqual([true, version, expected, logged]);
      expect(bridge.callsOf("voice_manifest").length, name).toBe(1);
    }
  });

  it("offers no voice controls while the back end has no voice pack to offer", async () => {
    for (const cmd of ["aion2_voice_pending", "aion2_voice_status", "aion2_voice_space", "aion2_voice_download"]) bridge.handlers.set(cmd, notBuilt(cmd));
    bridge.handlers.set("voice_manifest", () => {
      throw "暂时取不到语音包信息";
    });
    await voice.initialize();
    await voice.refreshStatus(FOLDER);
    const s = voice.store.getState();
    expect(voiceAvailable({ client: "steam", pack: s.manifest, status: s.statuses[KEY] ?? null, maintenance: null })).toBe(false);
    // A start has nothing to install and calls nothing.
    expect(await voice.start(FOLDER, "authenticated", false, true, REGION)).toBe("skipped");
    expect(bridge.callsOf("aion2_voice_space")).toEqual([]);
  });

  it("shows a back end without voice commands as a failure of the folder, never as an installed pack", async () => {
    bridge.handlers.set("voice_manifest", answerRecorded("voice_manifest", "remote", (m) => ({ ...(m as object), pack: PACK })));
    for (const cmd of ["aion2_voice_pending", "aion2_voice_status", "aion2_voice_space"]) bridge.handlers.set(cmd, notBuilt(cmd));
    await voice.initialize();
    await voice.refreshStatus(FOLDER);
    expect(voice.store.getState().errors[KEY]).toBe("Command aion2_voice_status is not built yet");
    await voice.start(FOLDER, "authenticated", false, true, REGION);
    const view = viewOf();
    expect([view.mainState, view.notice, view.installedVersion]).toEqual(["notInstalled", "other", null]);
    expect(voice.store.getState().errors[KEY]).toBe("Command aion2_voice_space is not built yet");
    expect(bridge.callsOf("aion2_voice_download")).toEqual([]);
    expect(reports.map((r) => r[0])).toEqual(["voice.download"]);
  });
});

describe("voice pack: download and install", () => {
  it("installs the manifest's pack from the address the service hands out", async () => {
    healthyBackEnd();
    await voice.initialize();
    await voice.refreshVersion(REGION);
    expect(await voice.start(FOLDER, "authenticated", false, true, REGION)).toBe("done");
    expect(bridge.callsOf("aion2_voice_download")).toEqual([{ version: "1.2.0", url: GOOD_ANSWER.packs[0]!.downloadURL, size: PACK.download.size, sha256: SHA }]);
    expect(bridge.callsOf("aion2_voice_install")).toEqual([{ installPath: FOLDER, zipPath: "/cache/voice-1.2.0.zip", version: "1.3.0", expectPak: PACK.basePak }]);
    const s = voice.store.getState();
    expect([s.completedPath, s.job, s.preparing, s.errors]).toEqual([KEY, null, false, {}]);
    expect(storage.get(INSTALLED_ONCE_KEY)).toBe("1");
    expect(toasts).toEqual([{ title: "voice.toast.installed", description: "voice.done" }]);
    expect(lockTaken).toBe(0);
    // Leaving the page (another folder's dismissal does nothing) drops the box.
    voice.dismissCompletion("E:\\other");
    expect(voice.store.getState().completedPath).toBe(KEY);
    voice.dismissCompletion("d:/GAMES/aion2");
    expect(voice.store.getState().completedPath).toBeNull();
  });

  it("renews an expired address once; a second expiry is a download failure", async () => {
    const cases: Array<[string, number, number, string | null]> = [
      ["expires once", 1, 1, null],
      ["expires twice", 2, 0, "downloadFailed"],
    ];
    for (const [name, expiries, installs, notice] of cases) {
      bridge = installFakeBridge();
      healthyBackEnd();
      let left = expiries;
      bridge.handlers.set("aion2_voice_download", () => {
        if (left > 0) {
          left -= 1;
          throw "下载地址过期了，请重新获取";
        }
        return "/cache/v.zip";
      });
      apiAsked = 0;
      reports = [];
      await startAfresh();
      expect([apiAsked, bridge.callsOf("aion2_voice_download").length, bridge.callsOf("aion2_voice_install").length], name).toEqual([2, 2, installs]);
      expect(viewOf().notice, name).toBe(notice);
      expect(reports.map((r) => [r[0], (r[2] as { code: string }).code]), name).toEqual(notice ? [["voice.download", "linkExpired"]] : []);
    }
  });

  it("asks the space check only for what a resumed download still lacks", async () => {
    const cases: Array<[string, unknown, number]> = [
      ["nothing pending", null, PACK.download.size],
      ["same version pending", { version: "1.2.0", bytes: 200 * 1048576, total: PACK.download.size }, 300 * 1048576],
      ["other version pending", { version: "1.1.0", bytes: 200 * 1048576, total: PACK.download.size }, PACK.download.size],
    ];
    for (const [name, pending, remaining] of cases) {
      bridge = installFakeBridge();
      healthyBackEnd();
      bridge.handlers.set("aion2_voice_pending", () => pending);
      await startAfresh();
      expect(bridge.callsOf("aion2_voice_space"), name).toEqual([{ installPath: FOLDER, downloadRemaining: remaining, payloadBytes: PACK.installed.bytes, pakBytes: 300 }]);
    }
  });

  it("stops before downloading when a disk lacks room, and a recheck clears the notice once there is", async () => {
    const cases: Array<[string, Record<string, unknown>, string, string]> = [
      ["game disk", { ok: false, needGame: 9, freeGame: 1, needCache: 1, freeCache: 50, sameVolume: false }, "游戏所在的磁盘空间不够", "diskFullGame"],
      ["one volume", { ok: false, needGame: 1, freeGame: 50, needCache: 9, freeCache: 5, sameVolume: true }, "游戏所在的磁盘空间不够", "diskFullGame"],
      ["cache disk", { ok: false, needGame: 1, freeGame: 50, needCache: 9, freeCache: 5, sameVolume: false }, "磁盘空间不够", "diskFullDownload"],
    ];
    for (const [name, space, text, notice] of cases) {
      bridge = installFakeBridge();
      healthyBackEnd();
      bridge.handlers.set("aion2_voice_space", () => space);
      await startAfresh();
      expect([voice.store.getState().errors[KEY], viewOf().notice, viewOf().recheck, viewOf().mainAction?.enabled], name).toEqual([text, notice, true, false]);
      expect(bridge.callsOf("aion2_voice_download"), name).toEqual([]);
      bridge.handlers.set("aion2_voice_space", () => SPACE_OK);
      await voice.recheck(FOLDER);
      expect([voice.store.getState().errors[KEY], viewOf().mainAction], name).toEqual([undefined, { kind: "download", enabled: true }]);
    }
  });

  it("pausing keeps the downloaded part; cancelling drops it; neither is a failure", async () => {
    const cases: Array<["pause" | "cancel", string, string, unknown, string]> = [
      ["pause", "aion2_voice_download_pause", "下载已暂停", { version: "1.2.0", bytes: 100, total: 400 }, "paused"],
      ["cancel", "aion2_voice_download_cancel", "下载已取消", null, "notInstalled"],
    ];
    for (const [action, cmd, text, pendingAfter, state] of cases) {
      bridge = installFakeBridge();
      healthyBackEnd();
      reports = [];
      let rejectDownload: (reason: unknown) => void = () => {};
      bridge.handlers.set("aion2_voice_download", () => new Promise((_, reject) => (rejectDownload = reject)));
      bridge.handlers.set(cmd, () => {
        bridge.handlers.set("aion2_voice_pending", () => pendingAfter);
        rejectDownload(text);
        return null;
      });
      voice = makeController();
      await voice.initialize();
      const started = voice.start(FOLDER, "authenticated", false, true, REGION);
      await settle();
      await settle();
      expect(voice.store.getState().job?.kind, action).toBe("downloading");
      expect(voicePackWorks(voice.store.getState()), action).toBe(true);
      progress?.({ stage: "downloading", percentage: 25, bytes_downloaded: 100, total_bytes: 400 });
      expect([viewOf().percent, viewOf().pause, viewOf().cancel], action).toEqual([25, true, true]);
      await voice.stop(action, false);
      await started;
      const s = voice.store.getState();
      expect([s.job, s.errors, reports, s.pending], action).toEqual([null, {}, [], pendingAfter]);
      expect(viewOf().mainState, action).toBe(state);
      expect(bridge.callsOf("aion2_voice_install"), action).toEqual([]);
    }
  });

  it("resumes a paused download and offers cancel for it", async () => {
    healthyBackEnd();
    bridge.handlers.set("aion2_voice_pending", answerRecorded("aion2_voice_pending", "paused", (p) => ({ ...(p as object), version: "1.2.0", bytes: 100, total: 400 })));
    await voice.initialize();
    await voice.refreshStatus(FOLDER);
    const view = viewOf();
    expect([view.mainState, view.mainAction, view.cancel, view.percent]).toEqual(["paused", { kind: "resume", enabled: true }, true, 25]);
    bridge.handlers.set("aion2_voice_download_cancel", () => {
      bridge.handlers.set("aion2_voice_pending", answerRecorded("aion2_voice_pending", "none"));
      return null;
    });
    await voice.stop("cancel", false);
    expect([voice.store.getState().pending, viewOf().mainState]).toEqual([null, "notInstalled"]);
  });

  it("installs over voice files a script tool put there, after showing the takeover note", async () => {
    healthyBackEnd();
    bridge.handlers.set("aion2_voice_status", answerRecorded<WireAnswer<"aion2_voice_status">>("aion2_voice_status", "foreignScript", (s) => ({ ...s, pakOriginal: { size: 300 } })));
    await voice.initialize();
    await voice.refreshStatus(FOLDER);
    expect([viewOf().notes.takeover, viewOf().mainAction]).toEqual([true, { kind: "download", enabled: true }]);
    await voice.start(FOLDER, "authenticated", false, true, REGION);
    expect(bridge.callsOf("aion2_voice_install").length).toBe(1);
  });

  it("refuses an address answer that does not name the manifest's pack", async () => {
    const entry = GOOD_ANSWER.packs[0]!;
    const cases: Array<[string, unknown, string]> = [
      ["not an object", ["x"], "下载地址和清单对不上"],
      ["packs not a list", { packs: {} }, "下载地址和清单对不上"],
      ["other size", { packs: [{ ...entry, size: entry.size + 1 }] }, "下载地址和清单对不上"],
      ["other digest", { packs: [{ ...entry, sha256: "ef".repeat(32) }] }, "下载地址和清单对不上"],
      ["plain http", { packs: [{ ...entry, downloadURL: "http://cdn.ridod.invalid/v.zip" }] }, "下载地址和清单对不上"],
      ["foreign host", { packs: [{ ...entry, downloadURL: "https://ridod.invalid.evil.example/v.zip" }] }, "下载地址和清单对不上"],
      ["user in address", { packs: [{ ...entry, downloadURL: "https://a@cdn.ridod.invalid/v.zip" }] }, "下载地址和清单对不上"],
      ["port", { packs: [{ ...entry, downloadURL: "https://cdn.ridod.invalid:8443/v.zip" }] }, "下载地址和清单对不上"],
      ["empty list", { packs: [] }, "语音包下载还没开放"],
      ["no answer", null, "语音包下载还没开放"],
      ["service failure", new ApiError("服务器暂时出错了", { status: 502 }), "下载请求失败"],
    ];
    for (const [name, answer, text] of cases) {
      bridge = installFakeBridge();
      healthyBackEnd();
      api = { [`games/aion2/voicePacks?${REGION}`]: answer };
      await startAfresh();
      expect(voice.store.getState().errors[KEY], name).toBe(text);
      expect(bridge.callsOf("aion2_voice_download"), name).toEqual([]);
    }
  });

  it("needs a signed-in user: anonymous asks for sign-in first, a refused address sets the gate until the sign-in changes", async () => {
    healthyBackEnd();
    await voice.initialize();
    expect(await voice.start(FOLDER, "anonymous", false, true, REGION)).toBe("signedOut");
    expect([bridge.callsOf("aion2_voice_space"), voice.store.getState().denied]).toEqual([[], null]);
    api = { [`games/aion2/voicePacks?${REGION}`]: new ApiError("登录过期", { status: 401 }) };
    expect(await voice.start(FOLDER, "authenticated", false, true, REGION)).toBe("signedOut");
    expect([voice.store.getState().denied, viewOf().notice, viewOf().mainAction, viewOf().prominent]).toEqual(["signedOut", "signedOut", null, true]);
    voice.signInChanged();
    expect(voice.store.getState().denied).toBeNull();
    tokenValid = false;
    expect(await voice.start(FOLDER, "authenticated", false, true, REGION)).toBe("signedOut");
  });

  it("does nothing it may not: maintenance, a running game, a bad folder, an old program, a running job", async () => {
    healthyBackEnd();
    await voice.initialize();
    api = { [`games/aion2/voicePacks?${REGION}`]: { version: "1.3.0", maintenance: { active: true, message: "维护中\n稍后再来" } } };
    await voice.refreshVersion(REGION);
    expect(voice.store.getState().maintenanceByRegion[REGION]).toEqual({ message: "维护中\n稍后再来" });
    const cases: Array<[string, () => Promise<unknown>]> = [
      ["maintenance", () => voice.start(FOLDER, "authenticated", false, true, REGION)],
      ["game running", () => voice.start(FOLDER, "authenticated", true, true, 8)],
      ["invalid folder", () => voice.start(FOLDER, "authenticated", false, false, 8)],
      ["no folder", () => voice.start(null, "authenticated", false, true, 8)],
    ];
    for (const [name, run] of cases) {
      expect(await run(), name).toBe("skipped");
    }
    bridge.handlers.set("voice_manifest", answerRecorded("voice_manifest", "needsUpdate", (m) => ({ ...(m as object), pack: { ...PACK, needsUpdate: true } })));
    voice = makeController();
    await voice.initialize();
    expect(await voice.start(FOLDER, "authenticated", false, true, 8)).toBe("skipped");
    expect([viewOf().notice, viewOf().mainAction?.enabled]).toEqual(["clientTooOld", false]);
    expect(bridge.callsOf("aion2_voice_space")).toEqual([]);
  });

  it("keeps the maintenance the address request answers, and reports a maintenance text it cannot show", async () => {
    healthyBackEnd();
    await voice.initialize();
    api = { [`games/aion2/voicePacks?${REGION}`]: { maintenance: { active: true, message: "见 www.example.com" }, packs: [] } };
    await voice.start(FOLDER, "authenticated", false, true, REGION);
    expect([voice.store.getState().maintenanceByRegion[REGION], voice.store.getState().errors]).toEqual([{ message: null }, {}]);
    expect(bridge.callsOf("localization_notice_rejected")).toEqual([{ game: "aion2", serverRegionId: REGION, rule: "maintenanceMessage" }]);
    expect(viewOf().notice).toBe("maintenance");
  });

  it("reports a failed install by its kind and the operation that failed, and refuses when another task holds the lock", async () => {
    const cases: Array<[string, () => void, string, string, string]> = [
      ["partial install", () => bridge.handlers.set("aion2_voice_install", () => {
        throw "安装没完成，有些游戏文件没能恢复";
      }), "voice.install", "installPartial", "installPartial"],
      ["restored install", () => bridge.handlers.set("aion2_voice_install", () => {
        throw "安装没完成，游戏文件已恢复成原版";
      }), "voice.install", "installFailed", "installFailed"],
      ["broken download", () => bridge.handlers.set("aion2_voice_download", () => {
        throw "下载的文件校验不对";
      }), "voice.download", "checksum", "checksum"],
      ["lock held", () => (lockHeldElsewhere = true), "voice.install", "other", "other"],
    ];
    for (const [name, arrange, op, code, notice] of cases) {
      bridge = installFakeBridge();
      healthyBackEnd();
      arrange();
      reports = [];
      logs = [];
      await startAfresh();
      expect(reports, name).toEqual([[op, "语音包操作失败", { code, game: { key: "aion2" }, gameDir: FOLDER }]]);
      expect(logs, name).toEqual([`voice action failed: ${code}`]);
      expect(viewOf().notice, name).toBe(notice);
      expect(toasts, name).toEqual([]);
      lockHeldElsewhere = false;
    }
    expect(voice.store.getState().errors[KEY]).toBe("永恒之塔2正在安装或还原，完成后再操作。");
    expect([viewOf().mainAction]).toEqual([{ kind: "download", enabled: true }]);
  });

  it("follows the progress events: downloading, then installing", async () => {
    healthyBackEnd();
    let finishInstall: () => void = () => {};
    bridge.handlers.set("aion2_voice_install", () => new Promise<void>((resolve) => (finishInstall = resolve)));
    await voice.initialize();
    const started = voice.start(FOLDER, "authenticated", false, true, REGION);
    for (let i = 0; i < 4; i += 1) await settle();
    expect(voice.store.getState().job?.kind).toBe("installing");
    expect(lockTaken).toBe(1);
    progress?.({ stage: "extracting", percentage: 60, bytes_downloaded: 0, total_bytes: 0 });
    expect([viewOf().mainState, viewOf().percent, viewOf().restore]).toEqual(["installing", 60, null]);
    // While the job runs the folder status is not read.
    const reads = bridge.callsOf("aion2_voice_status").length;
    await voice.refreshStatus(FOLDER);
    expect(bridge.callsOf("aion2_voice_status").length).toBe(reads);
    finishInstall();
    await started;
    expect([voice.store.getState().job, lockTaken]).toEqual([null, 0]);
  });
});

describe("voice pack: restore and the folder's status", () => {
  it("restores and says so, keeps the files that need repair, or shows the failure", async () => {
    const cases: Array<[string, () => unknown, unknown, number, string | undefined]> = [
      ["restored", answerRecorded("aion2_voice_restore", "restored"), null, 1, undefined],
      ["needs repair", answerRecorded("aion2_voice_restore", "needsRepair", (r) => ({ ...(r as object), needsRepair: 2, needsRepairFiles: ["a.pak", "b.pak"] })), { folder: KEY, files: ["a.pak", "b.pak"] }, 0, undefined],
      ["not built", notBuilt("aion2_voice_restore"), null, 0, "Command aion2_voice_restore is not built yet"],
    ];
    for (const [name, answer, repair, toastCount, error] of cases) {
      bridge = installFakeBridge();
      healthyBackEnd();
      bridge.handlers.set("aion2_voice_status", answerRecorded<WireAnswer<"aion2_voice_status">>("aion2_voice_status", "installed", (s) => ({ ...s, installed: { ...s.installed!, version: "1.2.0" } })));
      bridge.handlers.set("aion2_voice_restore", answer);
      toasts = [];
      reports = [];
      voice = makeController();
      await voice.initialize();
      await voice.refreshStatus(FOLDER);
      expect([viewOf().mainState, viewOf().restore], name).toEqual(["installed", { enabled: true }]);
      await voice.restore(FOLDER, false);
      const s = voice.store.getState();
      expect([s.restoreRepair, toasts.length, s.errors[KEY], s.job], name).toEqual([repair, toastCount, error, null]);
      expect(reports.map((r) => r[0]), name).toEqual(error ? ["voice.restore"] : []);
    }
    // A running game refuses the restore.
    await voice.restore(FOLDER, true);
    expect(bridge.callsOf("aion2_voice_restore").length).toBe(1);
  });

  it("marks a folder with an installed pack as installed once, and reads one folder at a time", async () => {
    healthyBackEnd();
    let answer: (v: unknown) => void = () => {};
    bridge.handlers.set("aion2_voice_status", () => new Promise((resolve) => (answer = resolve)));
    const first = voice.refreshStatus(FOLDER);
    const second = voice.refreshStatus("d:/games/AION2");
    answer(recordedAnswerWith("aion2_voice_status", "drifted", { installed: { ...recordedAnswer<{ installed: object }>("aion2_voice_status", "drifted").installed, version: "1.0.0" } }));
    await Promise.all([first, second]);
    expect(bridge.callsOf("aion2_voice_status").length).toBe(1);
    expect(storage.get(INSTALLED_ONCE_KEY)).toBe("1");
    await voice.initialize();
    expect([viewOf().mainState, viewOf().notice, viewOf().mainAction]).toEqual(["needsReinstall", "drift", { kind: "reinstall", enabled: true }]);
  });

  it("clears only a running-game error when the game stops", async () => {
    const cases: Array<[string, string | undefined]> = [
      ["游戏正在运行，请先关掉游戏", undefined],
      ["下载中断了", "下载中断了"],
    ];
    for (const [text, left] of cases) {
      bridge = installFakeBridge();
      bridge.handlers.set("aion2_voice_status", () => {
        throw text;
      });
      voice = makeController();
      await voice.refreshStatus(FOLDER);
      voice.clearRunningError("E:\\other");
      expect(voice.store.getState().errors[KEY], text).toBe(text);
      voice.clearRunningError(FOLDER);
      expect(voice.store.getState().errors[KEY], text).toBe(left);
    }
  });

  it("reads a region's version and maintenance, newest answer kept, one request at a time", async () => {
    let n = 0;
    const gate: Array<() => void> = [];
    api[`games/aion2/voicePacks?${REGION}`] = () => {
      n += 1;
      const version = `1.${n}.0`;
      return new Promise((resolve) => gate.push(() => resolve({ version })));
    };
    const first = voice.refreshVersion(REGION);
    void voice.refreshVersion(REGION);
    void voice.refreshVersion(REGION);
    await settle();
    expect(apiAsked).toBe(1);
    gate.shift()?.();
    await settle();
    await settle();
    expect(apiAsked).toBe(2);
    gate.shift()?.();
    await first;
    expect(voice.store.getState().apiVersions[REGION]).toBe("1.2.0");
    // A failure or an invalid version keeps nothing new.
    api[`games/aion2/voicePacks?${REGION}`] = new ApiError("x", { status: 500 });
    await voice.refreshVersion(REGION);
    api[`games/aion2/voicePacks?${REGION}`] = { version: "latest" };
    await voice.refreshVersion(REGION);
    expect(voice.store.getState().apiVersions[REGION]).toBeNull();
    await voice.refreshVersion(null);
    expect(apiAsked).toBe(4);
  });
});

describe("voice pack: a stop", () => {
  it("is refused while preparing or while the game runs, and a failed stop only writes a console line", async () => {
    healthyBackEnd();
    let room: (v: unknown) => void = () => {};
    bridge.handlers.set("aion2_voice_space", () => new Promise((resolve) => (room = resolve)));
    bridge.handlers.set("aion2_voice_download_pause", notBuilt("aion2_voice_download_pause"));
    await voice.initialize();
    const started = voice.start(FOLDER, "authenticated", false, true, REGION);
    await settle();
    expect(voice.store.getState().preparing).toBe(true);
    await voice.stop("pause", false);
    await voice.stop("pause", true);
    expect(bridge.callsOf("aion2_voice_download_pause")).toEqual([]);
    room(SPACE_OK);
    await started;
    await voice.stop("pause", true);
    expect(bridge.callsOf("aion2_voice_download_pause")).toEqual([]);
    await voice.stop("pause", false);
    expect(bridge.callsOf("aion2_voice_download_pause")).toEqual([{}]);
    expect(logs).toEqual(["voice pause failed: other"]);
    expect([voice.store.getState().errors, reports]).toEqual([{}, []]);
  });
});
