import { createStore, type StoreApi } from "zustand/vanilla";
import { shownMessage } from "../api/errors";
import { isRetriableFailure, PASSIVE_RECONNECT_GAP_MS, reconnectDelay } from "./backoff";

// The sign-in store: who is signed in on this machine, the sign-in dialog's
// state, and the session status with its reconnect back-off.
//
//   anonymous -> (sign-in) -> authenticated -> (sign-out, 401) -> anonymous
//   checking (valid token at start) -> authenticated | offline | anonymous
//   offline -> (timer, focus, network back) -> silent sign-in -> ...
//
// Only `user` and `isAuthenticated` outlive the page (local storage,
// "auth-store"); the token itself is the API client's.

export interface User {
  id: number;
  nickname: string;
  avatar: string;
  phoneNumber?: string;
  email?: string;
  emailVerified?: boolean;
  password?: boolean;
  associated?: { wechat?: boolean };
}

export type SessionStatus = "anonymous" | "checking" | "authenticated" | "offline";
export type SigninModalMode = "signin" | "consent";

export interface SignInState {
  isAuthenticated: boolean;
  isLoading: boolean;
  user: User | null;
  error: string | null;
  signinModalVisible: boolean;
  signinModalMode: SigninModalMode;
  consentStepCompleted: number;
  sessionStatus: SessionStatus;
}

export interface SilentLoginOptions {
  ifCurrent?: () => boolean;
  onSessionExpired?: () => void;
}

export interface SignInActions {
  login: (username: string, password: string) => Promise<User>;
  signinByPhone: (codeId: string, phoneNumber: string, code: string) => Promise<User>;
  sendPhoneCode: (phoneNumber: string) => Promise<string>;
  getWechatQRCode: () => Promise<{ QRCode: string; ticketId: string }>;
  checkWechatSigninStatus: (ticketId: string) => Promise<User | null>;
  silentLogin: (options?: SilentLoginOptions) => Promise<User>;
  reconnectNow: (options?: { passive?: boolean }) => void;
  refreshUserInfo: () => Promise<User>;
  signOut: () => Promise<void>;
  logout: () => void;
  setSigninModalVisible: (visible: boolean) => void;
  openConsentStep: () => void;
  completeConsentStep: () => void;
  clearError: () => void;
}

export type SignInStore = StoreApi<SignInState & SignInActions>;

/** What the store needs of the API client (and of the clock and timers). */
export interface SignInDeps {
  api: {
    post: <T>(path: string, body?: unknown, query?: undefined, options?: Record<string, unknown>) => Promise<T>;
    get: <T>(path: string, query?: Record<string, string>, options?: Record<string, unknown>) => Promise<T>;
    getStoredToken: () => string | null;
    getTokenGeneration: () => number;
    isTokenValid: () => boolean;
    storeToken: (value: string, accountResponse?: boolean, bumpSession?: boolean) => boolean;
    clearToken: () => void;
  };
  storage: Pick<Storage, "getItem" | "setItem">;
  now: () => number;
  random: () => number;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
  log?: (message: string, error: unknown) => void;
}

export const PERSIST_KEY = "auth-store";
/** The failure of a recheck whose session changed while it ran. */
export const SESSION_CHANGED_IN_RECHECK = "Session changed during core recheck";
const PERSIST_VERSION = 1;

function isUser(value: unknown): value is User {
  return typeof value === "object" && value !== null && typeof (value as { id?: unknown }).id === "number";
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const isFilled = (value: unknown): value is string => typeof value === "string" && value !== "";

/**
 * An answer of the wrong form: the service said yes but not what it was
 * asked. Its message is for the log only; the player reads the method's
 * fallback text.
 */
export class WrongAnswerForm extends Error {
  constructor(path: string, wanted: string) {
    super(`${path} answered without ${wanted}`);
    this.name = "WrongAnswerForm";
  }
}

function checkedUser(path: string, answer: unknown): User {
  if (!isUser(answer)) throw new WrongAnswerForm(path, "a user");
  return answer;
}

/** The persisted part; an older form keeps `user` and `isAuthenticated` only when exactly true. */
export function readPersisted(storage: Pick<Storage, "getItem">): Pick<SignInState, "user" | "isAuthenticated"> {
  try {
    const raw = storage.getItem(PERSIST_KEY);
    if (!raw) return { user: null, isAuthenticated: false };
    const parsed = JSON.parse(raw) as { state?: Record<string, unknown> };
    const state = parsed?.state ?? {};
    return {
      user: isUser(state.user) ? state.user : null,
      isAuthenticated: state.isAuthenticated === true,
    };
  } catch {
    return { user: null, isAuthenticated: false };
  }
}

function defaults(): SignInState {
  return {
    isAuthenticated: false,
    isLoading: false,
    user: null,
    error: null,
    signinModalVisible: false,
    signinModalMode: "signin",
    consentStepCompleted: 0,
    sessionStatus: "anonymous",
  };
}

export function createSignInStore(deps: SignInDeps): SignInStore {
  let attempts = 0;
  let timer: unknown = null;
  let lastSilentStart = Number.NEGATIVE_INFINITY;

  const tokenMoved = (noted: { token: string | null; generation: number }) =>
    deps.api.getStoredToken() !== noted.token || deps.api.getTokenGeneration() !== noted.generation;

  const stopTimer = () => {
    if (timer !== null) deps.clearTimer(timer);
    timer = null;
  };

  const persisted = readPersisted(deps.storage);
  const store = createStore<SignInState & SignInActions>()((set, get) => {
    const succeed = (user: User): User => {
      stopTimer();
      attempts = 0;
      set({ user, isAuthenticated: true, sessionStatus: "authenticated", isLoading: false, error: null });
      return user;
    };
    const failWith = (error: unknown, fallback: string): never => {
      set({ error: shownMessage(error, fallback), isLoading: false });
      throw error;
    };

    const scheduleRetry = () => {
      stopTimer();
      const delay = reconnectDelay(attempts, deps.random);
      attempts += 1;
      timer = deps.setTimer(() => {
        timer = null;
        if (get().sessionStatus === "offline") get().silentLogin().catch(() => {});
      }, delay);
    };

    return {
      ...defaults(),
      ...persisted,
      sessionStatus: deps.api.isTokenValid() ? "checking" : "anonymous",

      login: async (username, password) => {
        set({ isLoading: true, error: null });
        try {
          const answer = await deps.api.post<unknown>("users/signin/login", { username, password }, undefined, { accountResponse: true });
          return succeed(checkedUser("users/signin/login", answer));
        } catch (error) {
          return failWith(error, "登录失败");
        }
      },
      signinByPhone: async (codeId, phoneNumber, code) => {
        set({ isLoading: true, error: null });
        try {
          const answer = await deps.api.post<unknown>("users/signin/phone/submit", { codeId, phoneNumber, code }, undefined, { accountResponse: true });
          return succeed(checkedUser("users/signin/phone/submit", answer));
        } catch (error) {
          return failWith(error, "手机验证码登录失败");
        }
      },
      sendPhoneCode: async (phoneNumber) => {
        try {
          const answer = await deps.api.post<unknown>("users/signin/phone/send", { phoneNumber });
          if (!isRecord(answer) || !isFilled(answer.codeId)) throw new WrongAnswerForm("users/signin/phone/send", "a codeId");
          return answer.codeId;
        } catch (error) {
          set({ error: shownMessage(error, "发送验证码失败") });
          throw error;
        }
      },
      getWechatQRCode: async () => {
        try {
          const answer = await deps.api.post<unknown>("users/signin/wechat/signinQRCode");
          if (!isRecord(answer) || !isFilled(answer.QRCode) || !isFilled(answer.ticketId)) {
            throw new WrongAnswerForm("users/signin/wechat/signinQRCode", "a QRCode and a ticketId");
          }
          return { QRCode: answer.QRCode, ticketId: answer.ticketId };
        } catch (error) {
          set({ error: shownMessage(error, "获取微信二维码失败") });
          throw error;
        }
      },
      checkWechatSigninStatus: async (ticketId) => {
        const answer = await deps.api.get<unknown>("users/signin/wechat/signinQRCode/status", { ticketId }, { accountResponse: true });
        if (isUser(answer)) return succeed(answer);
        return null;
      },
      silentLogin: async (options) => {
        stopTimer();
        lastSilentStart = deps.now();
        const noted = { user: get().user?.id ?? null, token: deps.api.getStoredToken(), generation: deps.api.getTokenGeneration() };
        set({ isLoading: true });
        const recheck = options !== undefined;
        let renewed: string | null = null;
        try {
          const answer = await deps.api.post<unknown>("users/signin/silentLogin", undefined, undefined, {
            accountResponse: true,
            onSessionExpired: options?.onSessionExpired,
            ...(recheck ? { storeResponseTokenIfUnchanged: true, onResponseToken: (value: string) => (renewed = value) } : {}),
          });
          const user = checkedUser("users/signin/silentLogin", answer);
          if (recheck && (tokenMoved(noted) || (options.ifCurrent && !options.ifCurrent()) || user.id !== noted.user)) {
            throw new Error(SESSION_CHANGED_IN_RECHECK);
          }
          // The answer named the noted user, so the renewed token is theirs:
          // stored as a plain token, not as a fresh account answer's (which
          // would belong to nobody until its request completed, and keep the
          // session hand-off from publishing it).
          if (renewed !== null) deps.api.storeToken(renewed);
          return succeed(user);
        } catch (error) {
          if (tokenMoved(noted) || (options?.ifCurrent && !options.ifCurrent())) {
            set({ isLoading: false });
            throw error;
          }
          set({ error: shownMessage(error, "自动登录失败"), isLoading: false });
          if (isRetriableFailure(error) && deps.api.isTokenValid()) {
            set({ sessionStatus: "offline" });
            scheduleRetry();
          } else {
            attempts = 0;
            set({ sessionStatus: "anonymous" });
          }
          throw error;
        }
      },
      reconnectNow: (options) => {
        const state = get();
        if (state.sessionStatus !== "offline" || state.isLoading) return;
        if (options?.passive) {
          if (deps.now() - lastSilentStart < PASSIVE_RECONNECT_GAP_MS) return;
        } else {
          attempts = 0;
        }
        get().silentLogin().catch(() => {});
      },
      refreshUserInfo: async () => {
        try {
          const answer = await deps.api.post<unknown>("users/signin/silentLogin", undefined, undefined, { accountResponse: true });
          const user = checkedUser("users/signin/silentLogin", answer);
          set({ user });
          return user;
        } catch (error) {
          deps.log?.("刷新用户信息失败:", error);
          throw error;
        }
      },
      signOut: async () => {
        const controller = new AbortController();
        const abort = deps.setTimer(() => controller.abort(), 5000);
        try {
          await deps.api.post("users/signin/logout", undefined, undefined, { signal: controller.signal });
        } catch {
          // Signing out here does not depend on the service hearing of it.
        } finally {
          deps.clearTimer(abort);
        }
        get().logout();
      },
      logout: () => {
        stopTimer();
        attempts = 0;
        deps.api.clearToken();
        set(defaults());
      },
      setSigninModalVisible: (visible) => set(visible ? { signinModalVisible: true } : { signinModalVisible: false }),
      openConsentStep: () => set({ signinModalVisible: true, signinModalMode: "consent" }),
      completeConsentStep: () =>
        set((s) => ({ consentStepCompleted: s.consentStepCompleted + 1, signinModalVisible: false, signinModalMode: "signin" })),
      clearError: () => set({ error: null }),
    };
  });

  store.subscribe((state, previous) => {
    if (state.user === previous.user && state.isAuthenticated === previous.isAuthenticated) return;
    try {
      deps.storage.setItem(PERSIST_KEY, JSON.stringify({ state: { user: state.user, isAuthenticated: state.isAuthenticated }, version: PERSIST_VERSION }));
    } catch {
      // A full or refused storage only costs the account shown at the next start.
    }
  });
  return store;
}

/**
 * Runs `action` as a signed-in user. Settles with true after the action,
 * false when the dialog closed without a sign-in, the signal aborted, or a
 * newer call replaced this one.
 *
 * Signed in means a session authenticated now, with a token still valid: a
 * stored flag from the last start while the session is still checking, or
 * an authenticated session whose token has since expired, would run the
 * action with no account behind it.
 */
export function createWithSignIn(
  store: SignInStore,
  deps: Pick<SignInDeps, "setTimer" | "clearTimer">,
  api: Pick<SignInDeps["api"], "isTokenValid">,
) {
  const signedInNow = (state: SignInState) => state.sessionStatus === "authenticated" && api.isTokenValid();
  let pending: ((value: boolean) => void) | null = null;
  return function withSignIn(action: () => unknown | Promise<unknown>, signal?: AbortSignal): Promise<boolean> {
    pending?.(false);
    return new Promise<boolean>((resolve, reject) => {
      let done = false;
      let unsubscribe: () => void = () => {};
      let checkingTimer: unknown = null;
      const finish = (value: boolean) => {
        if (done) return;
        done = true;
        unsubscribe();
        if (checkingTimer !== null) deps.clearTimer(checkingTimer);
        signal?.removeEventListener("abort", onAbort);
        if (pending === settle) pending = null;
        resolve(value);
      };
      const settle = (value: boolean) => finish(value);
      const onAbort = () => finish(false);
      const run = () => {
        if (done) return;
        done = true;
        unsubscribe();
        if (checkingTimer !== null) deps.clearTimer(checkingTimer);
        signal?.removeEventListener("abort", onAbort);
        if (pending === settle) pending = null;
        Promise.resolve()
          .then(action)
          .then(() => resolve(true), reject);
      };
      pending = settle;
      if (signal?.aborted) return finish(false);
      signal?.addEventListener("abort", onAbort);
      if (signedInNow(store.getState())) return run();
      let opened = false;
      const open = () => {
        if (opened) return;
        opened = true;
        store.getState().setSigninModalVisible(true);
      };
      const look = (state: SignInState) => {
        if (signedInNow(state)) return run();
        if (state.sessionStatus !== "checking") open();
        // Opening changed the store: the dialog's state is read anew, not from before it opened.
        if (opened && !store.getState().signinModalVisible) finish(false);
      };
      if (store.getState().sessionStatus === "checking") checkingTimer = deps.setTimer(open, 10_000);
      unsubscribe = store.subscribe((state) => look(state));
      look(store.getState());
    });
  };
}
