import { createStore, type StoreApi } from "zustand/vanilla";
import {
  readAddressAnswer,
  readVoiceMaintenance,
  readVoicePack,
  readVoicePending,
  readVoiceProgress,
  readVoiceSpace,
  readVoiceStatus,
  isValidVoiceVersion,
  spaceFailureText,
  voiceErrorKind,
  voiceErrorText,
  voiceFolderKey,
  type VoiceJobKind,
  type VoiceMaintenance,
  type VoicePack,
  type VoicePending,
  type VoiceSpaceCheck,
  type VoiceStatus,
} from "./voicePackRules";

// The one voice-pack controller of the front end. It reads the signed
// manifest and the part-downloaded pack from the back end, each region's
// version and maintenance from the API service, and each folder's status;
// it runs one job at a time: download (resumable, pausable) then install,
// or restore. The install and restore hold the program's game task lock so
// they never overlap a localization task or quitting.
//
// The operations never throw to the page: every failure of a job ends as
// the folder's error (classed by its text for the notices), a failed read
// of the manifest, the pending download or a stop only writes a console
// line.

export interface VoiceJob {
  kind: VoiceJobKind;
  /** Folder key of the job's folder. */
  folder: string;
  progress: { percentage: number; bytesDownloaded: number; totalBytes: number } | null;
}

export interface VoiceState {
  manifest: VoicePack | null;
  /** Valid versions and maintenance by API region id (absent: not read yet). */
  apiVersions: Record<number, string | null>;
  maintenanceByRegion: Record<number, VoiceMaintenance | null>;
  loaded: boolean;
  /** By folder key. */
  statuses: Record<string, VoiceStatus>;
  errors: Record<string, string>;
  pending: VoicePending | null;
  job: VoiceJob | null;
  preparing: boolean;
  space: VoiceSpaceCheck | null;
  denied: "signedOut" | null;
  /** Folder key of the folder whose install just completed. */
  completedPath: string | null;
  restoreRepair: { folder: string; files: string[] } | null;
}

export type SessionStatus = "anonymous" | "checking" | "authenticated" | "offline";

export interface VoicePackDeps {
  invoke: <T>(cmd: string, args: Record<string, unknown>) => Promise<T>;
  /** GET on the API service; a failure carries the HTTP status as `status` when there was one. */
  get: <T>(path: string, query: Record<string, string | number>) => Promise<T>;
  /** Whether a sign-in token is stored and still valid. */
  tokenValid: () => boolean;
  subscribe: (event: string, handler: (payload: unknown) => void) => () => void;
  /** Taken for an install or restore; null when another task holds it. */
  acquireLock: () => (() => void) | null;
  /** The text a refused lock gives. */
  busyText: () => string;
  storage: Pick<Storage, "getItem" | "setItem">;
  toast: (input: { title: string; description?: string }) => void;
  report: (op: string, message: string, extra: { code: string; game: { key: string }; gameDir: string }) => void;
  log: (...parts: unknown[]) => void;
  /** The maker's own domain: download addresses must be on it or below it. */
  makerDomain: string;
  /** Texts the toasts use. */
  text: (key: string, params?: Record<string, unknown>) => string;
}

export type StartAnswer = "done" | "signedOut" | "skipped";

export interface VoicePackController {
  store: StoreApi<VoiceState>;
  initialize: () => Promise<void>;
  refreshVersion: (apiRegion: number | null) => Promise<void>;
  refreshStatus: (folder: string | null) => Promise<void>;
  start: (folder: string | null, session: SessionStatus, gameRunning: boolean, folderValid: boolean, apiRegion: number | null) => Promise<StartAnswer>;
  restore: (folder: string | null, gameRunning: boolean) => Promise<void>;
  stop: (action: "pause" | "cancel", gameRunning: boolean) => Promise<void>;
  recheck: (folder: string | null) => Promise<void>;
  dismissCompletion: (folder?: string | null) => void;
  clearRunningError: (folder: string | null) => void;
  /** The sign-in state changed: a refusal for a missing sign-in no longer holds. */
  signInChanged: () => void;
}

export const INSTALLED_ONCE_KEY = "voice.installedOnce";
export const VOICE_PROGRESS_EVENT = "aion2voice://progress";
const VOICE_PATH = "games/aion2/voicePacks";
const CANCELLED = "下载已取消";

/** The state before anything was read. */
export function initialVoiceState(): VoiceState {
  return { ...INITIAL };
}

const INITIAL: VoiceState = {
  manifest: null,
  apiVersions: {},
  maintenanceByRegion: {},
  loaded: false,
  statuses: {},
  errors: {},
  pending: null,
  job: null,
  preparing: false,
  space: null,
  denied: null,
  completedPath: null,
  restoreRepair: null,
};

function statusOf(error: unknown): number | null {
  return typeof error === "object" && error !== null && typeof (error as { status?: unknown }).status === "number" ? (error as { status: number }).status : null;
}

function without<T>(map: Record<string, T>, key: string): Record<string, T> {
  if (!(key in map)) return map;
  const next = { ...map };
  delete next[key];
  return next;
}

type Address =
  | { kind: "address"; url: string; version: string }
  | { kind: "unavailable" }
  | { kind: "signedOut" }
  | { kind: "maintenance"; maintenance: VoiceMaintenance }
  | { kind: "failed"; text: string };

export function createVoicePack(deps: VoicePackDeps): VoicePackController {
  const store = createStore<VoiceState>()(() => INITIAL);
  let initializing: Promise<void> | null = null;
  let listening = false;
  let stopAsked = false;
  const statusReads = new Set<string>();
  const versionReads = new Map<number, { again: boolean; run: Promise<void> }>();

  const setError = (key: string, text: string) => store.setState((s) => ({ errors: { ...s.errors, [key]: text } }));
  const clearError = (key: string) => store.setState((s) => ({ errors: without(s.errors, key) }));
  const markInstalledOnce = () => {
    try {
      deps.storage.setItem(INSTALLED_ONCE_KEY, "1");
    } catch {
      // A full or missing storage only keeps the "new" badge.
    }
  };
  const signedIn = (session: SessionStatus) => session !== "anonymous" && deps.tokenValid();
  const rejectNotice = (serverRegionId: number) =>
    void deps.invoke("localization_notice_rejected", { game: "aion2", serverRegionId, rule: "maintenanceMessage" }).catch(() => undefined);

  async function readPending(): Promise<void> {
    try {
      store.setState({ pending: readVoicePending(await deps.invoke<unknown>("aion2_voice_pending", {})) });
    } catch (error) {
      deps.log("voice pending read failed:", voiceErrorText(error));
    }
  }

  function initialize(): Promise<void> {
    if (store.getState().loaded) return Promise.resolve();
    initializing ??= (async () => {
      try {
        store.setState({ manifest: readVoicePack(await deps.invoke<unknown>("voice_manifest", {})) });
      } catch (error) {
        const text = voiceErrorText(error);
        if (!text.startsWith("暂时取不到语音包信息")) deps.log("voice manifest read failed:", text);
        store.setState({ manifest: null });
      }
      await readPending();
      store.setState({ loaded: true });
    })().finally(() => {
      initializing = null;
    });
    return initializing;
  }

  async function readVersionOnce(apiRegion: number): Promise<void> {
    let raw: unknown;
    try {
      raw = await deps.get<unknown>(VOICE_PATH, { serverRegionId: apiRegion });
    } catch {
      return;
    }
    if (typeof raw !== "object" || raw === null || Array.isArray(raw)) return;
    const answer = raw as Record<string, unknown>;
    const m = readVoiceMaintenance(answer.maintenance);
    if (m.rejected) rejectNotice(apiRegion);
    store.setState((s) => ({
      apiVersions: { ...s.apiVersions, [apiRegion]: isValidVoiceVersion(answer.version) ? answer.version.trim() : null },
      maintenanceByRegion: { ...s.maintenanceByRegion, [apiRegion]: m.maintenance },
    }));
  }

  // One request per region at a time; a call made meanwhile asks once more
  // afterwards, so the newest answer is the one kept.
  function refreshVersion(apiRegion: number | null): Promise<void> {
    if (apiRegion === null) return Promise.resolve();
    const running = versionReads.get(apiRegion);
    if (running) {
      running.again = true;
      return running.run;
    }
    const entry = { again: false, run: Promise.resolve() };
    entry.run = (async () => {
      do {
        entry.again = false;
        await readVersionOnce(apiRegion);
      } while (entry.again);
      versionReads.delete(apiRegion);
    })();
    versionReads.set(apiRegion, entry);
    return entry.run;
  }

  async function readStatus(folder: string): Promise<void> {
    const key = voiceFolderKey(folder);
    if (statusReads.has(key)) return;
    statusReads.add(key);
    try {
      const status = readVoiceStatus(await deps.invoke<unknown>("aion2_voice_status", { installPath: folder }));
      if (status) {
        store.setState((s) => ({ statuses: { ...s.statuses, [key]: status } }));
        if (status.installed) markInstalledOnce();
      }
    } catch (error) {
      // A failed read does not hide the failure of the job before it.
      if (store.getState().errors[key] === undefined) setError(key, voiceErrorText(error));
    } finally {
      statusReads.delete(key);
    }
  }

  function refreshStatus(folder: string | null): Promise<void> {
    if (folder === null || store.getState().job !== null) return Promise.resolve();
    return readStatus(folder);
  }

  function listenToProgress(): void {
    if (listening) return;
    listening = true;
    deps.subscribe(VOICE_PROGRESS_EVENT, (raw) => {
      const job = store.getState().job;
      const progress = readVoiceProgress(raw);
      if (!job || job.kind === "restoring" || !progress) return;
      store.setState({
        job: {
          ...job,
          kind: progress.stage === "downloading" ? "downloading" : "installing",
          progress: { percentage: progress.percentage, bytesDownloaded: progress.bytesDownloaded, totalBytes: progress.totalBytes },
        },
      });
    });
  }

  async function address(apiRegion: number | null, session: SessionStatus, pack: VoicePack): Promise<Address> {
    if (!signedIn(session)) return { kind: "signedOut" };
    if (apiRegion === null) return { kind: "unavailable" };
    let raw: unknown;
    try {
      raw = await deps.get<unknown>(VOICE_PATH, { serverRegionId: apiRegion });
    } catch (error) {
      return statusOf(error) === 401 ? { kind: "signedOut" } : { kind: "failed", text: "下载请求失败" };
    }
    const answer = readAddressAnswer(raw, pack, deps.makerDomain);
    switch (answer.kind) {
      case "address":
        return { kind: "address", url: answer.url, version: answer.version ?? pack.version };
      case "maintenance":
        if (answer.rejected) rejectNotice(apiRegion);
        return { kind: "maintenance", maintenance: answer.maintenance };
      default:
        return answer;
    }
  }

  /** The space check; the failure text when there is not enough room, null when there is. */
  async function checkSpace(folder: string, pack: VoicePack): Promise<string | null> {
    const pending = store.getState().pending;
    const done = pending && pending.version === pack.version ? pending.bytes : 0;
    const raw = await deps.invoke<unknown>("aion2_voice_space", {
      installPath: folder,
      downloadRemaining: Math.max(0, pack.download.size - done),
      payloadBytes: pack.installed.bytes,
      pakBytes: pack.basePak?.size ?? 0,
    });
    const space = readVoiceSpace(raw);
    if (!space) throw "磁盘空间检查的结果格式不对";
    store.setState({ space });
    return space.ok ? null : spaceFailureText(space);
  }

  function validApiVersion(region: number): string | null {
    const v = store.getState().apiVersions[region];
    return v !== undefined && v !== null && isValidVoiceVersion(v) ? v : null;
  }

  function fail(folder: string, op: string, error: unknown): void {
    const text = voiceErrorText(error);
    const kind = voiceErrorKind(text);
    if (text.startsWith(CANCELLED) || kind === "paused" || stopAsked) return;
    setError(voiceFolderKey(folder), text);
    deps.log(`voice action failed: ${kind}`);
    deps.report(op, "语音包操作失败", { code: kind, game: { key: "aion2" }, gameDir: folder });
  }

  async function finish(folder: string): Promise<void> {
    store.setState({ job: null, preparing: true });
    stopAsked = false;
    await Promise.all([readPending(), readStatus(folder)]);
    store.setState({ preparing: false });
  }

  async function start(folder: string | null, session: SessionStatus, gameRunning: boolean, folderValid: boolean, apiRegion: number | null): Promise<StartAnswer> {
    const s = store.getState();
    if (apiRegion !== null && s.maintenanceByRegion[apiRegion]) return "skipped";
    const pack = s.manifest;
    if (!pack || folder === null || !folderValid || gameRunning || s.job !== null || s.preparing || pack.needsUpdate) return "skipped";
    if (!signedIn(session)) return "signedOut";
    const key = voiceFolderKey(folder);
    stopAsked = false;
    store.setState((st) => ({ preparing: true, denied: null, completedPath: null, restoreRepair: null, errors: without(st.errors, key) }));
    let version = (apiRegion !== null ? validApiVersion(apiRegion) : null) ?? pack.version;
    let op = "voice.download";
    let answer: StartAnswer = "done";
    try {
      const short = await checkSpace(folder, pack);
      if (short !== null) {
        setError(key, short);
        return answer;
      }
      listenToProgress();
      for (let attempt = 1; attempt <= 2; attempt += 1) {
        const where = await address(apiRegion, session, pack);
        if (stopAsked) return answer;
        if (where.kind === "maintenance") {
          if (apiRegion !== null) store.setState((st) => ({ maintenanceByRegion: { ...st.maintenanceByRegion, [apiRegion]: where.maintenance } }));
          return answer;
        }
        if (where.kind === "unavailable") {
          setError(key, "语音包下载还没开放");
          return answer;
        }
        if (where.kind === "signedOut") {
          store.setState({ denied: "signedOut" });
          answer = "signedOut";
          return answer;
        }
        if (where.kind === "failed") throw where.text;
        if (attempt === 1 && isValidVoiceVersion(where.version)) version = where.version;
        op = "voice.download";
        store.setState({ preparing: false, job: { kind: "downloading", folder: key, progress: null } });
        let zipPath: unknown;
        try {
          zipPath = await deps.invoke<unknown>("aion2_voice_download", {
            version: pack.version,
            url: where.url,
            size: pack.download.size,
            sha256: pack.download.sha256,
          });
        } catch (error) {
          if (attempt === 1 && !stopAsked && voiceErrorKind(voiceErrorText(error)) === "linkExpired") continue;
          throw error;
        }
        if (stopAsked) return answer;
        op = "voice.install";
        store.setState({ job: { kind: "installing", folder: key, progress: null } });
        const release = deps.acquireLock();
        if (!release) throw deps.busyText();
        try {
          await deps.invoke("aion2_voice_install", { installPath: folder, zipPath, version, expectPak: pack.basePak });
        } finally {
          release();
        }
        markInstalledOnce();
        store.setState({ pending: null, completedPath: key });
        deps.toast({ title: deps.text("voice.toast.installed"), description: deps.text("voice.done") });
        return answer;
      }
      return answer;
    } catch (error) {
      fail(folder, op, error);
      return answer;
    } finally {
      await finish(folder);
    }
  }

  async function restore(folder: string | null, gameRunning: boolean): Promise<void> {
    const s = store.getState();
    if (folder === null || gameRunning || s.job !== null || s.preparing) return;
    const key = voiceFolderKey(folder);
    store.setState((st) => ({ job: { kind: "restoring", folder: key, progress: null }, completedPath: null, restoreRepair: null, errors: without(st.errors, key) }));
    try {
      const release = deps.acquireLock();
      if (!release) throw deps.busyText();
      let result: unknown;
      try {
        result = await deps.invoke<unknown>("aion2_voice_restore", { installPath: folder });
      } finally {
        release();
      }
      const r = typeof result === "object" && result !== null ? (result as Record<string, unknown>) : {};
      const repair = typeof r.needsRepair === "number" ? r.needsRepair : 0;
      if (repair > 0) {
        const files = Array.isArray(r.needsRepairFiles) ? r.needsRepairFiles.filter((f): f is string => typeof f === "string") : [];
        store.setState({ restoreRepair: { folder: key, files } });
      } else {
        deps.toast({ title: deps.text("status.success.restore.title") });
      }
    } catch (error) {
      setError(key, voiceErrorText(error));
      const kind = voiceErrorKind(voiceErrorText(error));
      deps.log(`voice action failed: ${kind}`);
      deps.report("voice.restore", "语音包操作失败", { code: kind, game: { key: "aion2" }, gameDir: folder });
    } finally {
      store.setState({ job: null });
      await readStatus(folder);
    }
  }

  async function stop(action: "pause" | "cancel", gameRunning: boolean): Promise<void> {
    const s = store.getState();
    if (s.preparing || gameRunning || (s.job !== null && s.job.kind !== "downloading")) return;
    stopAsked = true;
    try {
      await deps.invoke(action === "pause" ? "aion2_voice_download_pause" : "aion2_voice_download_cancel", {});
    } catch (error) {
      deps.log(`voice ${action} failed:`, voiceErrorKind(voiceErrorText(error)));
    }
    if (store.getState().job === null) stopAsked = false;
    await readPending();
  }

  async function recheck(folder: string | null): Promise<void> {
    const s = store.getState();
    if (folder === null || !s.manifest || s.job !== null || s.preparing) return;
    try {
      if ((await checkSpace(folder, s.manifest)) === null) clearError(voiceFolderKey(folder));
    } catch (error) {
      deps.log("voice space check failed:", voiceErrorText(error));
    }
  }

  return {
    store,
    initialize,
    refreshVersion,
    refreshStatus,
    start,
    restore,
    stop,
    recheck,
    dismissCompletion: (folder) => {
      const done = store.getState().completedPath;
      if (done !== null && (folder === undefined || folder === null || voiceFolderKey(folder) === done)) store.setState({ completedPath: null });
    },
    clearRunningError: (folder) => {
      if (folder === null) return;
      const key = voiceFolderKey(folder);
      const text = store.getState().errors[key];
      if (text !== undefined && voiceErrorKind(text) === "gameRunning") clearError(key);
    },
    signInChanged: () => {
      if (store.getState().denied !== null) store.setState({ denied: null });
    },
  };
}

/** Whether the voice pack works (a job runs or one is being prepared): the launch waits for it. */
export function voicePackWorks(state: Pick<VoiceState, "job" | "preparing">): boolean {
  return state.job !== null || state.preparing;
}
