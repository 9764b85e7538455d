// What the sign-in dialog's buttons do, apart from the view: which
// submission is possible, the code countdown, and the QR code's polling
// with a generation number that voids answers of an earlier code.

import { shownMessage } from "../api/errors";

export type Tab = "phone" | "account";

export interface FormFields {
  tab: Tab;
  phone: string;
  code: string;
  codeId: string | null;
  username: string;
  password: string;
}

export type Submission =
  | { kind: "highlightConsent" }
  | { kind: "missing"; text: string }
  | { kind: "phone"; codeId: string; phone: string; code: string }
  | { kind: "account"; username: string; password: string };

/** What pressing the submit button does. */
export function submission(fields: FormFields, consentNeededAndUnticked: boolean): Submission {
  if (consentNeededAndUnticked) return { kind: "highlightConsent" };
  if (fields.tab === "phone") {
    if (!fields.code || !fields.codeId) return { kind: "missing", text: "请输入验证码" };
    return { kind: "phone", codeId: fields.codeId, phone: fields.phone.trim(), code: fields.code };
  }
  if (!fields.username || !fields.password) return { kind: "missing", text: "请输入用户名和密码" };
  return { kind: "account", username: fields.username, password: fields.password };
}

export const CODE_COUNTDOWN_S = 60;
export const QR_POLL_MS = 1500;
export const QR_POLL_LIMIT_MS = 5 * 60_000;

export type SendCode = { kind: "toast"; text: string } | { kind: "none" } | { kind: "send"; phone: string };

/** What pressing "发送" does. */
export function sendCodeAction(phone: string, countdown: number, sending: boolean): SendCode {
  if (!phone.trim()) return { kind: "toast", text: "请输入手机号码" };
  if (countdown > 0 || sending) return { kind: "none" };
  return { kind: "send", phone: phone.trim() };
}

export interface QrDeps {
  fetchCode: () => Promise<{ QRCode: string; ticketId: string }>;
  check: (ticketId: string) => Promise<unknown>;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
  now: () => number;
}

export type QrView =
  | { state: "idle" }
  | { state: "loading" }
  | { state: "shown"; image: string }
  | { state: "expired"; image: string }
  | { state: "failed"; message: string };

/**
 * The WeChat QR area: `start` fetches a code and polls its ticket every
 * 1.5 s for at most 5 minutes; `stop` (dialog closed, consent unticked)
 * voids everything in flight.
 */
export function createQrPoller(deps: QrDeps, onView: (view: QrView) => void, onSignedIn: (user: unknown) => void) {
  let generation = 0;
  let timer: unknown = null;

  const halt = () => {
    if (timer !== null) deps.clearTimer(timer);
    timer = null;
  };

  async function start(): Promise<void> {
    halt();
    const mine = ++generation;
    onView({ state: "loading" });
    let code: { QRCode: string; ticketId: string };
    try {
      code = await deps.fetchCode();
    } catch (error) {
      if (mine === generation) onView({ state: "failed", message: shownMessage(error, "获取微信二维码失败") });
      return;
    }
    if (mine !== generation) return;
    onView({ state: "shown", image: code.QRCode });
    const began = deps.now();
    const poll = async () => {
      timer = null;
      if (mine !== generation) return;
      if (deps.now() - began >= QR_POLL_LIMIT_MS) return;
      try {
        const answer = await deps.check(code.ticketId);
        if (mine !== generation) return;
        if (typeof answer === "object" && answer !== null && "id" in answer) {
          generation += 1;
          onSignedIn(answer);
          return;
        }
      } catch (error) {
        if (mine !== generation) return;
        if ((error as { code?: unknown })?.code === "400:QRCodeExpired") onView({ state: "expired", image: code.QRCode });
        return;
      }
      timer = deps.setTimer(() => void poll(), QR_POLL_MS);
    };
    timer = deps.setTimer(() => void poll(), QR_POLL_MS);
  }

  return {
    start,
    stop: () => {
      generation += 1;
      halt();
      onView({ state: "idle" });
    },
  };
}
