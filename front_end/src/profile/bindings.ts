import { createStore } from "zustand/vanilla";
import type { User } from "../auth/signInStore";
import { codeDigits } from "../components/ui/Input";

// The sign-in credentials the profile dialog binds or changes: the password,
// a phone number or e-mail address confirmed by a code, and WeChat by a QR
// code. Each form is a small store with its own rules, apart from its view,
// so that every check, countdown and poll is tested without a page.

export interface BindingApi {
  get: <T>(path: string, query?: Record<string, string | number>) => Promise<T>;
  post: <T>(path: string, body?: unknown) => Promise<T>;
  put: <T>(path: string, body?: unknown) => Promise<T>;
}

export interface BindingTimers {
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
}

export interface BindingToast {
  (input: { title: string; description?: string }): void;
}

function messageOf(error: unknown, fallback: string): string {
  const m = typeof error === "object" && error !== null ? (error as { message?: unknown }).message : undefined;
  return typeof m === "string" && m !== "" ? m : fallback;
}

// ---------------------------------------------------------------- password

export interface PasswordForm {
  sourcePassword: string;
  newPassword: string;
  newPassword2: string;
}

export const EMPTY_PASSWORD_FORM: PasswordForm = { sourcePassword: "", newPassword: "", newPassword2: "" };

/** The first check the form fails, or null when it may be sent. */
export function checkPasswordForm(hasPassword: boolean, form: PasswordForm): string | null {
  if (hasPassword && form.sourcePassword === "") return "请输入原密码";
  if (form.newPassword === "") return "请输入新密码";
  if (form.newPassword !== form.newPassword2) return "两次密码不一致";
  return null;
}

/** The words of the password dialog: "修改" when a password is set, else "设置". */
export function passwordTexts(hasPassword: boolean) {
  const action = hasPassword ? "修改" : "设置";
  return {
    title: `${action}密码`,
    newLabel: hasPassword ? "新密码" : "密码",
    confirmLabel: `确认${hasPassword ? "新" : ""}密码`,
    done: `密码${action}成功`,
  };
}

export interface PasswordState {
  form: PasswordForm;
  submitting: boolean;
  error: string | null;
}

export function createPasswordForm(deps: { api: BindingApi; user: () => User | null; toast: BindingToast }) {
  const store = createStore<PasswordState>()(() => ({ form: EMPTY_PASSWORD_FORM, submitting: false, error: null }));
  const clear = () => store.setState({ form: EMPTY_PASSWORD_FORM, submitting: false, error: null });
  return {
    store,
    edit: (patch: Partial<PasswordForm>) => store.setState((s) => ({ form: { ...s.form, ...patch } })),
    clear,
    /** True when the password was saved and the dialog may close. */
    submit: async (): Promise<boolean> => {
      const s = store.getState();
      if (s.submitting) return false;
      const user = deps.user();
      if (!user) {
        store.setState({ error: "用户未登录" });
        return false;
      }
      const hasPassword = user.password === true;
      const refused = checkPasswordForm(hasPassword, s.form);
      if (refused) {
        store.setState({ error: refused });
        return false;
      }
      store.setState({ submitting: true, error: null });
      try {
        await deps.api.put(`users/${user.id}`, { ...s.form });
        deps.toast({ title: passwordTexts(hasPassword).done });
        clear();
        return true;
      } catch (error) {
        store.setState({ submitting: false, error: messageOf(error, "操作失败") });
        return false;
      }
    },
  };
}

// ------------------------------------------------------- phone and e-mail

export type CodeKind = "phone" | "email";

const CODE_TEXTS = {
  phone: {
    addressMissing: "请输入手机号",
    sendPath: "users/associated/phone/send",
    confirmPath: "users/associated/phone",
    sentDescription: "请查收短信",
    done: "手机号绑定成功",
  },
  email: {
    addressMissing: "请输入邮箱地址",
    sendPath: "users/associated/mail/send",
    confirmPath: "users/associated/mail/association",
    sentDescription: "请查收邮箱",
    done: "邮箱绑定成功",
  },
} as const;

export const CODE_COUNTDOWN_SECONDS = 60;

export interface CodeFormState {
  address: string;
  code: string;
  codeId: string | null;
  sending: boolean;
  sent: boolean;
  /** Seconds until another code may be asked for; 0 when it may. */
  countdown: number;
  submitting: boolean;
  error: string | null;
}

/** The words of the e-mail dialog's title: "修改" (verified), "验证" (set, not verified) or "绑定". */
export function emailDialogTitle(user: Pick<User, "email" | "emailVerified">): string {
  const email = user.email ?? "";
  return `${email === "" ? "绑定" : user.emailVerified === true ? "修改" : "验证"}邮箱`;
}

export function phoneDialogTitle(user: Pick<User, "phoneNumber">): string {
  return (user.phoneNumber ?? "") === "" ? "绑定手机号" : "修改手机号";
}

/** Only digits, at most six: what the code field keeps of what is typed. */
export const codeInput = codeDigits;

export function createCodeForm(
  kind: CodeKind,
  deps: { api: BindingApi; timers: BindingTimers; toast: BindingToast; updateUser: (patch: Partial<User>) => void },
) {
  const texts = CODE_TEXTS[kind];
  const empty = (): CodeFormState => ({ address: "", code: "", codeId: null, sending: false, sent: false, countdown: 0, submitting: false, error: null });
  const store = createStore<CodeFormState>()(empty);
  let tick: unknown = null;
  const stopCountdown = () => {
    if (tick !== null) deps.timers.clearTimer(tick);
    tick = null;
  };
  const countDown = () => {
    tick = deps.timers.setTimer(() => {
      const left = store.getState().countdown - 1;
      store.setState({ countdown: Math.max(0, left) });
      if (left > 0) countDown();
      else tick = null;
    }, 1000);
  };
  const clear = () => {
    stopCountdown();
    store.setState(empty());
  };
  return {
    store,
    edit: (patch: Partial<Pick<CodeFormState, "address" | "code">>) =>
      store.setState({ ...patch, ...(patch.code !== undefined ? { code: codeInput(patch.code) } : {}) }),
    clear,
    send: async () => {
      const s = store.getState();
      if (s.sending || s.countdown > 0) return;
      const address = s.address.trim();
      if (address === "") {
        store.setState({ error: texts.addressMissing });
        return;
      }
      store.setState({ sending: true, error: null });
      try {
        const body = kind === "phone" ? { phoneNumber: address } : { emailAddress: address };
        const answer = await deps.api.post<{ codeId?: unknown }>(texts.sendPath, body);
        const codeId = answer && (typeof answer.codeId === "string" || typeof answer.codeId === "number") ? String(answer.codeId) : null;
        store.setState({ sending: false, sent: true, codeId, countdown: CODE_COUNTDOWN_SECONDS });
        stopCountdown();
        countDown();
        deps.toast({ title: "验证码已发送", description: texts.sentDescription });
      } catch (error) {
        store.setState({ sending: false, error: messageOf(error, "发送失败") });
      }
    },
    /** True when the address was bound and the dialog may close. */
    confirm: async (): Promise<boolean> => {
      const s = store.getState();
      if (s.submitting) return false;
      const address = s.address.trim();
      let refused: string | null = null;
      if (kind === "email" && address === "") refused = texts.addressMissing;
      else if (s.code === "") refused = "请输入验证码";
      else if (s.codeId === null) refused = "请先获取验证码";
      if (refused) {
        store.setState({ error: refused });
        return false;
      }
      store.setState({ submitting: true, error: null });
      try {
        const body = kind === "phone" ? { codeId: s.codeId, code: s.code, phoneNumber: address } : { codeId: s.codeId, code: s.code, emailAddress: address };
        await deps.api.post(texts.confirmPath, body);
        deps.updateUser(kind === "phone" ? { phoneNumber: address } : { email: address, emailVerified: true });
        deps.toast({ title: texts.done });
        clear();
        return true;
      } catch (error) {
        store.setState({ submitting: false, error: messageOf(error, "绑定失败") });
        return false;
      }
    },
  };
}

// ------------------------------------------------------------ WeChat binding

export const WECHAT_POLL_MS = 2000;
export const WECHAT_REFRESH_DELAY_MS = 300;

export interface WechatBindState {
  qrCodeSource: string | null;
  ticketId: string | null;
  expiredAt: number | null;
  loading: boolean;
  error: string | null;
}

/**
 * The WeChat binding dialog: fetch a code when it opens, then poll its
 * ticket two seconds after each answer (failures ignored) until it is bound.
 */
export function createWechatBinding(deps: { api: BindingApi; timers: BindingTimers; toast: BindingToast; onBound: () => void }) {
  const store = createStore<WechatBindState>()(() => ({ qrCodeSource: null, ticketId: null, expiredAt: null, loading: false, error: null }));
  let run = 0;
  let pollTimer: unknown = null;
  let refreshTimer: unknown = null;
  const stopPolling = () => {
    run += 1;
    if (pollTimer !== null) deps.timers.clearTimer(pollTimer);
    if (refreshTimer !== null) deps.timers.clearTimer(refreshTimer);
    pollTimer = refreshTimer = null;
  };
  const poll = (mine: number, ticketId: string) => {
    pollTimer = deps.timers.setTimer(async () => {
      pollTimer = null;
      let bound = false;
      try {
        bound = (await deps.api.get<unknown>("users/associated/wechat/status", { ticketId })) === true;
      } catch {
        bound = false;
      }
      if (mine !== run) return;
      if (bound) {
        stopPolling();
        deps.onBound();
        deps.toast({ title: "微信绑定成功" });
        return;
      }
      poll(mine, ticketId);
    }, WECHAT_POLL_MS);
  };
  const fetchCode = async () => {
    const mine = run;
    store.setState({ loading: true, error: null });
    try {
      const answer = (await deps.api.post<{ QRCode?: unknown; ticketId?: unknown; expiredAt?: unknown }>("users/associated/wechat")) ?? {};
      if (mine !== run) return;
      const ticketId = typeof answer.ticketId === "string" || typeof answer.ticketId === "number" ? String(answer.ticketId) : null;
      store.setState({
        loading: false,
        qrCodeSource: typeof answer.QRCode === "string" ? answer.QRCode : null,
        ticketId,
        expiredAt: typeof answer.expiredAt === "number" ? answer.expiredAt : null,
      });
      if (ticketId !== null) poll(mine, ticketId);
    } catch (error) {
      if (mine === run) store.setState({ loading: false, error: messageOf(error, "获取二维码失败") });
    }
  };
  return {
    store,
    open: () => {
      if (store.getState().qrCodeSource === null && !store.getState().loading) return fetchCode();
      return Promise.resolve();
    },
    refresh: () => {
      stopPolling();
      const mine = run;
      refreshTimer = deps.timers.setTimer(() => {
        refreshTimer = null;
        if (mine !== run) return;
        store.setState({ qrCodeSource: null, ticketId: null, expiredAt: null });
        void fetchCode();
      }, WECHAT_REFRESH_DELAY_MS);
    },
    close: () => {
      stopPolling();
      store.setState({ qrCodeSource: null, ticketId: null, expiredAt: null, loading: false, error: null });
    },
  };
}
