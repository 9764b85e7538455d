import { describe, expect, it } from "vitest";
import { zhCN } from "../i18n/zh-CN";
import {
  compareVoiceVersions,
  diskFullFigures,
  diskSizeParts,
  downloadSizeParts,
  isMakerAddress,
  isShowableMaintenanceMessage,
  isValidVoiceVersion,
  needsRepairFiles,
  readVoiceMaintenance,
  readVoicePack,
  voiceApiRegion,
  voiceAimHolds,
  voiceAvailable,
  voiceButton,
  voiceErrorKind,
  voiceFolderKey,
  voiceNoticeTone,
  voiceView,
  type VoiceAim,
  type VoicePack,
  type VoiceViewInputs,
} from "./voicePackRules";

const MIB = 1048576;
const PACK: VoicePack = {
  id: "p",
  game: "aion2",
  clients: ["steam", "purple"],
  version: "1.2.0",
  download: { url: "https://download.ridod.invalid/v.zip", size: 500 * MIB, sha256: "ab" },
  installed: { files: 1, bytes: 900 * MIB },
  basePak: { locale: "en-US", chunk: "1", size: 300, sha256: "cd" },
  needsUpdate: false,
};
const FRESH = { installed: null, drift: false, foreign: null, pakOriginal: { size: 300 } } as const;
const BASE: VoiceViewInputs = { pack: PACK, apiVersion: null, maintenance: null, status: FRESH, pending: null, gate: false, job: null, error: null, gameRunning: false, folderValid: true };

describe("voice rules: texts and values", () => {
  it("classes a back-end text by the first prefix it begins with", () => {
    const cases: Array<[string, string]> = [
      ["需要先修复游戏文件：有些文件找不到安装前的原版（a、b）", "needsRepair"],
      ["下载已暂停", "paused"],
      ["下载地址过期了", "linkExpired"],
      ["下载失败，HTTP状态码 503", "downloadFailed"],
      ["下载地址和清单对不上", "downloadFailed"],
      ["语音包不在Lanternhall的下载缓存里", "checksum"],
      ["磁盘空间不够", "diskFullDownload"],
      ["游戏所在的磁盘空间不够", "diskFullGame"],
      ["安装没完成，游戏文件已恢复成原版", "installFailed"],
      ["安装没完成，没能还原其它工具的语音文件", "installPartial"],
      ["游戏的语音文件与这个语音包不匹配", "baseMismatch"],
      ["游戏目录里的语音文件不是原版", "foreignUnknown"],
      ["这个游戏目录里没有能装的语音包", "noVoicePak"],
      ["这个目录里没有找到永恒之塔2的游戏文件", "pathInvalid"],
      ["这个语音包需要新版Lanternhall", "clientTooOld"],
      ["游戏正在运行", "gameRunning"],
      ["暂时取不到语音包信息", "manifestUnavailable"],
      ["语音包下载还没开放", "linkUnavailable"],
      ["已经在下载语音包了", "busy"],
      ["Command aion2_voice_status is not built yet", "other"],
      [" 下载已暂停", "other"],
    ];
    for (const [text, kind] of cases) expect(voiceErrorKind(text), text).toBe(kind);
  });

  it("takes semantic versions of at most 128 characters and compares their three numbers only", () => {
    const valid: Array<[unknown, boolean]> = [
      ["1.2.3", true],
      [" 1.2.3-beta.1+build.5 ", true],
      ["1.2", false],
      ["v1.2.3", false],
      [`1.2.3-${"a".repeat(122)}`, true],
      [`1.2.3-${"a".repeat(123)}`, false],
      [123, false],
    ];
    for (const [v, ok] of valid) expect(isValidVoiceVersion(v), String(v)).toBe(ok);
    const order: Array<[string, string, number]> = [
      ["1.3.0", "1.2.9", 1],
      ["1.2.0", "1.10.0", -1],
      ["1.2.0-rc.1", "1.2.0", 0],
      ["1.2.0+b7", "1.2.0+b8", 0],
      ["latest", "1.0.0", 0],
    ];
    for (const [a, b, r] of order) expect(compareVoiceVersions(a, b), `${a} ${b}`).toBe(r);
  });

  it("keys a folder by its path in one spelling", () => {
    expect(["D:\\Games\\AION2\\", "d:/games/aion2", "d:/games/aion2//"].map(voiceFolderKey)).toEqual(["d:/games/aion2", "d:/games/aion2", "d:/games/aion2"]);
  });

  it("names the files a needs-repair text lists", () => {
    const cases: Array<[string, string[]]> = [
      ["需要先修复游戏文件：有些文件找不到安装前的原版（a.pak、 b.pak、）", ["a.pak", "b.pak"]],
      ["需要先修复游戏文件：有些文件找不到安装前的原版", []],
      ["需要先修复游戏文件（x）", []],
    ];
    for (const [text, files] of cases) expect(needsRepairFiles(text), text).toEqual(files);
  });

  it("writes download and disk sizes as the controls and notices do", () => {
    const download: Array<[number, string]> = [
      [1000, "1 MB"],
      [42.4 * MIB, "42 MB"],
      [104 * MIB, "100 MB"],
      [1023 * MIB, "1020 MB"],
      [1536 * MIB, "1.5 GB"],
    ];
    for (const [bytes, text] of download) {
      const p = downloadSizeParts(bytes);
      expect(`${p.n} ${p.unit}`, String(bytes)).toBe(text);
    }
    const disk: Array<[number, string]> = [
      [1.2 * MIB, "2 MB"],
      [1023 * MIB, "1023 MB"],
      [1024 * MIB, "1.0 GB"],
    ];
    for (const [bytes, text] of disk) {
      const p = diskSizeParts(bytes);
      expect(`${p.n} ${p.unit}`, String(bytes)).toBe(text);
    }
    const space = { ok: false, needGame: 5, freeGame: 3, needCache: 4, freeCache: 2, sameVolume: true };
    expect(diskFullFigures(space, "diskFullGame")).toEqual({ need: 9, free: 2 });
    expect(diskFullFigures({ ...space, sameVolume: false }, "diskFullGame")).toEqual({ need: 5, free: 3 });
    expect(diskFullFigures(space, "diskFullDownload")).toEqual({ need: 4, free: 2 });
  });

  it("reads the manifest's pack only when it can be downloaded", () => {
    expect(readVoicePack({ pack: PACK })).toEqual(PACK);
    expect(readVoicePack({ pack: { ...PACK, download: { size: 1, sha256: "x" } } })).toBeNull();
    expect(readVoicePack({ pack: null })).toBeNull();
    expect(readVoicePack("pack")).toBeNull();
  });
});

describe("voice rules: outside input", () => {
  it("accepts a download address only on the maker's domain, https, with a plain host", () => {
    const cases: Array<[string, boolean]> = [
      ["https://ridod.invalid/v.zip", true],
      ["https://cdn.eu.ridod.invalid/v.zip?t=1", true],
      ["https://CDN.ridod.invalid/v.zip", true],
      ["http://cdn.ridod.invalid/v.zip", false],
      ["https://cdn.ridod.invalid:443/v.zip", false],
      ["https://u:p@cdn.ridod.invalid/v.zip", false],
      ["https://evilridod.invalid/v.zip", false],
      ["https://ridod.invalid.evil.example/v.zip", false],
      ["https://cdn.ridod.invalid./v.zip", false],
      ["https://cdn%2Eridod.invalid/v.zip", false],
      ["not an address", false],
    ];
    for (const [url, ok] of cases) expect(isMakerAddress(url, "ridod.invalid"), url).toBe(ok);
    expect(isMakerAddress("https://ridod.invalid/v.zip", "")).toBe(false);
  });

  it("shows a maintenance text only when it is short, plain and at most three lines", () => {
    const cases: Array<[string, boolean]> = [
      ["维护中", true],
      ["第一行\r\n第二行\n第三行", true],
      ["一\n二\n三\n四", false],
      ["一\n\n三", false],
      ["很".repeat(36), true],
      ["很".repeat(37), false],
      [`${"很".repeat(36)}\n${"很".repeat(36)}\n${"很".repeat(37)}`, false],
      ["见 WWW.example", false],
      ["<b>维护</b>", false],
      ["维护\u0007中", false],
      ["维护\u2028中", false],
    ];
    for (const [text, ok] of cases) expect(isShowableMaintenanceMessage(text), JSON.stringify(text)).toBe(ok);
    const records: Array<[unknown, unknown]> = [
      [{ active: true, message: "维护中" }, { maintenance: { message: "维护中" }, rejected: false }],
      [{ active: true }, { maintenance: { message: null }, rejected: false }],
      [{ active: true, message: "一\n二\n三\n四" }, { maintenance: { message: null }, rejected: true }],
      [{ active: "true", message: "维护中" }, { maintenance: null, rejected: false }],
      [null, { maintenance: null, rejected: false }],
    ];
    for (const [raw, read] of records) expect(readVoiceMaintenance(raw), JSON.stringify(raw)).toEqual(read);
  });

  it("maps a page region to the API region of the same client", () => {
    const regions = [
      { id: 1, name: "Steam 国际服", key: "steam" },
      { id: 2, name: "台服", key: null },
      { id: 3, name: "韩服", key: "kr" },
    ];
    const cases: Array<[number, string | undefined, number | null]> = [
      [1, "steam", 1],
      [9003, "steam", 1],
      [9001, "purple", 3],
      [9001, undefined, null],
      [5, "steam", null],
      [-1, "steam", null],
      [1.5, "steam", null],
    ];
    for (const [id, client, api] of cases) expect(voiceApiRegion(id, client, regions), `${id} ${client}`).toBe(api);
  });
});

describe("voice rules: the controls' view", () => {
  it("picks the main state and the one main action", () => {
    const installed = { ...FRESH, installed: { version: "1.2.0" } };
    const cases: Array<[string, Partial<VoiceViewInputs>, string, unknown]> = [
      ["nothing installed", {}, "notInstalled", { kind: "download", enabled: true }],
      ["failed install", { error: "安装没完成，游戏文件已恢复成原版" }, "notInstalled", { kind: "retry", enabled: true }],
      ["paused", { pending: { version: "1.2.0", bytes: 1, total: 4 } }, "paused", { kind: "resume", enabled: true }],
      ["current", { status: installed }, "installed", null],
      ["newer on the service", { status: installed, apiVersion: "1.3.0" }, "hasUpdate", { kind: "update", enabled: true }],
      ["drift", { status: { ...installed, drift: true } }, "needsReinstall", { kind: "reinstall", enabled: true }],
      ["partial", { status: installed, error: "安装没完成，没能清掉旧版语音文件" }, "needsReinstall", { kind: "retry", enabled: true }],
      ["broken download", { error: "下载的文件校验不对" }, "notInstalled", { kind: "redownload", enabled: true }],
      ["downloading", { job: { kind: "downloading", percentage: 30 } }, "downloading", null],
      ["signed out", { gate: true }, "notInstalled", null],
      ["no pack", { pack: null }, "notInstalled", null],
    ];
    for (const [name, inputs, state, action] of cases) {
      const view = voiceView({ ...BASE, ...inputs });
      expect([view.mainState, view.mainAction], name).toEqual([state, action]);
    }
  });

  it("shows the first notice that applies and disables what may not run", () => {
    const cases: Array<[string, Partial<VoiceViewInputs>, string | null, boolean | undefined]> = [
      ["maintenance first", { maintenance: { message: null }, gate: true }, "maintenance", undefined],
      ["maintenance disables", { maintenance: { message: null } }, "maintenance", false],
      ["sign-in gate", { gate: true }, "signedOut", undefined],
      ["game running hides the rest", { gameRunning: true, error: "下载中断了" }, null, false],
      ["running error", { error: "游戏正在运行" }, null, true],
      ["invalid folder", { folderValid: false, status: { ...FRESH, pakOriginal: null } }, "pathInvalid", false],
      ["needs repair", { error: "需要先修复游戏文件" }, "needsRepair", true],
      ["no original pak", { status: { ...FRESH, pakOriginal: null } }, "noVoicePak", false],
      ["program too old", { pack: { ...PACK, needsUpdate: true } }, "clientTooOld", false],
      ["foreign files", { status: { ...FRESH, foreign: "unknown" } }, "foreignUnknown", false],
      ["other base pak", { status: { ...FRESH, pakOriginal: { size: 301 } } }, "baseMismatch", false],
      ["expired link", { error: "下载地址过期了" }, "downloadFailed", true],
      ["not open", { error: "语音包下载还没开放" }, "linkUnavailable", false],
      ["disk full", { error: "磁盘空间不够" }, "diskFullDownload", false],
      ["unknown failure", { error: "Command aion2_voice_space is not built yet" }, "other", true],
      ["busy", { error: "已经在下载语音包了" }, "other", true],
      ["script tool's files", { status: { ...FRESH, foreign: "script" } }, null, true],
    ];
    for (const [name, inputs, notice, enabled] of cases) {
      const view = voiceView({ ...BASE, ...inputs });
      expect([view.notice, view.mainAction?.enabled], name).toEqual([notice, enabled]);
    }
    expect(["installPartial", "checksum", "installFailed", "downloadFailed", "other"].map((n) => voiceNoticeTone(n as never))).toEqual(Array(5).fill("error"));
    expect(["baseMismatch", "clientTooOld", "drift", "diskFullGame", "noVoicePak"].map((n) => voiceNoticeTone(n as never))).toEqual(["info", "info", "warning", "warning", "warning"]);
  });

  it("offers pause, cancel, restore and recheck only when they can run, and none while the game runs", () => {
    const installed = { ...FRESH, installed: { version: "1.2.0" } };
    const pick = (inputs: Partial<VoiceViewInputs>) => {
      const v = voiceView({ ...BASE, ...inputs });
      return [v.pause, v.cancel, v.restore, v.recheck];
    };
    expect(pick({ job: { kind: "downloading", percentage: 5 } })).toEqual([true, true, null, false]);
    expect(pick({ job: { kind: "downloading", percentage: 5 }, gameRunning: true })).toEqual([false, false, null, false]);
    expect(pick({ pending: { version: "1.2.0", bytes: 1, total: 2 } })).toEqual([false, true, null, false]);
    expect(pick({ status: installed })).toEqual([false, false, { enabled: true }, false]);
    expect(pick({ status: installed, folderValid: false })).toEqual([false, false, { enabled: false }, false]);
    expect(pick({ status: installed, gameRunning: true })).toEqual([false, false, { enabled: false }, false]);
    expect(pick({ error: "游戏所在的磁盘空间不够" })).toEqual([false, false, null, true]);
    expect(pick({ job: { kind: "installing", percentage: null }, status: installed })).toEqual([false, false, null, false]);
  });

  it("tells the percentage, the notes and when the voice controls lead the page", () => {
    const cases: Array<[string, Partial<VoiceViewInputs>, number, boolean, { coexist: boolean; takeover: boolean }]> = [
      ["download offered", {}, 0, true, { coexist: true, takeover: false }],
      ["paused part", { pending: { version: "1.2.0", bytes: 1, total: 4 } }, 25, true, { coexist: true, takeover: false }],
      ["empty pending", { pending: { version: "1.2.0", bytes: 0, total: 0 } }, 0, true, { coexist: true, takeover: false }],
      ["job", { job: { kind: "downloading", percentage: 62 } }, 62, false, { coexist: true, takeover: false }],
      ["installed", { status: { ...FRESH, installed: { version: "1.2.0" }, foreign: "script" } }, 0, false, { coexist: false, takeover: true }],
      ["signed out", { gate: true }, 0, true, { coexist: true, takeover: false }],
      ["maintenance", { maintenance: { message: "m" } }, 0, false, { coexist: true, takeover: false }],
    ];
    for (const [name, inputs, percent, prominent, notes] of cases) {
      const view = voiceView({ ...BASE, ...inputs });
      expect([view.percent, view.prominent, view.notes], name).toEqual([percent, prominent, notes]);
    }
  });

  it("labels the one button by the state and its action", () => {
    const installed = { ...FRESH, installed: { version: "1.2.0" } };
    const cases: Array<[Partial<VoiceViewInputs>, unknown]> = [
      [{ job: { kind: "downloading", percentage: 41.6 } }, { key: "voice.action.downloading", pct: 42, enabled: false, tick: false }],
      [{ pending: { version: "1.2.0", bytes: 1, total: 2 } }, { key: "voice.action.resume", pct: 50, enabled: true, tick: false }],
      [{ job: { kind: "installing", percentage: null } }, { key: "voice.action.installing", pct: null, enabled: false, tick: false }],
      [{ job: { kind: "restoring", percentage: null } }, { key: "voice.action.restoring", pct: null, enabled: false, tick: false }],
      [{ status: installed }, { key: "voice.action.installed", pct: null, enabled: false, tick: true }],
      [{ status: installed, apiVersion: "2.0.0" }, { key: "voice.action.update", pct: null, enabled: true, tick: false }],
      [{ status: { ...installed, drift: true } }, { key: "voice.action.reinstall", pct: null, enabled: true, tick: false }],
      [{ error: "语音包里的文件校验不对" }, { key: "voice.redownload", pct: null, enabled: true, tick: false }],
      [{ error: "安装没完成，游戏文件已恢复成原版" }, { key: "voice.retry", pct: null, enabled: true, tick: false }],
      [{ gate: true }, { key: "voice.action.install", pct: null, enabled: true, tick: false }],
      [{ gameRunning: true }, { key: "voice.action.install", pct: null, enabled: false, tick: false }],
    ];
    for (const [inputs, button] of cases) {
      const made = voiceButton(voiceView({ ...BASE, ...inputs }));
      expect(made, JSON.stringify(inputs)).toEqual(button);
      expect(zhCN[made.key], made.key).toBeTruthy();
    }
  });

  it("offers voice only to the clients with a pack, an installed pack or a maintenance", () => {
    const cases: Array<[string | undefined, VoicePack | null, boolean, boolean, boolean]> = [
      ["steam", PACK, false, false, true],
      ["purple", { ...PACK, clients: ["steam"] }, false, false, false],
      ["purple", null, true, false, true],
      ["steam", null, false, true, true],
      ["tw", PACK, true, true, false],
      [undefined, PACK, false, false, false],
    ];
    for (const [client, pack, installed, maintenance, shown] of cases) {
      const status = installed ? { ...FRESH, installed: { version: "1.0.0" } } : null;
      expect(voiceAvailable({ client, pack, status, maintenance: maintenance ? { message: null } : null }), `${client} ${installed} ${maintenance}`).toBe(shown);
    }
  });
});

describe("voice rules: an action asked before a sign-in", () => {
  it("runs only when the page still aims at the same folder and region, the game is closed and no localization runs", () => {
    const asked: VoiceAim = { folder: "D:\\Games\\AION2", regionId: 9003, gameRunning: false, localizationBusy: false };
    const cases: Array<[string, Partial<VoiceAim>, boolean]> = [
      ["unchanged", {}, true],
      ["same folder spelt otherwise", { folder: "d:/games/aion2/" }, true],
      ["other folder", { folder: "E:\\AION2" }, false],
      ["folder gone", { folder: null }, false],
      ["other region", { regionId: 9001 }, false],
      ["game started", { gameRunning: true }, false],
      ["localization started", { localizationBusy: true }, false],
    ];
    for (const [name, now, holds] of cases) expect(voiceAimHolds(asked, { ...asked, ...now }), name).toBe(holds);
  });
});
