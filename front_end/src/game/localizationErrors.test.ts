import { describe, expect, it } from "vitest";
import { zhCN } from "../i18n/zh-CN";
import { classifyFailure, errorSummary, failureDropsRecord, failureText, no_download_text, touchedLine, type ClassedError, type Stage } from "./localizationErrors";

// The back end's failure texts and what each means to the player: the
// class, whether the game files may have been touched, whether a retry helps.

type Want = [code: string, touched: boolean, retryable: boolean, detail?: string];

describe("localization failure classes", () => {
  it("classes the back end's texts by the first row that matches", () => {
    const cases: Array<[string, Stage | null, Want]> = [
      ["需要先修复游戏文件：a.pak（装之前就停了，游戏文件没动）", "preparing", ["install", false, false, "needsRepair"]],
      ["需要先修复游戏文件：a.pak", "installing", ["install", true, false, "needsRepair"]],
      ["游戏已经更新过，汉化要等适配", "installing", ["install", true, false, "gameUpdated"]],
      ["下载请求失败: timeout", "downloading", ["network", false, true]],
      ["下载数据失败: reset", "downloading", ["network", false, true]],
      ["这个汉化包需要新版Lanternhall 2.0", null, ["install", false, false, "clientTooOld"]],
      ["这个游戏目录里没有找到能汉化的语言文件", null, ["install", false, false, "noLanguageFiles"]],
      ["汉化包里的文件校验不对", "installing", ["install", false, true, "packCorrupt"]],
      ["安装没完成，游戏文件已恢复成原版：x", "installing", ["install", false, true, "rolledBack"]],
      ["安装没完成，有些游戏文件没能恢复", "installing", ["install", true, true]],
      ["安装没完成，没能清掉旧版汉化文件", "installing", ["install", true, true, "clearOld"]],
      ["游戏正在运行，请先退出", "preparing", ["gameRunning", false, true]],
      ["备份文件失败: denied", "backup", ["backup", false, true]],
      ["未找到备份文件，无法还原", "restoring", ["restoreNoBackup", false, false]],
      ["所选目录里没有俄服客户端", null, ["regionMismatch", false, false]],
      ["未找到 Bundles2/_.index.bin", null, ["pathInvalid", false, false]],
      ["D:\\LOSTARK\\EFGame 下未找到 font.lpk", "preparing", ["pathInvalid", false, false]],
      ["系统拦下了汉化引擎", "installing", ["install", false, false, "engineBlocked"]],
      ["加载 Tollmere.dll 失败: 126", "installing", ["install", false, true, "engineEnv"]],
      ["创建临时目录失败", "installing", ["install", false, true, "tempFile"]],
      // The same words are a temporary file early on, the game's files later.
      ["创建文件失败: a.tmp", "downloading", ["install", false, true, "tempFile"]],
      ["创建文件失败: a.pak", "installing", ["install", true, true]],
      ["写入文件失败: a.tmp", null, ["install", false, true, "tempFile"]],
      ["写入文件失败: a.pak", "installing", ["unknown", true, true]],
      ["Zip 文件未找到", "installing", ["install", false, false, "packMismatch"]],
      ["文件未找到: data.pak", "installing", ["install", false, false, "packMismatch"]],
      ["读取ZIP文件失败", "installing", ["install", false, true, "packCorrupt"]],
      ["ZIP条目路径无效", "installing", ["install", true, true, "packCorrupt"]],
      ["还原失败，错误码 5", "restoring", ["restore", true, true]],
      ["写入记录文件失败: full", "complete", ["record", false, true]],
      ["补丁失败，错误码 3", "installing", ["install", true, true]],
      // Nothing matches: retryable, touched only while writing.
      ["Command lostark_execute_localization is not built yet", "preparing", ["unknown", false, true]],
      ["something odd", "downloading", ["unknown", false, true]],
      ["something odd", "installing", ["unknown", true, true]],
      ["something odd", "restoring", ["unknown", true, true]],
      ["something odd", "complete", ["unknown", true, true]],
      ["something odd", null, ["unknown", false, true]],
    ];
    for (const [text, stage, [code, touched, retryable, detail]] of cases) {
      const classed = classifyFailure(text, stage);
      expect([classed.code, classed.gameFilesTouched, classed.retryable, classed.detail, classed.stage, classed.raw], `${text} @ ${stage}`).toEqual([code, touched, retryable, detail, stage, text]);
    }
  });

  it("reads a refused download's HTTP status; a refusal by sign-in is not retried", () => {
    const cases: Array<[string, number, boolean]> = [
      ["下载失败，HTTP状态码: 404", 404, true],
      ["下载失败，HTTP状态码: 503 Service Unavailable", 503, true],
      ["下载失败，HTTP状态码: 401", 401, false],
      [no_download_text, 403, false],
    ];
    for (const [text, status, retryable] of cases) {
      const classed = classifyFailure(text, "downloading");
      expect([classed.code, classed.httpStatus, classed.retryable, classed.gameFilesTouched], text).toEqual(["http", status, retryable, false]);
    }
    expect(classifyFailure("下载失败，HTTP状态码: 40", "downloading").code).toBe("unknown");
  });

  it("tells a failure that is not text by its message, its JSON form, or its plain form", () => {
    const circular: Record<string, unknown> = {};
    circular.self = circular;
    const cases: Array<[unknown, string]> = [
      [new Error("备份文件失败: x"), "备份文件失败: x"],
      [{ message: "游戏正在运行" }, "游戏正在运行"],
      [{ code: 7 }, '{"code":7}'],
      [undefined, "undefined"],
      [circular, "[object Object]"],
    ];
    for (const [error, text] of cases) expect(failureText(error)).toBe(text);
    expect(classifyFailure({ message: "游戏正在运行" }, null).code).toBe("gameRunning");
  });

  it("names a summary text for every class the table can give", () => {
    const err = (code: ClassedError["code"], extra: Partial<ClassedError> = {}): ClassedError => ({ code, gameFilesTouched: false, retryable: true, stage: null, raw: "", ...extra });
    const cases: Array<[ClassedError, string, Record<string, unknown> | undefined]> = [
      [err("http", { httpStatus: 404 }), "err.http.404", undefined],
      [err("http", { httpStatus: 502 }), "err.http.5xx", undefined],
      [err("http", { httpStatus: 403 }), "err.http.other", { status: 403 }],
      [err("install", { detail: "gameUpdated" }), "err.install.gameUpdated", undefined],
      [err("install", { detail: "engineEnv" }), "err.install.engineEnv", undefined],
      [err("pathInvalid"), "err.pathInvalid", { game: "命运方舟" }],
      [err("record"), "err.record", undefined],
      [err("unknown"), "err.unknown", undefined],
    ];
    for (const [error, key, params] of cases) expect(errorSummary(error, "命运方舟"), key).toEqual(params ? { key, params } : { key });
    // Every summary the classes can produce has its text.
    const texts = ["需要先修复游戏文件", "游戏已经更新过，", "下载请求失败", "这个汉化包需要新版Lanternhall", "游戏的语言文件不完整", "汉化包里的文件校验不对", "安装没完成，游戏文件已恢复成原版", "安装没完成，有些游戏文件没能恢复", "安装没完成，没能清掉旧版汉化文件", "游戏正在运行", "备份文件失败", "未找到备份文件，无法还原", "所选目录里没有俄服", "未找到 Bundles2/_.index.bin", "系统拦下了汉化引擎", "获取函数入口失败", "创建临时目录失败", "不支持的文件格式", "恢复文件失败", "读取记录文件失败", "汉化引擎内部错误", "?"];
    const missing = texts.map((text) => errorSummary(classifyFailure(text, null), "x").key).filter((key) => !(key in zhCN));
    expect(missing).toEqual([]);
    expect(zhCN["err.install.engineEnv"]).toBe("汉化组件没能启动，可能被安全软件拦截了。请把 Ridod Lanternhall加入信任列表后重试。");
  });

  it("drops the install record only when the folder no longer holds the install", () => {
    const cases: Array<[string, Stage | null, boolean]> = [
      ["安装没完成，游戏文件已恢复成原版", "installing", true],
      ["安装没完成，有些游戏文件没能恢复", "installing", true],
      ["游戏已经更新过，等适配", "installing", true],
      ["需要先修复游戏文件：a", "installing", true],
      ["需要先修复游戏文件：a（装之前就停了，游戏文件没动）", "preparing", false],
      ["下载请求失败", "downloading", false],
      ["补丁失败，错误码 3", "installing", false],
    ];
    for (const [text, stage, drops] of cases) expect(failureDropsRecord(classifyFailure(text, stage)), text).toBe(drops);
  });

  it("says what became of the game files only where it is news", () => {
    const cases: Array<["install" | "restore", string, Stage | null, string | null]> = [
      ["install", "补丁失败，错误码 3", "installing", "status.error.touched"],
      ["install", "下载请求失败", "downloading", "status.error.untouched"],
      ["install", "系统拦下了汉化引擎", "installing", "status.error.untouchedNoRetry"],
      ["install", "安装没完成，游戏文件已恢复成原版", "installing", null],
      ["install", "写入记录文件失败", "complete", null],
      ["restore", "恢复文件失败", "restoring", null],
    ];
    for (const [task, text, stage, line] of cases) expect(touchedLine(task, classifyFailure(text, stage)), text).toBe(line);
  });
});
