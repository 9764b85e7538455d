import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createApiClient, type ApiClient } from "./client";
import { MemoryStorage } from "../auth/testKit";
import { ApiError } from "./errors";

interface Sent { url: string; method: string; headers: Record<string, string>; body: unknown }

const NOW = 1_750_000_000_000;
const FUTURE = Math.floor(NOW / 1000) + 3600;
const PAST = Math.floor(NOW / 1000) - 1;

let storage: MemoryStorage;
let sent: Sent[];
let answers: Array<(req: Sent) => Response | Promise<Response>>;
let client: ApiClient;

function json(status: number, body: unknown, headers: Record<string, string> = {}): Response {
  return new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json; charset=utf-8", ...headers } });
}

beforeEach(() => {
  storage = new MemoryStorage();
  sent = [];
  answers = [];
  client = createApiClient({
    baseUrl: "https://api.example.test",
    storage,
    now: () => Date.now(),
    fetch: async (input, init) => {
      const req: Sent = { url: String(input), method: init?.method ?? "GET", headers: { ...(init?.headers as Record<string, string>) }, body: init?.body };
      sent.push(req);
      const answer = answers.shift();
      if (!answer) throw new Error("unexpected request");
      return answer(req);
    },
  });
  vi.useFakeTimers({ now: NOW });
});
afterEach(() => vi.useRealTimers());

async function failure(promise: Promise<unknown>): Promise<ApiError> {
  try {
    await promise;
  } catch (error) {
    expect(error).toBeInstanceOf(ApiError);
    return error as ApiError;
  }
  throw new Error("expected a failure");
}

describe("request form", () => {
  it("builds the address and the fixed headers", async () => {
    answers.push(() => json(200, { data: [1] }));
    await expect(client.get("games", { page: 2, q: "流放", skip: null, none: undefined })).resolves.toEqual([1]);
    expect(sent[0]!.url).toBe("https://api.example.test/games?page=2&q=%E6%B5%81%E6%94%BE");
    expect(sent[0]!.headers).toEqual({ "X-Ajax": "fetch", Accept: "application/json", "X-RIDOD-Client": "desktop/2.10.4" });
  });

  it("appends parameters to a path that already has a query", async () => {
    answers.push(() => json(200, {}));
    await expect(client.get("settings?kind=policy", { v: 1 })).resolves.toBeNull();
    expect(sent[0]!.url).toBe("https://api.example.test/settings?kind=policy&v=1");
  });

  it("sends JSON bodies with their content type, raw bodies with theirs", async () => {
    answers.push(() => json(200, { data: true }), () => json(200, { data: true }), () => json(200, { data: true }));
    await client.post("users/profile", { nickname: "灯" });
    await client.put("users/avatar", undefined, { rawBody: { bytes: "PNG", contentType: "image/png" } });
    await client.post("users/x", { a: 1 }, undefined, { headers: { "content-type": "application/vnd.x+json" } });
    expect(sent[0]!.headers["Content-Type"]).toBe("application/json");
    expect(sent[0]!.body).toBe('{"nickname":"灯"}');
    expect(sent[1]!.headers["Content-Type"]).toBe("image/png");
    expect(sent[1]!.body).toBe("PNG");
    expect(sent[2]!.headers["Content-Type"]).toBeUndefined();
    expect(sent[2]!.headers["content-type"]).toBe("application/vnd.x+json");
  });

  it.each([
    { path: "users/me", stored: `tok/${FUTURE}`, bearer: true },
    { path: "users/me?x=1", stored: `tok/${FUTURE}`, bearer: true },
    { path: "users/me", stored: `tok/${PAST}`, bearer: false },
    { path: "users/signin/phone/send", stored: `tok/${FUTURE}`, bearer: false },
    { path: "users/signin/phone/submit", stored: `tok/${FUTURE}`, bearer: false },
    { path: "users/signin/wechat/signinQRCode", stored: `tok/${FUTURE}`, bearer: false },
    { path: "users/signin/wechat/signinQRCode/status?id=1", stored: `tok/${FUTURE}`, bearer: false },
  ])("bearer for $path with $stored: $bearer", async ({ path, stored, bearer }) => {
    client.storeToken(stored);
    answers.push(() => json(200, { data: 1 }));
    await client.get(path);
    expect(sent[0]!.headers.Authorization).toBe(bearer ? "Bearer tok" : undefined);
  });
});

describe("tokens", () => {
  it("splits the stored value at the last slash and judges validity by the expiry", () => {
    expect(client.storeToken(`a/b.c/${FUTURE}`)).toBe(true);
    expect(storage.getItem("RIDOD_Auth")).toBe(`a/b.c/${FUTURE}`);
    expect(storage.getItem("RIDOD_Token")).toBe("a/b.c");
    expect(storage.getItem("RIDOD_TokenExpiredAt")).toBe(String(FUTURE));
    expect(client.getStoredToken()).toBe("a/b.c");
    expect(client.isTokenValid()).toBe(true);
    vi.setSystemTime(FUTURE * 1000);
    expect(client.isTokenValid()).toBe(false);
  });

  it("counts generations only for real changes and tells listeners", () => {
    const heard: Array<string | null> = [];
    const off = client.subscribeToken((token) => heard.push(token));
    client.storeToken(`t1/${FUTURE}`);
    expect(client.storeToken(`t1/${FUTURE}`)).toBe(false);
    expect(client.getTokenGeneration()).toBe(1);
    client.clearToken();
    expect(client.getTokenGeneration()).toBe(2);
    client.clearToken();
    expect(client.getTokenGeneration()).toBe(2);
    off();
    client.storeToken(`t2/${FUTURE}`);
    expect(heard).toEqual(["t1", null]);
    expect(storage.length).toBe(3);
  });

  it("knows the owner: any after a plain store, none after an account answer, then its id", async () => {
    client.storeToken(`t/${FUTURE}`);
    expect(client.tokenBelongsTo(5)).toBe(true);
    answers.push(() => json(200, { data: { id: 77 } }, { authorization: `fresh/${FUTURE}` }));
    let ownerDuring: boolean | null = null;
    const done = client.post("users/signin/phone/submit", { code: "123456" }, undefined, {
      accountResponse: true,
      onResponse: () => {
        queueMicrotask(() => (ownerDuring = client.tokenBelongsTo(5)));
      },
    });
    await done;
    expect(ownerDuring).toBe(false);
    expect(client.getStoredToken()).toBe("fresh");
    expect(client.tokenBelongsTo(77)).toBe(true);
    expect(client.tokenBelongsTo(5)).toBe(false);
  });

  it("does not bump the generation for a renewed token equal to the stored one", async () => {
    client.storeToken(`same/${FUTURE}`);
    answers.push(() => json(200, { data: 1 }, { authorization: `same/${FUTURE}` }));
    await client.get("users/me");
    expect(client.getTokenGeneration()).toBe(1);
  });

  it("takes a renewed token only when unchanged if asked to", async () => {
    client.storeToken(`old/${FUTURE}`);
    answers.push(() => {
      client.storeToken(`other/${FUTURE}`);
      return json(200, { data: 1 }, { authorization: `renewed/${FUTURE}` });
    });
    await client.get("users/me", undefined, { storeResponseTokenIfUnchanged: true });
    expect(client.getStoredToken()).toBe("other");
  });

  it("hands renewed tokens to onResponseToken instead of storing them", async () => {
    const seen: string[] = [];
    answers.push(() => json(200, { data: 1 }, { authorization: `r/${FUTURE}` }));
    await client.get("users/me", undefined, { onResponseToken: (v) => seen.push(v) });
    expect(seen).toEqual([`r/${FUTURE}`]);
    expect(client.getStoredToken()).toBeNull();
  });
});

describe("unauthorized answers", () => {
  it("signs out through the global handler, then tells onSessionExpired", async () => {
    const events: string[] = [];
    client.setUnauthorizedHandler(() => events.push("global"));
    client.storeToken(`t/${FUTURE}`);
    answers.push(() => json(401, { code: "UNAUTHORIZED", message: "请先登录" }, { authorization: `ignored/${FUTURE}` }));
    const error = await failure(client.get("users/me", undefined, { onSessionExpired: () => events.push("expired") }));
    expect(events).toEqual(["global", "expired"]);
    expect(error.message).toBe("请先登录");
    expect(error.status).toBe(401);
    expect(client.getStoredToken()).toBe("t");
  });

  it("prefers the caller's onUnauthorized", async () => {
    const events: string[] = [];
    client.setUnauthorizedHandler(() => events.push("global"));
    client.storeToken(`t/${FUTURE}`);
    answers.push(() => json(401, {}));
    await failure(client.get("users/me", undefined, { onUnauthorized: () => events.push("own") }));
    expect(events).toEqual(["own"]);
  });

  it("does not sign out when the token was replaced during the request", async () => {
    const events: string[] = [];
    client.setUnauthorizedHandler(() => events.push("global"));
    client.storeToken(`t/${FUTURE}`);
    answers.push(() => {
      client.storeToken(`newer/${FUTURE}`);
      return json(401, {});
    });
    await failure(client.get("users/me"));
    expect(events).toEqual([]);
  });

  it("does not sign out after a request that carried no bearer", async () => {
    const events: string[] = [];
    client.setUnauthorizedHandler(() => events.push("global"));
    answers.push(() => json(401, {}));
    await failure(client.get("users/me"));
    expect(events).toEqual([]);
  });
});

describe("answers that fail", () => {
  it("turns a network failure into err.network, keeping the cause for reports", async () => {
    answers.push(() => {
      throw Object.assign(new TypeError("Load failed"), { code: "ECONNRESET" });
    });
    const error = await failure(client.get("games"));
    expect(error.message).toBe("网络连接中断了，请检查网络或加速器后重试。");
    expect(error.network).toBe(true);
    expect(error.debugMessage).toBe("Load failed");
    expect(error.code).toBe("ECONNRESET");
  });

  it("resolves a 2xx answer that is not JSON only when its body is blank", async () => {
    answers.push(() => new Response("", { status: 200, headers: { "content-type": "text/plain" } }));
    answers.push(() => new Response("  \n", { status: 204 }));
    await expect(client.get("ping")).resolves.toBe("");
    await expect(client.get("ping")).resolves.toBe("  \n");
  });

  it.each([
    { status: 200, body: "ok", expected: 502, debug: "请求失败 (200，不是 JSON：ok)" },
    { status: 502, body: "<html>\n  <b>Bad   Gateway</b>\n</html>", expected: 502, debug: "请求失败 (502，不是 JSON：<html> <b>Bad Gateway</b> </html>)" },
    { status: 404, body: "x".repeat(100), expected: 404, debug: `请求失败 (404，不是 JSON：${"x".repeat(60)})` },
  ])("fails a $status answer that is not JSON with err.serverTemporary", async ({ status, body, expected, debug }) => {
    answers.push(() => new Response(body, { status, headers: { "content-type": "text/plain" } }));
    const error = await failure(client.get("games"));
    expect(error.message).toBe("服务器暂时出错了，请稍后再试。");
    expect(error.status).toBe(expected);
    expect(error.debugMessage).toBe(debug);
  });

  it.each([
    { status: 503, body: {}, message: "服务器暂时出错了，请稍后再试。", code: 503 },
    { status: 429, body: { code: "RATE" }, message: "服务器暂时出错了，请稍后再试。", code: "RATE" },
    { status: 503, body: { message: "维护中" }, message: "维护中", code: 503 },
    { status: 400, body: { code: "BAD", message: "昵称太长", details: { max: 12 } }, message: "昵称太长", code: "BAD" },
    { status: 404, body: {}, message: "请求失败 (404)", code: 404 },
  ])("a JSON $status answer fails with $message", async ({ status, body, message, code }) => {
    answers.push(() => json(status, body));
    const error = await failure(client.get("games"));
    expect(error.message).toBe(message);
    expect(error.code).toBe(code);
    expect(error.status).toBe(status);
    expect(error.details).toEqual((body as { details?: unknown }).details);
  });

  it("retries a GET once when the session changed and the token stays valid", async () => {
    client.storeToken(`t/${FUTURE}`);
    answers.push(() => json(409, { code: "SESSION_CHANGED", message: "session changed" }));
    answers.push(() => json(200, { data: "second" }));
    const result = client.get("users/me");
    await vi.advanceTimersByTimeAsync(1000);
    await expect(result).resolves.toBe("second");
    expect(sent).toHaveLength(2);
  });

  it("retries early, with the new token, when the token changes while waiting", async () => {
    client.storeToken(`t/${FUTURE}`);
    answers.push(() => json(409, { code: "SESSION_CHANGED" }));
    answers.push(() => json(200, { data: "ok" }));
    const result = client.get("users/me");
    await vi.advanceTimersByTimeAsync(100);
    client.storeToken(`t2/${FUTURE}`);
    await vi.advanceTimersByTimeAsync(100);
    await expect(result).resolves.toBe("ok");
    expect(sent[1]!.headers.Authorization).toBe("Bearer t2");
  });

  it("gives err.sessionChanged when the second attempt changes sessions again", async () => {
    client.storeToken(`t/${FUTURE}`);
    answers.push(() => json(409, { code: "SESSION_CHANGED" }), () => json(409, { code: "SESSION_CHANGED", message: "again" }));
    const result = failure(client.get("users/me"));
    await vi.advanceTimersByTimeAsync(1000);
    const error = await result;
    expect(error.message).toBe("登录状态刚更新，请再点一次。");
    expect(error.debugMessage).toBe("again");
    expect(sent).toHaveLength(2);
  });

  it("does not retry when the session ended while waiting", async () => {
    client.storeToken(`t/${FUTURE}`);
    answers.push(() => json(409, { code: "SESSION_CHANGED" }));
    const result = failure(client.get("users/me"));
    await vi.advanceTimersByTimeAsync(100);
    client.clearToken();
    await vi.advanceTimersByTimeAsync(100);
    expect((await result).message).toBe("登录状态刚更新，请再点一次。");
    expect(sent).toHaveLength(1);
  });

  it("fails a POST to another path at once with err.sessionChanged", async () => {
    client.storeToken(`t/${FUTURE}`);
    answers.push(() => json(409, { code: "SESSION_CHANGED" }));
    const error = await failure(client.post("users/profile", { a: 1 }));
    expect(error.message).toBe("登录状态刚更新，请再点一次。");
    expect(error.code).toBe("SESSION_CHANGED");
    expect(sent).toHaveLength(1);
  });

  it("retries the sign-out of other devices like a GET", async () => {
    client.storeToken(`t/${FUTURE}`);
    answers.push(() => json(409, { code: "SESSION_CHANGED" }), () => json(200, { data: { n: 2 } }));
    const result = client.post("users/signin/logout-others");
    await vi.advanceTimersByTimeAsync(1000);
    await expect(result).resolves.toEqual({ n: 2 });
  });
});
