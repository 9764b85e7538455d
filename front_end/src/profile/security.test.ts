import { describe, expect, it } from "vitest";
import { ApiError } from "../api/errors";
import { flush } from "../auth/testKit";
import type { BindingApi } from "./bindings";
import { createSecurityLists, deviceName, loginMethodKey, securityTabs, securityTime } from "./security";

describe("login devices", () => {
  it("names devices by kind, client label and whether it is this machine", () => {
    const cases: Array<[{ kind?: string; clientLabel: string; current?: boolean }, ReturnType<typeof deviceName>]> = [
      [{ kind: "tool", clientLabel: "desktop/1" }, { key: "security.device.tool" }],
      [{ kind: "gta6_web", clientLabel: "" }, { key: "security.device.gta6Web" }],
      [{ clientLabel: " desktop/v2.10.4 " }, { key: "security.device.desktop", version: "2.10.4" }],
      [{ clientLabel: "android/V1.2" }, { key: "security.device.android", version: "1.2" }],
      [{ clientLabel: "ios/3" }, { key: "security.device.ios", version: "3" }],
      [{ clientLabel: "desktop/" }, { key: "security.device.unnamed" }],
      [{ clientLabel: "desktop/", current: true }, { key: "security.device.thisDesktop" }],
      [{ clientLabel: "web" }, { key: "security.device.unnamed" }],
    ];
    for (const [entry, name] of cases) expect(deviceName(entry), JSON.stringify(entry)).toEqual(name);
    expect(securityTime(null)).toBeNull();
    expect(securityTime(Number.NaN)).toBeNull();
    expect(securityTime(0)).toMatch(/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}$/);
    expect(["password", "phone", "wechat", "qq"].map(loginMethodKey)).toEqual([
      "security.login.method.password",
      "security.login.method.phone",
      "security.login.method.wechat",
      "security.login.method.other",
    ]);
    expect(securityTabs({ sessions: false, logoutOthers: true, loginHistory: true })).toEqual(["devices", "logins"]);
    expect(securityTabs({ sessions: false, logoutOthers: false, loginHistory: true })).toEqual(["logins"]);
  });

  function setup(answers: Record<string, unknown[]>) {
    const calls: string[] = [];
    let rereads = 0;
    const toasts: string[] = [];
    const reply = async (path: string, query?: unknown) => {
      calls.push(`${path} ${JSON.stringify(query ?? null)}`);
      const a = await answers[path]?.shift();
      if (a instanceof Error) throw a;
      return a;
    };
    const api: BindingApi = { get: (p, q) => reply(p, q) as never, post: (p) => reply(p) as never, put: (p) => reply(p) as never };
    const lists = createSecurityLists({ api, networkText: "网络不通", toast: (t) => toasts.push(t), rereadCapabilities: () => (rereads += 1) });
    return { lists, calls, toasts, rereads: () => rereads };
  }

  it("loads pages by cursor and appends them", async () => {
    const { lists, calls } = setup({
      "users/account/security/sessions": [
        { entries: [{ deviceRef: "a", current: true }], nextCursor: "c2" },
        { entries: [{ deviceRef: "b", signedInAt: 1 }], nextCursor: null },
      ],
    });
    await lists.open("devices");
    expect(lists.store.getState().devices).toMatchObject({ loaded: true, nextCursor: "c2" });
    await lists.loadMore("devices");
    await lists.loadMore("devices");
    expect(lists.store.getState().devices.entries.map((d) => d.deviceRef)).toEqual(["a", "b"]);
    expect(calls).toEqual(['users/account/security/sessions {"limit":20}', 'users/account/security/sessions {"limit":20,"cursor":"c2"}']);
  });

  it("says errors, reads capabilities again on 404 and drops answers after a reset", async () => {
    let late: (v: unknown) => void = () => {};
    const { lists, rereads } = setup({
      "users/account/security/logins": [new ApiError("", { status: 404 }), new Promise((r) => (late = r))],
    });
    await lists.open("logins");
    expect(lists.store.getState().logins).toMatchObject({ error: "网络不通", loaded: false, loading: false });
    expect(rereads()).toBe(1);
    const pending = lists.open("logins");
    lists.reset();
    late({ entries: [{ method: "wechat" }] });
    await pending;
    await flush();
    expect(lists.store.getState().logins).toMatchObject({ entries: [], loaded: false, error: null });
  });

  it("signs the others out and reloads the devices, with the unknown-outcome hint", async () => {
    const cases: Array<[unknown, string[], object | null, number]> = [
      [{ revokedCount: 2 }, ["security.logoutOthers.done"], null, 1],
      [{ revokedCount: 0 }, ["security.logoutOthers.none"], null, 1],
      [new ApiError("提交结果未知", { status: 503, code: "COMMIT_UNKNOWN" }), [], { message: "提交结果未知", hint: "security.logoutOthers.unknown" }, 1],
      [new ApiError("不行", { status: 400 }), [], { message: "不行" }, 0],
    ];
    for (const [answer, toasts, error, reloads] of cases) {
      const s = setup({ "users/signin/logout-others": [answer], "users/account/security/sessions": [{ entries: [] }] });
      await s.lists.logoutOthers();
      expect(s.toasts, JSON.stringify(answer)).toEqual(toasts);
      expect(s.lists.store.getState().logoutOthersError, JSON.stringify(answer)).toEqual(error);
      expect(s.calls.filter((c) => c.startsWith("users/account/security/sessions")), JSON.stringify(answer)).toHaveLength(reloads);
    }
  });
});
