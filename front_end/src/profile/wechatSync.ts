import { createStore } from "zustand/vanilla";
import type { BindingApi, BindingTimers } from "./bindings";

// Filling the nickname and avatar from WeChat: a challenge is started, its
// QR code scanned on the phone, and its status polled two seconds after
// each answer until it expires, fails or reports per field what was done.
// Every timer and request belongs to one run; starting again or closing
// ends the run, and answers of an ended run are dropped.

export type SyncPhase = "idle" | "starting" | "ready" | "expired" | "failed" | "error" | "result";
export type SyncField = "avatar" | "nickname";

export interface SyncResultLine {
  field: SyncField;
  result: string;
}

export interface WechatSyncState {
  phase: SyncPhase;
  challengeId: string | null;
  authorizeEntryUrl: string | null;
  expiredAt: number | null;
  remainingSeconds: number;
  targetFields: SyncField[];
  resultLines: SyncResultLine[];
  /** The dictionary key of the message, or the server's own text. */
  errorMessage: { key: string } | { text: string } | null;
  canRegenerate: boolean;
}

export const SYNC_POLL_MS = 2000;
const SHOWN_RESULTS = ["applied", "skipped_existing", "skipped_invalid", "rejected_moderation", "error_moderation"];
const FAILURE_REASONS = ["SNAPSHOT_USER", "WECHAT_ACCOUNT_MISMATCH", "CODE_EXPIRED"];

export function remainingSeconds(expiredAt: number, nowMs: number): number {
  return Math.max(0, Math.ceil((expiredAt * 1000 - nowMs) / 1000));
}

/** The result lines of a finished challenge: avatar first, "not_requested" and unknown results left out. */
export function resultLines(fields: unknown): SyncResultLine[] {
  const f = (typeof fields === "object" && fields !== null ? fields : {}) as Record<string, unknown>;
  const lines: SyncResultLine[] = [];
  for (const field of ["avatar", "nickname"] as const) {
    const result = f[field];
    if (typeof result === "string" && SHOWN_RESULTS.includes(result)) lines.push({ field, result });
  }
  return lines;
}

export function failureReasonKey(reasonCode: unknown): string {
  return typeof reasonCode === "string" && FAILURE_REASONS.includes(reasonCode) ? `profile.wechat.reason.${reasonCode}` : "profile.wechat.reason.other";
}

/** "{m} 分 {s} 秒" from a minute up, else "{s} 秒". */
export function expiryText(seconds: number): { key: "link.wait.minutes"; m: number; s: number } | { key: "link.wait.seconds"; s: number } {
  return seconds >= 60 ? { key: "link.wait.minutes", m: Math.floor(seconds / 60), s: seconds % 60 } : { key: "link.wait.seconds", s: seconds };
}

interface ErrorLike {
  status?: unknown;
  code?: unknown;
  message?: unknown;
}

function errorText(e: ErrorLike): { text: string } | { key: string } {
  return typeof e.message === "string" && e.message !== "" ? { text: e.message } : { key: "err.serverTemporary" };
}

export interface WechatSyncDeps {
  api: BindingApi;
  timers: BindingTimers;
  now: () => number;
  /** Reads the user and the profile again after a field was applied. */
  refreshAccount: () => void;
  /** Reads the profile again ("NOTHING_TO_SYNC", "PROFILE_CONFLICT"). */
  rereadProfile: () => void;
}

const initial = (): WechatSyncState => ({
  phase: "idle",
  challengeId: null,
  authorizeEntryUrl: null,
  expiredAt: null,
  remainingSeconds: 0,
  targetFields: [],
  resultLines: [],
  errorMessage: null,
  canRegenerate: true,
});

export function createWechatSync(deps: WechatSyncDeps) {
  const store = createStore<WechatSyncState>()(initial);
  let run = 0;
  let tick: unknown = null;
  let pollTimer: unknown = null;
  const stopTimers = () => {
    if (tick !== null) deps.timers.clearTimer(tick);
    if (pollTimer !== null) deps.timers.clearTimer(pollTimer);
    tick = pollTimer = null;
  };
  const end = (patch: Partial<WechatSyncState>) => {
    run += 1;
    stopTimers();
    store.setState(patch);
  };
  const countDown = (mine: number) => {
    tick = deps.timers.setTimer(() => {
      tick = null;
      if (mine !== run) return;
      const left = remainingSeconds(store.getState().expiredAt ?? 0, deps.now());
      store.setState({ remainingSeconds: left });
      if (left === 0) end({ phase: "expired" });
      else countDown(mine);
    }, 1000);
  };
  const poll = (mine: number) => {
    pollTimer = deps.timers.setTimer(async () => {
      pollTimer = null;
      const { challengeId, expiredAt } = store.getState();
      let answer: { status?: unknown; reasonCode?: unknown; fields?: unknown } | null;
      try {
        answer = (await deps.api.get<typeof answer>("users/profile/wechat-sync/status", { challengeId: challengeId ?? "" })) ?? {};
      } catch (failure) {
        if (mine !== run) return;
        const e = (failure ?? {}) as ErrorLike;
        if (e.status === 401) return end({ phase: "idle" });
        if (e.status === 403 || e.status === 404 || e.code === "CHALLENGE_OWNER" || e.code === "CHALLENGE_NOT_FOUND") {
          return end({ phase: "error", errorMessage: errorText(e), canRegenerate: true });
        }
        if (remainingSeconds(expiredAt ?? 0, deps.now()) === 0) return end({ phase: "expired" });
        return poll(mine);
      }
      if (mine !== run) return;
      const status = answer.status;
      if (status === "pending" || status === "authorizing" || status === "exchanging") {
        if (remainingSeconds(expiredAt ?? 0, deps.now()) === 0) return end({ phase: "expired" });
        return poll(mine);
      }
      if (status === "expired") return end({ phase: "expired" });
      if (status === "failed") return end({ phase: "failed", errorMessage: { key: failureReasonKey(answer.reasonCode) } });
      const lines = resultLines(answer.fields);
      end({ phase: "result", resultLines: lines });
      if (lines.some((l) => l.result === "applied")) deps.refreshAccount();
    }, SYNC_POLL_MS);
  };
  const start = async () => {
    end({ ...initial(), phase: "starting" });
    const mine = run;
    let answer: { challengeId?: unknown; authorizeEntryUrl?: unknown; expiredAt?: unknown; targetFields?: unknown };
    try {
      answer = (await deps.api.post<typeof answer>("users/profile/wechat-sync/start", {})) ?? {};
    } catch (failure) {
      if (mine !== run) return;
      const e = (failure ?? {}) as ErrorLike;
      if (e.status === 401) return end({ phase: "idle" });
      if (e.code === "NOTHING_TO_SYNC" || e.code === "PROFILE_CONFLICT") deps.rereadProfile();
      if (e.code === "NOTHING_TO_SYNC") return end({ phase: "error", errorMessage: { key: "profile.wechat.nothingToSync" }, canRegenerate: false });
      if (e.status === 429 && e.code === undefined) return end({ phase: "error", errorMessage: { key: "profile.error.rateLimited" }, canRegenerate: true });
      return end({ phase: "error", errorMessage: errorText(e), canRegenerate: true });
    }
    if (mine !== run) return;
    const expiredAt = typeof answer.expiredAt === "number" ? answer.expiredAt : 0;
    const fields = Array.isArray(answer.targetFields) ? answer.targetFields.filter((f): f is SyncField => f === "avatar" || f === "nickname") : [];
    const left = remainingSeconds(expiredAt, deps.now());
    store.setState({
      challengeId: typeof answer.challengeId === "string" || typeof answer.challengeId === "number" ? String(answer.challengeId) : null,
      authorizeEntryUrl: typeof answer.authorizeEntryUrl === "string" ? answer.authorizeEntryUrl : null,
      expiredAt,
      remainingSeconds: left,
      targetFields: fields,
    });
    if (left === 0) return end({ phase: "expired" });
    store.setState({ phase: "ready" });
    countDown(mine);
    poll(mine);
  };
  return {
    store,
    start,
    close: () => end(initial()),
  };
}

/** The line that says which fields this run fills. */
export function fieldsKey(fields: readonly SyncField[]): string {
  const avatar = fields.includes("avatar");
  const nickname = fields.includes("nickname");
  return avatar && nickname ? "profile.wechat.fields.both" : avatar ? "profile.wechat.fields.avatar" : "profile.wechat.fields.nickname";
}

/** The dialog's buttons for a phase. */
export function syncButtons(s: Pick<WechatSyncState, "phase" | "canRegenerate">): Array<"done" | "cancel" | "regenerate" | "ok"> {
  if (s.phase === "result") return ["done"];
  if (s.phase === "expired" || s.phase === "failed" || (s.phase === "error" && s.canRegenerate)) return ["cancel", "regenerate"];
  if (s.phase === "error") return ["ok"];
  return ["cancel"];
}
