import { t } from "../i18n/t";
import { ApiError } from "./errors";
import { TokenStore, type TokenListener } from "./token";
import { CLIENT_VERSION } from "../programVersion";

// Sign-in steps that must never carry an old bearer.
const UNAUTHENTICATED_PATHS: ReadonlySet<string> = new Set([
  "users/signin/phone/send",
  "users/signin/phone/submit",
  "users/signin/wechat/signinQRCode",
  "users/signin/wechat/signinQRCode/status",
]);

const SILENT_SIGN_IN = "users/signin/silentLogin";
const LOGOUT_OTHERS = "users/signin/logout-others";
const SESSION_WAIT_MS = 1000;
const SESSION_POLL_MS = 100;

export type QueryParams = Readonly<Record<string, string | number | boolean | null | undefined>>;

export interface RequestOptions {
  signal?: AbortSignal;
  rawBody?: { bytes: BodyInit; contentType: string };
  headers?: Record<string, string>;
  accountResponse?: boolean;
  onResponse?: (status: number, headers: Headers) => void;
  onUnauthorized?: () => void;
  onSessionExpired?: () => void;
  onResponseToken?: (value: string) => void;
  storeResponseTokenIfUnchanged?: boolean;
}

export interface ApiClientDeps {
  baseUrl: string;
  fetch: typeof fetch;
  storage: Storage;
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
}

type Method = "GET" | "POST" | "PUT" | "DELETE";

interface Noted {
  token: string | null;
  generation: number;
  session: number;
  bearer: boolean;
}

function text(key: string): string {
  return t(key) ?? key;
}

function buildUrl(baseUrl: string, path: string, query?: QueryParams): string {
  let url = `${baseUrl.replace(/\/+$/, "")}/${path}`;
  if (query) {
    const params = new URLSearchParams();
    for (const [name, value] of Object.entries(query)) {
      if (value !== null && value !== undefined) params.append(name, String(value));
    }
    const rendered = params.toString();
    if (rendered) url += (path.includes("?") ? "&" : "?") + rendered;
  }
  return url;
}

function hasHeader(headers: Record<string, string>, name: string): boolean {
  const lower = name.toLowerCase();
  return Object.keys(headers).some((key) => key.toLowerCase() === lower);
}

function isJsonType(contentType: string | null): boolean {
  if (!contentType) return false;
  const mime = contentType.split(";")[0]!.trim().toLowerCase();
  return mime === "application/json" || mime.endsWith("+json");
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function networkError(cause: unknown): ApiError {
  const error = new ApiError(text("err.network"), { network: true });
  if (cause instanceof Error) error.debugMessage = cause.message;
  else if (typeof cause === "string") error.debugMessage = cause;
  if (isRecord(cause)) {
    if (typeof cause.status === "number") error.status = cause.status;
    if (typeof cause.code === "string" || typeof cause.code === "number") error.code = cause.code;
    if ("details" in cause) error.details = cause.details;
    if (typeof cause.stack === "string") error.stack = cause.stack;
  }
  return error;
}

export type ApiClient = ReturnType<typeof createApiClient>;

/** The client for the maker's API service, with the sign-in token it keeps. */
export function createApiClient(deps: ApiClientDeps) {
  const now = deps.now ?? (() => Date.now());
  const sleep = deps.sleep ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
  const tokens = new TokenStore({ storage: deps.storage, now });
  let unauthorizedHandler: (() => void) | null = null;

  function sessionHolds(noted: Noted, signal?: AbortSignal): boolean {
    return tokens.session === noted.session && tokens.isValid() && !signal?.aborted;
  }

  async function waitForSessionChange(noted: Noted, signal?: AbortSignal): Promise<void> {
    const start = now();
    while (now() - start < SESSION_WAIT_MS) {
      await sleep(SESSION_POLL_MS);
      if (!sessionHolds(noted, signal)) return;
      if (tokens.token() !== noted.token) return;
    }
  }

  async function send<T>(method: Method, path: string, body: unknown, query: QueryParams | undefined, options: RequestOptions, attempt: number): Promise<T> {
    const pathProper = path.split("?")[0]!;
    const headers: Record<string, string> = {
      "X-Ajax": "fetch",
      Accept: "application/json",
      "X-RIDOD-Client": CLIENT_VERSION,
      ...options.headers,
    };
    const token = tokens.token();
    const bearer = token !== null && tokens.isValid() && !UNAUTHENTICATED_PATHS.has(pathProper);
    if (bearer) headers.Authorization = `Bearer ${token}`;
    let payload: BodyInit | undefined;
    if (options.rawBody) {
      payload = options.rawBody.bytes;
      headers["Content-Type"] = options.rawBody.contentType;
    } else if (body !== undefined) {
      payload = JSON.stringify(body);
      if (!hasHeader(headers, "Content-Type")) headers["Content-Type"] = "application/json";
    }
    const noted: Noted = { token, generation: tokens.generation, session: tokens.session, bearer };

    let response: Response;
    try {
      response = await deps.fetch(buildUrl(deps.baseUrl, path, query), {
        method,
        headers,
        body: payload,
        mode: "cors",
        signal: options.signal,
      });
    } catch (cause) {
      throw networkError(cause);
    }

    const unchanged = (): boolean => tokens.token() === noted.token && tokens.generation === noted.generation;
    options.onResponse?.(response.status, response.headers);

    if (response.status === 401 && noted.bearer && unchanged()) {
      if (options.onUnauthorized) {
        if (!options.signal?.aborted) options.onUnauthorized();
      } else {
        unauthorizedHandler?.();
        options.onSessionExpired?.();
      }
    }

    let storedAccountToken = false;
    const renewed = response.status !== 401 ? response.headers.get("authorization") : null;
    if (renewed) {
      const take = !options.storeResponseTokenIfUnchanged || (!options.signal?.aborted && unchanged());
      if (take) {
        if (options.onResponseToken) {
          options.onResponseToken(renewed);
        } else {
          const account = options.accountResponse === true;
          storedAccountToken = tokens.store(renewed, account, account && pathProper !== SILENT_SIGN_IN) && account;
        }
      }
    }
    const generationAfterStore = tokens.generation;

    const status = response.status;
    const ok = status >= 200 && status <= 299;
    const raw = await response.text().catch(() => "");
    let parsed: unknown;
    let json = isJsonType(response.headers.get("content-type"));
    if (json) {
      try {
        parsed = JSON.parse(raw);
      } catch {
        json = false;
      }
    }
    if (!json) {
      if (ok && raw.trim() === "") return raw as T;
      const excerpt = raw.replace(/\s+/g, " ").slice(0, 60);
      throw new ApiError(text("err.serverTemporary"), {
        status: ok ? 502 : status,
        debugMessage: `请求失败 (${status}，不是 JSON：${excerpt})`,
      });
    }

    const record = isRecord(parsed) ? parsed : {};
    if (status > 299) {
      const sessionChanged = status === 409 && record.code === "SESSION_CHANGED";
      const retriable = method === "GET" || (method === "POST" && pathProper === LOGOUT_OTHERS);
      if (sessionChanged && retriable && attempt === 0 && noted.bearer) {
        await waitForSessionChange(noted, options.signal);
        if (sessionHolds(noted, options.signal)) return send<T>(method, path, body, query, options, 1);
      }
      const serverMessage = typeof record.message === "string" && record.message !== "" ? record.message : null;
      const fallback = `请求失败 (${status})`;
      let message: string;
      let debugMessage: string | undefined;
      if (sessionChanged) {
        message = text("err.sessionChanged");
        debugMessage = serverMessage ?? fallback;
      } else if (serverMessage === null && (status === 429 || (status >= 500 && status <= 599))) {
        message = text("err.serverTemporary");
        debugMessage = fallback;
      } else {
        message = serverMessage ?? fallback;
      }
      const code = typeof record.code === "string" || typeof record.code === "number" ? record.code : status;
      throw new ApiError(message, { code, status, details: record.details, debugMessage });
    }

    const data = "data" in record && record.data !== undefined ? record.data : null;
    if (storedAccountToken && tokens.generation === generationAfterStore && isRecord(data) && typeof data.id === "number") {
      tokens.setOwner(data.id);
    }
    return data as T;
  }

  function request<T>(method: Method, path: string, body: unknown, query: QueryParams | undefined, options: RequestOptions = {}): Promise<T> {
    return send<T>(method, path, body, query, options, 0);
  }

  return {
    get: <T = unknown>(path: string, query?: QueryParams, options?: RequestOptions) => request<T>("GET", path, undefined, query, options),
    post: <T = unknown>(path: string, body?: unknown, query?: QueryParams, options?: RequestOptions) => request<T>("POST", path, body, query, options),
    put: <T = unknown>(path: string, body?: unknown, options?: RequestOptions) => request<T>("PUT", path, body, undefined, options),
    delete: <T = unknown>(path: string, options?: RequestOptions) => request<T>("DELETE", path, undefined, undefined, options),
    getStoredToken: (): string | null => tokens.token(),
    getTokenGeneration: (): number => tokens.generation,
    tokenBelongsTo: (accountId: number): boolean => tokens.belongsTo(accountId),
    isTokenValid: (): boolean => tokens.isValid(),
    subscribeToken: (listener: TokenListener): (() => void) => tokens.subscribe(listener),
    storeToken: (value: string, accountResponse = false, bumpSession = false): boolean => tokens.store(value, accountResponse, bumpSession),
    clearToken: (): void => tokens.clear(),
    setUnauthorizedHandler: (handler: (() => void) | null): void => {
      unauthorizedHandler = handler;
    },
  };
}
