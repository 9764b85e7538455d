// The rules of the Aion 2 voice pack, apart from any call: reading the back
// end's and the API service's answers, classing the back end's failure
// texts, checking a download address against the signed manifest, and the
// view model the voice controls draw. Everything here is a pure function so
// each rule is tested by a table.
//
// The signed manifest is the only source of truth for what is downloaded: an
// address the API service hands out is used only when it is an https address
// on the maker's own domain and names exactly the manifest's size and digest.

import type { WireAnswer, WirePayload } from "../ipc/wireForms";

export interface VoicePack {
  id: string;
  game: string;
  clients: string[];
  version: string;
  download: { url: string; size: number; sha256: string };
  installed: { files: number; bytes: number };
  basePak: { locale: string; chunk: string; size: number; sha256: string } | null;
  needsUpdate: boolean;
}

export interface VoiceStatus {
  installed: { version: string } | null;
  drift: boolean;
  foreign: "unknown" | "script" | null;
  pakOriginal: { size: number } | null;
}

export interface VoicePending {
  version: string;
  bytes: number;
  total: number;
}

export interface VoiceSpaceCheck {
  ok: boolean;
  needGame: number;
  freeGame: number;
  needCache: number;
  freeCache: number;
  sameVolume: boolean;
}

export interface VoiceMaintenance {
  /** The maintenance text when it passed its checks, else null (the fallback text is shown). */
  message: string | null;
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);

/** The key a folder is known by: "\" as "/", no trailing slash, lower case. */
export function voiceFolderKey(path: string): string {
  return path.replace(/\\/g, "/").replace(/\/+$/, "").toLowerCase();
}

// ---------------------------------------------------------------- versions

const SEMVER = /^(\d+)\.(\d+)\.(\d+)(?:-[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$/;

/** A version is valid when, trimmed, it is a semantic version of at most 128 characters. */
export function isValidVoiceVersion(value: unknown): value is string {
  if (typeof value !== "string") return false;
  const v = value.trim();
  return v.length > 0 && v.length <= 128 && SEMVER.test(v);
}

/** Compares by the three numbers only; an unparsable version compares equal to anything. */
export function compareVoiceVersions(a: string, b: string): number {
  const core = (v: string) => {
    const m = /^(\d+)\.(\d+)\.(\d+)$/.exec(v.trim().split(/[+-]/)[0] ?? "");
    return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
  };
  const x = core(a);
  const y = core(b);
  if (!x || !y) return 0;
  for (let i = 0; i < 3; i += 1) if (x[i] !== y[i]) return x[i]! < y[i]! ? -1 : 1;
  return 0;
}

// ----------------------------------------------------------------- readers

/** The pack of a `voice_manifest` answer, or null when the answer offers none. */
export function readVoicePack(raw: unknown): VoicePack | null {
  const pack = isRecord(raw) ? raw.pack : null;
  if (!isRecord(pack)) return null;
  const d = pack.download;
  if (!isRecord(d) || str(d.url) === null || num(d.size) === null || str(d.sha256) === null) return null;
  if (str(pack.version) === null || !Array.isArray(pack.clients)) return null;
  const inst = isRecord(pack.installed) ? pack.installed : {};
  const base = pack.basePak;
  return {
    id: str(pack.id) ?? "",
    game: str(pack.game) ?? "",
    clients: pack.clients.filter((c): c is string => typeof c === "string"),
    version: pack.version as string,
    download: { url: d.url as string, size: d.size as number, sha256: d.sha256 as string },
    installed: { files: num(inst.files) ?? 0, bytes: num(inst.bytes) ?? 0 },
    basePak:
      isRecord(base) && num(base.size) !== null
        ? { locale: str(base.locale) ?? "", chunk: str(base.chunk) ?? "", size: base.size as number, sha256: str(base.sha256) ?? "" }
        : null,
    needsUpdate: pack.needsUpdate === true,
  };
}

/** An `aion2_voice_status` answer; null when it is not one. */
export function readVoiceStatus(raw: unknown): VoiceStatus | null {
  if (!isRecord(raw)) return null;
  const answer: Partial<Record<keyof WireAnswer<"aion2_voice_status">, unknown>> = raw;
  const installed = isRecord(answer.installed) && typeof answer.installed.version === "string" ? { version: answer.installed.version } : null;
  const foreign = answer.foreign === "unknown" || answer.foreign === "script" ? answer.foreign : null;
  const pak = isRecord(answer.pakOriginal) && num(answer.pakOriginal.size) !== null ? { size: answer.pakOriginal.size as number } : null;
  return { installed, drift: answer.drift === true, foreign, pakOriginal: pak };
}

/** An `aion2_voice_pending` answer: the part-downloaded pack, or null. */
export function readVoicePending(raw: unknown): VoicePending | null {
  if (!isRecord(raw)) return null;
  const answer: Partial<Record<keyof NonNullable<WireAnswer<"aion2_voice_pending">>, unknown>> = raw;
  if (typeof answer.version !== "string") return null;
  const bytes = num(answer.bytes);
  const total = num(answer.total);
  if (bytes === null || total === null || bytes < 0 || total < 0) return null;
  return { version: answer.version, bytes, total };
}

/** An `aion2_voice_space` answer; null when it is not one. */
export function readVoiceSpace(raw: unknown): VoiceSpaceCheck | null {
  if (!isRecord(raw)) return null;
  const answer: Partial<Record<keyof WireAnswer<"aion2_voice_space">, unknown>> = raw;
  if (typeof answer.ok !== "boolean") return null;
  const n = (v: unknown) => num(v) ?? 0;
  return {
    ok: answer.ok,
    needGame: n(answer.needGame),
    freeGame: n(answer.freeGame),
    needCache: n(answer.needCache),
    freeCache: n(answer.freeCache),
    sameVolume: answer.sameVolume === true,
  };
}

/** Progress of an "aion2voice://progress" event. */
export interface VoiceProgress {
  stage: string;
  percentage: number;
  bytesDownloaded: number;
  totalBytes: number;
}

export function readVoiceProgress(raw: unknown): VoiceProgress | null {
  if (!isRecord(raw)) return null;
  const payload: Partial<Record<keyof WirePayload<"aion2voice://progress">, unknown>> = raw;
  if (typeof payload.stage !== "string") return null;
  const pct = num(payload.percentage) ?? 0;
  return {
    stage: payload.stage,
    percentage: Math.min(100, Math.max(0, pct)),
    bytesDownloaded: num(payload.bytes_downloaded) ?? 0,
    totalBytes: num(payload.total_bytes) ?? 0,
  };
}

// ------------------------------------------------------------- maintenance

// Characters a maintenance text may not hold: controls other than line feed,
// and the two Unicode line separators.
const CONTROL_BUT_LF = /[\u0000-\u0009\u000B-\u001F\u007F-\u009F\u2028\u2029]/;

/** Whether a maintenance message may be shown as it is. */
export function isShowableMaintenanceMessage(message: string): boolean {
  const text = message.replace(/\r\n/g, "\n");
  if (CONTROL_BUT_LF.test(text)) return false;
  if (/http|www\./i.test(text) || text.includes("<") || text.includes(">")) return false;
  const lines = text.split("\n");
  if (lines.length > 3) return false;
  let total = 0;
  for (const line of lines) {
    const length = [...line].length;
    if (line.trim() === "" || length < 1 || length > 36) return false;
    total += length;
  }
  return total <= 108;
}

/**
 * A maintenance record: only an object whose `active` is exactly true counts.
 * `rejected` says its message was dropped (reported as "maintenanceMessage").
 */
export function readVoiceMaintenance(raw: unknown): { maintenance: VoiceMaintenance | null; rejected: boolean } {
  if (!isRecord(raw) || raw.active !== true) return { maintenance: null, rejected: false };
  const message = raw.message;
  if (message === undefined || message === null) return { maintenance: { message: null }, rejected: false };
  if (typeof message === "string" && isShowableMaintenanceMessage(message)) return { maintenance: { message: message.replace(/\r\n/g, "\n") }, rejected: false };
  return { maintenance: { message: null }, rejected: true };
}

// ------------------------------------------------------------- API regions

export interface RegionLike {
  id: number;
  name: string;
  key: string | null;
  client?: string | null;
}

/** The client of a catalogue region: its own, else read from its name or key; Aion 2's default is "purple". */
export function catalogueRegionClient(region: RegionLike): string {
  if (region.client) return region.client;
  const text = `${region.name} ${region.key ?? ""}`.toLowerCase();
  if (text.includes("steam")) return "steam";
  if (text.includes("台") || /\btw\b/.test(text)) return "tw";
  if (text.includes("epic")) return "epic";
  return "purple";
}

/**
 * The API service's region for a page region: a catalogue id as it stands,
 * a placeholder (9001 and up) as the catalogue region of the same client;
 * anything else has none.
 */
export function voiceApiRegion(regionId: number, client: string | undefined, regions: readonly RegionLike[]): number | null {
  if (!Number.isInteger(regionId) || regionId <= 0) return null;
  if (regionId < 9001) return regions.some((r) => r.id === regionId) ? regionId : null;
  if (regions.some((r) => r.id === regionId)) return regionId;
  if (!client) return null;
  return regions.find((r) => catalogueRegionClient(r) === client)?.id ?? null;
}

// --------------------------------------------------------- download address

export type AddressAnswer =
  | { kind: "address"; url: string; version: string | null }
  | { kind: "unavailable" }
  | { kind: "maintenance"; maintenance: VoiceMaintenance; rejected: boolean }
  | { kind: "failed"; text: string };

export const ADDRESS_MISMATCH = "下载地址和清单对不上";

/** The host as written in an address: between "//" and the first "/", "?" or "#". */
function writtenHost(url: string): string | null {
  const m = /^[A-Za-z][A-Za-z0-9+.-]*:\/\/([^/?#]*)/.exec(url);
  return m ? m[1]! : null;
}

/** An https address on the maker's domain (or below it) with nothing but a plain host. */
export function isMakerAddress(url: string, makerDomain: string): boolean {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  const domain = makerDomain.toLowerCase();
  const host = parsed.hostname;
  const written = writtenHost(url);
  if (parsed.protocol !== "https:" || written === null || written.toLowerCase() !== host) return false;
  if (parsed.port !== "" || parsed.username !== "" || parsed.password !== "") return false;
  return domain !== "" && (host === domain || host.endsWith(`.${domain}`));
}

/** The answer of "games/aion2/voicePacks" checked against the manifest's pack. */
export function readAddressAnswer(raw: unknown, pack: VoicePack, makerDomain: string): AddressAnswer {
  if (raw === null || raw === undefined) return { kind: "unavailable" };
  if (!isRecord(raw)) return { kind: "failed", text: ADDRESS_MISMATCH };
  const m = readVoiceMaintenance(raw.maintenance);
  if (m.maintenance) return { kind: "maintenance", maintenance: m.maintenance, rejected: m.rejected };
  if (!Array.isArray(raw.packs)) return { kind: "failed", text: ADDRESS_MISMATCH };
  const digest = pack.download.sha256.toLowerCase();
  const entry = raw.packs.find((p) => isRecord(p) && p.size === pack.download.size && typeof p.sha256 === "string" && p.sha256.toLowerCase() === digest);
  // An empty list offers nothing yet; a list whose packs are all other than
  // the manifest's is a service out of step with the signed manifest.
  if (!isRecord(entry)) return raw.packs.length === 0 ? { kind: "unavailable" } : { kind: "failed", text: ADDRESS_MISMATCH };
  const url = entry.downloadURL;
  if (typeof url !== "string" || !isMakerAddress(url, makerDomain)) return { kind: "failed", text: ADDRESS_MISMATCH };
  return { kind: "address", url, version: isValidVoiceVersion(raw.version) ? raw.version.trim() : null };
}

// -------------------------------------------------------------- error kinds

export type VoiceErrorKind =
  | "needsRepair"
  | "paused"
  | "linkExpired"
  | "downloadFailed"
  | "checksum"
  | "diskFullDownload"
  | "diskFullGame"
  | "installFailed"
  | "installPartial"
  | "baseMismatch"
  | "foreignUnknown"
  | "noVoicePak"
  | "pathInvalid"
  | "clientTooOld"
  | "gameRunning"
  | "manifestUnavailable"
  | "linkUnavailable"
  | "busy"
  | "other";

const ERROR_PREFIXES: ReadonlyArray<[VoiceErrorKind, readonly string[]]> = [
  ["needsRepair", ["需要先修复游戏文件"]],
  ["paused", ["下载已暂停"]],
  ["linkExpired", ["下载地址过期了"]],
  ["downloadFailed", ["下载中断了", "下载的文件大小不对", "下载失败，HTTP状态码", "下载请求失败", "下载数据失败", "下载地址和清单对不上"]],
  ["checksum", ["下载的文件校验不对", "这个语音包我们认不出该放到哪", "语音包里的文件校验不对", "语音包不在Lanternhall的下载缓存里"]],
  ["diskFullDownload", ["磁盘空间不够"]],
  ["diskFullGame", ["游戏所在的磁盘空间不够"]],
  ["installFailed", ["安装没完成，游戏文件已恢复成原版"]],
  ["installPartial", ["安装没完成，有些游戏文件没能恢复", "安装没完成，没能清掉旧版语音文件", "安装没完成，没能还原其它工具的语音文件"]],
  ["baseMismatch", ["游戏的语音文件与这个语音包不匹配"]],
  ["foreignUnknown", ["游戏目录里的语音文件不是原版"]],
  ["noVoicePak", ["这个游戏目录里没有能装的语音包"]],
  ["pathInvalid", ["这个目录里没有找到永恒之塔2的游戏文件"]],
  ["clientTooOld", ["这个语音包需要新版Lanternhall"]],
  ["gameRunning", ["游戏正在运行"]],
  ["manifestUnavailable", ["暂时取不到语音包信息"]],
  ["linkUnavailable", ["语音包下载还没开放"]],
  ["busy", ["已经在下载语音包了"]],
];

/** The kind of a back-end text: the first row whose prefix it begins with. */
export function voiceErrorKind(text: string): VoiceErrorKind {
  for (const [kind, prefixes] of ERROR_PREFIXES) if (prefixes.some((p) => text.startsWith(p))) return kind;
  return "other";
}

/** A failure as text: a string, an Error's message, or an object's message. */
export function voiceErrorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (isRecord(error) && typeof error.message === "string") return error.message;
  return JSON.stringify(error) ?? String(error);
}

const REPAIR_LEAD = "需要先修复游戏文件：有些文件找不到安装前的原版";

/** The files a needsRepair text names: between "（" and "）" after its lead, split at "、". */
export function needsRepairFiles(text: string): string[] {
  const at = text.indexOf(REPAIR_LEAD);
  if (at < 0) return [];
  const rest = text.slice(at + REPAIR_LEAD.length);
  const open = rest.indexOf("（");
  const close = rest.indexOf("）", open + 1);
  if (open < 0 || close < 0) return [];
  return rest
    .slice(open + 1, close)
    .split("、")
    .map((f) => f.trim())
    .filter((f) => f !== "");
}

// ------------------------------------------------------------------- sizes

const MIB = 1048576;

/** A download size: whole MB below 1024 MB (tens from 100 MB, at least 1), else GB with one decimal. */
export function downloadSizeParts(bytes: number): { n: string; unit: "MB" | "GB" } {
  const mb = bytes / MIB;
  if (mb >= 1024) return { n: (mb / 1024).toFixed(1), unit: "GB" };
  const whole = mb >= 100 ? Math.round(mb / 10) * 10 : Math.round(mb);
  return { n: String(Math.max(1, whole)), unit: "MB" };
}

/** A disk size: GB with one decimal from 1 GiB up, else MB rounded up. */
export function diskSizeParts(bytes: number): { n: string; unit: "MB" | "GB" } {
  if (bytes >= 1024 * MIB) return { n: (bytes / (1024 * MIB)).toFixed(1), unit: "GB" };
  return { n: String(Math.ceil(bytes / MIB)), unit: "MB" };
}

/** What a disk-full notice names: on one volume the needs add up and the smaller room counts. */
export function diskFullFigures(space: VoiceSpaceCheck, kind: "diskFullGame" | "diskFullDownload"): { need: number; free: number } {
  if (kind === "diskFullDownload") return { need: space.needCache, free: space.freeCache };
  if (space.sameVolume) return { need: space.needGame + space.needCache, free: Math.min(space.freeGame, space.freeCache) };
  return { need: space.needGame, free: space.freeGame };
}

/** The error text of a failed space check. */
export function spaceFailureText(space: VoiceSpaceCheck): string {
  return space.sameVolume || space.freeGame < space.needGame ? "游戏所在的磁盘空间不够" : "磁盘空间不够";
}

// --------------------------------------------------------------- view model

export type VoiceJobKind = "downloading" | "installing" | "restoring";

export type VoiceMainState = VoiceJobKind | "needsReinstall" | "hasUpdate" | "installed" | "paused" | "notInstalled";

export type VoiceNotice =
  | "maintenance"
  | "signedOut"
  | "pathInvalid"
  | "needsRepair"
  | "noVoicePak"
  | "clientTooOld"
  | "foreignUnknown"
  | "baseMismatch"
  | "drift"
  | "installPartial"
  | "checksum"
  | "installFailed"
  | "downloadFailed"
  | "diskFullGame"
  | "diskFullDownload"
  | "linkUnavailable"
  | "other";

export type VoiceMainAction = "retry" | "reinstall" | "redownload" | "update" | "resume" | "download";

export interface VoiceViewInputs {
  pack: VoicePack | null;
  /** The region's valid API version, or null. */
  apiVersion: string | null;
  maintenance: VoiceMaintenance | null;
  status: VoiceStatus | null;
  pending: VoicePending | null;
  /** Set while no user is signed in, or after an address request answered signedOut. */
  gate: boolean;
  job: { kind: VoiceJobKind; percentage: number | null } | null;
  error: string | null;
  gameRunning: boolean;
  folderValid: boolean;
}

export interface VoiceView {
  mainState: VoiceMainState;
  installedVersion: string | null;
  latestVersion: string | null;
  notice: VoiceNotice | null;
  mainAction: { kind: VoiceMainAction; enabled: boolean } | null;
  pause: boolean;
  cancel: boolean;
  restore: { enabled: boolean } | null;
  recheck: boolean;
  notes: { coexist: boolean; takeover: boolean };
  percent: number;
  prominent: boolean;
  gate: boolean;
  errorKind: VoiceErrorKind | null;
}

const ERROR_NOTICES: ReadonlySet<VoiceErrorKind> = new Set(["installPartial", "checksum", "installFailed", "downloadFailed", "diskFullGame", "diskFullDownload", "linkUnavailable", "other"]);

/** What the voice controls show for one folder and region. */
export function voiceView(inputs: VoiceViewInputs): VoiceView {
  const { pack, status, pending, job, maintenance } = inputs;
  const kind = inputs.error === null ? null : voiceErrorKind(inputs.error);
  const installed = status?.installed ?? null;
  const latest = inputs.apiVersion ?? pack?.version ?? null;
  const needsReinstall = status?.drift === true || kind === "installPartial";
  const hasUpdate = installed !== null && latest !== null && compareVoiceVersions(latest, installed.version) > 0;
  const mainState: VoiceMainState = job
    ? job.kind
    : needsReinstall
      ? "needsReinstall"
      : hasUpdate
        ? "hasUpdate"
        : installed
          ? "installed"
          : pending
            ? "paused"
            : "notInstalled";

  const noVoicePak = kind === "noVoicePak" || (installed === null && status !== null && status.pakOriginal === null);
  const clientTooOld = pack?.needsUpdate === true || kind === "clientTooOld";
  const foreignUnknown = status?.foreign === "unknown" || kind === "foreignUnknown";
  const baseMismatch =
    kind === "baseMismatch" || (installed === null && status?.pakOriginal != null && pack?.basePak != null && status.pakOriginal.size !== pack.basePak.size);
  const diskFull = kind === "diskFullGame" || kind === "diskFullDownload";

  let notice: VoiceNotice | null = null;
  if (maintenance) notice = "maintenance";
  else if (inputs.gate && installed === null) notice = "signedOut";
  else if (inputs.gameRunning || kind === "gameRunning") notice = null;
  else if (!inputs.folderValid || kind === "pathInvalid") notice = "pathInvalid";
  else if (kind === "needsRepair") notice = "needsRepair";
  else if (noVoicePak) notice = "noVoicePak";
  else if (clientTooOld) notice = "clientTooOld";
  else if (foreignUnknown) notice = "foreignUnknown";
  else if (baseMismatch) notice = "baseMismatch";
  else if (status?.drift) notice = "drift";
  else if (kind === "linkExpired") notice = "downloadFailed";
  else if (kind !== null && ERROR_NOTICES.has(kind)) notice = kind as VoiceNotice;
  // A failure the table names no notice for is still shown, as an unknown error.
  else if (kind === "busy" || kind === "manifestUnavailable") notice = "other";

  let mainAction: VoiceView["mainAction"] = null;
  if (!job && pack && !inputs.gate) {
    let action: VoiceMainAction | null = null;
    if (needsReinstall) action = kind === "installPartial" ? "retry" : "reinstall";
    else if (kind === "checksum") action = "redownload";
    else if (hasUpdate) action = "update";
    else if (mainState === "paused") action = "resume";
    else if (mainState === "notInstalled") action = kind === "installFailed" ? "retry" : "download";
    if (action) {
      const enabled =
        !maintenance &&
        !inputs.gameRunning &&
        inputs.folderValid &&
        !noVoicePak &&
        !clientTooOld &&
        !foreignUnknown &&
        !baseMismatch &&
        !diskFull &&
        kind !== "linkUnavailable";
      mainAction = { kind: action, enabled };
    }
  }
  const downloading = job?.kind === "downloading";
  const percent =
    job && job.percentage !== null ? job.percentage : pending ? (pending.total > 0 ? Math.min(100, (pending.bytes / pending.total) * 100) : 0) : 0;
  return {
    mainState,
    installedVersion: installed?.version ?? null,
    latestVersion: latest,
    notice,
    mainAction,
    pause: downloading && !inputs.gameRunning,
    cancel: (downloading || (!job && pending !== null)) && !inputs.gameRunning,
    restore: !job && installed !== null ? { enabled: inputs.folderValid && !inputs.gameRunning } : null,
    recheck: !job && pack !== null && diskFull && !inputs.gameRunning,
    notes: { coexist: installed === null, takeover: status?.foreign === "script" },
    percent,
    prominent: !maintenance && !job && mainState !== "installed" && (mainAction !== null || inputs.gate),
    gate: inputs.gate,
    errorKind: kind,
  };
}

/** The tone of a voice notice. */
export function voiceNoticeTone(notice: VoiceNotice): "error" | "info" | "warning" {
  if (notice === "installPartial" || notice === "checksum" || notice === "installFailed" || notice === "downloadFailed" || notice === "other") return "error";
  if (notice === "baseMismatch" || notice === "clientTooOld" || notice === "maintenance") return "info";
  return "warning";
}

/** The one button of the voice controls: its dictionary key and whether it may be pressed. */
export function voiceButton(view: VoiceView): { key: string; pct: number | null; enabled: boolean; tick: boolean } {
  const pct = Math.round(view.percent);
  switch (view.mainState) {
    case "downloading":
      return { key: "voice.action.downloading", pct, enabled: false, tick: false };
    case "installing":
      return { key: "voice.action.installing", pct: null, enabled: false, tick: false };
    case "restoring":
      return { key: "voice.action.restoring", pct: null, enabled: false, tick: false };
    default:
      break;
  }
  const enabled = view.gate ? true : (view.mainAction?.enabled ?? false);
  if (view.mainState === "paused") return { key: "voice.action.resume", pct, enabled, tick: false };
  if (view.mainState === "installed") return { key: "voice.action.installed", pct: null, enabled: false, tick: true };
  const byAction: Partial<Record<VoiceMainAction, string>> = {
    update: "voice.action.update",
    reinstall: "voice.action.reinstall",
    redownload: "voice.redownload",
    retry: "voice.retry",
  };
  const key = (view.mainAction && byAction[view.mainAction.kind]) ?? "voice.action.install";
  return { key, pct: null, enabled, tick: false };
}

/** Whether the voice controls are offered for a region: its client has the pack, one is installed, or it is under maintenance. */
export function voiceAvailable(inputs: { client: string | undefined; pack: VoicePack | null; status: VoiceStatus | null; maintenance: VoiceMaintenance | null }): boolean {
  if (inputs.client !== "steam" && inputs.client !== "purple") return false;
  const listed = inputs.pack?.clients.some((c) => c.toLowerCase() === inputs.client) ?? false;
  return listed || inputs.status?.installed != null || inputs.maintenance !== null;
}

/** What a start, restore or stop was aimed at when it was asked. */
export interface VoiceAim {
  folder: string | null;
  regionId: number;
  gameRunning: boolean;
  localizationBusy: boolean;
}

/**
 * Whether an action asked for `asked` may still run now (after a sign-in,
 * say): not when the folder or region changed, the game started, or the
 * localization flow became busy meanwhile.
 */
export function voiceAimHolds(asked: VoiceAim, now: VoiceAim): boolean {
  const key = (f: string | null) => (f === null ? null : voiceFolderKey(f));
  if (key(asked.folder) !== key(now.folder) || asked.regionId !== now.regionId) return false;
  if (now.gameRunning && !asked.gameRunning) return false;
  return !(now.localizationBusy && !asked.localizationBusy);
}
