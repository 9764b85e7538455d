// What a failed localization task means to the player. The back end answers
// a failure with its own Chinese text; the first row of the table whose
// beginning (or, for a few rows, contained words) matches decides the class:
// which message the panel shows, whether the game files may have been
// touched, and whether a retry can help. A text no row knows stays
// retryable, and counts as having touched the files only when it failed while
// files were being written or put back. The raw text always travels along,
// so the details under the message show what the back end said.

export type Stage = "preparing" | "backup" | "downloading" | "installing" | "restoring" | "verifying" | "complete";

export type ErrorCode =
  | "install"
  | "network"
  | "http"
  | "gameRunning"
  | "backup"
  | "restoreNoBackup"
  | "regionMismatch"
  | "pathInvalid"
  | "restore"
  | "record"
  | "unknown";

export type ErrorDetail =
  | "needsRepair"
  | "gameUpdated"
  | "clientTooOld"
  | "noLanguageFiles"
  | "packCorrupt"
  | "rolledBack"
  | "clearOld"
  | "engineBlocked"
  | "engineEnv"
  | "tempFile"
  | "packMismatch";

export interface ClassedError {
  code: ErrorCode;
  gameFilesTouched: boolean;
  retryable: boolean;
  detail?: ErrorDetail;
  /** The progress stage the task had reached, or null. */
  stage: Stage | null;
  raw: string;
  httpStatus?: number;
  /** A language switch the failed install had begun: which language was to be put back first, and whether it was. */
  poeSwitch?: PoeSwitch;
}

/** An install that first restores the game's files because another language is installed. */
export interface PoeSwitch {
  installed: "zh-CN" | "zh-TW";
  selected: "zh-CN" | "zh-TW";
  /** The game's own files were put back before the new language was written. */
  restored: boolean;
}

/** The failure of a plan that the service listed without a download address. */
export const no_download_text = "下载失败，HTTP状态码: 403（方案没有下载地址）";

interface Row {
  starts: readonly string[];
  contains?: readonly string[];
  /** Only while the task had not yet begun writing the game files. */
  earlyOnly?: boolean;
  endsWith?: string;
  code: ErrorCode;
  touched: boolean;
  retryable: boolean;
  detail?: ErrorDetail;
}

const failure_rows: readonly Row[] = [
  { starts: ["需要先修复游戏文件"], endsWith: "（装之前就停了，游戏文件没动）", code: "install", touched: false, retryable: false, detail: "needsRepair" },
  { starts: ["需要先修复游戏文件"], code: "install", touched: true, retryable: false, detail: "needsRepair" },
  { starts: ["游戏已经更新过，"], code: "install", touched: true, retryable: false, detail: "gameUpdated" },
  { starts: ["下载请求失败", "下载数据失败"], code: "network", touched: false, retryable: true },
  { starts: ["这个汉化包需要新版Lanternhall"], code: "install", touched: false, retryable: false, detail: "clientTooOld" },
  { starts: ["游戏的语言文件不完整", "这个游戏目录里没有找到能汉化的语言文件"], code: "install", touched: false, retryable: false, detail: "noLanguageFiles" },
  { starts: ["汉化包里的文件校验不对"], code: "install", touched: false, retryable: true, detail: "packCorrupt" },
  { starts: ["安装没完成，游戏文件已恢复成原版"], code: "install", touched: false, retryable: true, detail: "rolledBack" },
  { starts: ["安装没完成，有些游戏文件没能恢复"], code: "install", touched: true, retryable: true },
  { starts: ["安装没完成，没能清掉旧版汉化文件"], code: "install", touched: true, retryable: true, detail: "clearOld" },
  { starts: ["游戏正在运行"], code: "gameRunning", touched: false, retryable: true },
  { starts: ["备份文件失败"], code: "backup", touched: false, retryable: true },
  { starts: ["未找到备份文件，无法还原"], code: "restoreNoBackup", touched: false, retryable: false },
  { starts: ["所选目录里没有俄服"], code: "regionMismatch", touched: false, retryable: false },
  {
    starts: ["未找到 Content.ggpk 或 Bundles2", "未找到 Bundles2/_.index.bin", "这个目录里没有找到 TL", "这个目录里没有找到永恒之塔2的游戏文件"],
    contains: ["下未找到 font.lpk"],
    code: "pathInvalid",
    touched: false,
    retryable: false,
  },
  { starts: ["系统拦下了汉化引擎"], code: "install", touched: false, retryable: false, detail: "engineBlocked" },
  { starts: ["复制 Tollmere.dll 失败", "复制 oo2core.dll 失败", "加载 Tollmere.dll 失败", "获取函数入口失败", "获取资源目录失败"], code: "install", touched: false, retryable: true, detail: "engineEnv" },
  { starts: ["创建临时目录失败"], code: "install", touched: false, retryable: true, detail: "tempFile" },
  { starts: ["创建目录失败", "创建文件失败", "写入文件失败"], earlyOnly: true, code: "install", touched: false, retryable: true, detail: "tempFile" },
  {
    starts: ["不支持的文件格式", "补丁包中没有匹配的文件", "Index 文件未找到", "Zip 文件未找到", "文件未找到", "这个包我们认不出该放到哪"],
    code: "install",
    touched: false,
    retryable: false,
    detail: "packMismatch",
  },
  { starts: ["打开ZIP文件失败", "读取ZIP文件失败"], code: "install", touched: false, retryable: true, detail: "packCorrupt" },
  { starts: ["读取ZIP条目失败", "ZIP条目路径无效"], code: "install", touched: true, retryable: true, detail: "packCorrupt" },
  { starts: ["恢复文件失败", "删除备份失败", "还原引擎内部错误", "还原失败，错误码", "删除汉化文件失败"], code: "restore", touched: true, retryable: true },
  { starts: ["读取记录文件失败", "解析记录文件失败", "写入记录文件失败", "序列化记录失败", "获取应用数据目录失败", "创建数据目录失败"], code: "record", touched: false, retryable: true },
  {
    starts: ["安装补丁失败", "解压文件失败", "创建文件失败", "补丁引擎内部错误", "补丁失败，错误码", "汉化引擎内部错误", "汉化失败，错误码", "执行线程异常", "路径转换失败", "置空 pak 失败", "删除签名文件失败"],
    code: "install",
    touched: true,
    retryable: true,
  },
];

const early_stages: ReadonlySet<Stage | null> = new Set<Stage | null>([null, "preparing", "backup", "downloading"]);
const writing_stages: ReadonlySet<Stage | null> = new Set<Stage | null>(["installing", "restoring", "complete"]);
const http_failure = /^下载失败，HTTP状态码: (\d{3})/;

/** The text of a failure: its message, else its JSON form, else its plain form. */
export function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string") return (error as { message: string }).message;
  try {
    const json = JSON.stringify(error);
    if (typeof json === "string") return json;
  } catch {
    // A value JSON cannot write is told by its plain form.
  }
  return String(error);
}

/** The class of a failed task, from the back end's text and the stage it had reached. */
export function classifyFailure(error: unknown, stage: Stage | null): ClassedError {
  const raw = failureText(error);
  const http = http_failure.exec(raw);
  if (http) {
    const status = Number(http[1]);
    return { code: "http", gameFilesTouched: false, retryable: status !== 401 && status !== 403, stage, raw, httpStatus: status };
  }
  for (const row of failure_rows) {
    const starts = row.starts.some((s) => raw.startsWith(s)) || (row.contains ?? []).some((s) => raw.includes(s));
    if (!starts) continue;
    if (row.endsWith !== undefined && !raw.endsWith(row.endsWith)) continue;
    if (row.earlyOnly && !early_stages.has(stage)) continue;
    const classed: ClassedError = { code: row.code, gameFilesTouched: row.touched, retryable: row.retryable, stage, raw };
    if (row.detail) classed.detail = row.detail;
    return classed;
  }
  return { code: "unknown", gameFilesTouched: writing_stages.has(stage), retryable: true, stage, raw };
}

/**
 * An install failure after which the folder no longer holds what its record
 * says: the record goes, so the page shows the game as not installed.
 */
export function failureDropsRecord(error: ClassedError): boolean {
  return error.raw.startsWith("安装没完成，") || error.detail === "gameUpdated" || (error.detail === "needsRepair" && error.gameFilesTouched);
}

/** The dictionary key (and its parameters) of a classed error's summary. */
export function errorSummary(error: ClassedError, gameName: string): { key: string; params?: Record<string, string | number> } {
  if (error.code === "http") {
    const status = error.httpStatus ?? 0;
    if (status === 404) return { key: "err.http.404" };
    if (status >= 500 && status <= 599) return { key: "err.http.5xx" };
    return { key: "err.http.other", params: { status } };
  }
  if (error.detail) return { key: `err.${error.code}.${error.detail}` };
  if (error.code === "pathInvalid") return { key: "err.pathInvalid", params: { game: gameName } };
  return { key: `err.${error.code}` };
}

/** Which line about the game files an install failure shows, or none. */
export function touchedLine(task: "install" | "restore", error: ClassedError): string | null {
  if (task !== "install" || error.code === "record" || error.code === "restoreNoBackup") return null;
  if (error.detail && ["rolledBack", "clearOld", "gameUpdated", "needsRepair", "packMismatch"].includes(error.detail)) return null;
  if (error.gameFilesTouched) return "status.error.touched";
  return error.retryable ? "status.error.untouched" : "status.error.untouchedNoRetry";
}
