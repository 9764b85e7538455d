import { describe, expect, it } from "vitest";
import { ApiError } from "../api/errors";
import { flush, ManualClock } from "../auth/testKit";
import type { User } from "../auth/signInStore";
import {
  checkPasswordForm,
  codeInput,
  createCodeForm,
  createPasswordForm,
  createWechatBinding,
  emailDialogTitle,
  passwordTexts,
  phoneDialogTitle,
  type BindingApi,
} from "./bindings";

type Call = [method: string, path: string, body: unknown];

/** An API whose answers a test gives per path; every call is recorded. */
function recordingApi(answer: (method: string, path: string, body: unknown) => unknown) {
  const calls: Call[] = [];
  const reply = async (method: string, path: string, body: unknown) => {
    calls.push([method, path, body]);
    const a = answer(method, path, body);
    if (a instanceof Error) throw a;
    return a;
  };
  const api: BindingApi = {
    get: <T>(path: string, query?: unknown) => reply("GET", path, query) as Promise<T>,
    post: <T>(path: string, body?: unknown) => reply("POST", path, body) as Promise<T>,
    put: <T>(path: string, body?: unknown) => reply("PUT", path, body) as Promise<T>,
  };
  return { api, calls };
}

const user = (extra: Partial<User> = {}): User => ({ id: 42, nickname: "n", avatar: "", ...extra });

describe("password form", () => {
  it("checks in order", () => {
    const cases: Array<[boolean, [string, string, string], string | null]> = [
      [true, ["", "", ""], "请输入原密码"],
      [true, ["old", "", ""], "请输入新密码"],
      [false, ["", "", ""], "请输入新密码"],
      [false, ["", "a", "b"], "两次密码不一致"],
      [false, ["", "a", "a"], null],
      [true, ["old", "a", "a"], null],
    ];
    for (const [has, [sourcePassword, newPassword, newPassword2], expected] of cases) {
      expect(checkPasswordForm(has, { sourcePassword, newPassword, newPassword2 }), `${has} ${sourcePassword}/${newPassword}/${newPassword2}`).toBe(expected);
    }
    expect(passwordTexts(true)).toEqual({ title: "修改密码", newLabel: "新密码", confirmLabel: "确认新密码", done: "密码修改成功" });
    expect(passwordTexts(false)).toEqual({ title: "设置密码", newLabel: "密码", confirmLabel: "确认密码", done: "密码设置成功" });
  });

  it("puts the three values, then clears; shows the failure's message or its own", async () => {
    const toasts: string[] = [];
    let fail: Error | null = null;
    const { api, calls } = recordingApi(() => fail ?? null);
    let current: User | null = user({ password: false });
    const form = createPasswordForm({ api, user: () => current, toast: (t) => toasts.push(t.title) });
    form.edit({ newPassword: "pw1", newPassword2: "pw1" });
    expect(await form.submit()).toBe(true);
    expect(calls).toEqual([["PUT", "users/42", { sourcePassword: "", newPassword: "pw1", newPassword2: "pw1" }]]);
    expect(toasts).toEqual(["密码设置成功"]);
    expect(form.store.getState().form.newPassword).toBe("");

    const cases: Array<[Error, string]> = [
      [new ApiError("原密码不对", { status: 400 }), "原密码不对"],
      [new ApiError("", { network: true }), "操作失败"],
    ];
    for (const [error, shown] of cases) {
      fail = error;
      form.edit({ newPassword: "a", newPassword2: "a" });
      expect(await form.submit()).toBe(false);
      expect(form.store.getState()).toMatchObject({ error: shown, submitting: false });
    }
    current = null;
    expect(await form.submit()).toBe(false);
    expect(form.store.getState().error).toBe("用户未登录");
  });
});

describe("phone and e-mail forms", () => {
  it("sends a code, counts down from 60 and confirms", async () => {
    const clock = new ManualClock();
    const toasts: Array<{ title: string; description?: string }> = [];
    const patches: Array<Partial<User>> = [];
    const { api, calls } = recordingApi((_m, path) => (path.endsWith("/send") ? { codeId: "c-1" } : null));
    const form = createCodeForm("phone", { api, timers: clock, toast: (t) => toasts.push(t), updateUser: (p) => patches.push(p) });

    await form.send();
    expect(form.store.getState().error).toBe("请输入手机号");
    expect(await form.confirm()).toBe(false);
    expect(form.store.getState().error).toBe("请输入验证码");
    form.edit({ code: "12a34567" });
    expect(form.store.getState().code).toBe("123456");
    expect(await form.confirm()).toBe(false);
    expect(form.store.getState().error).toBe("请先获取验证码");

    form.edit({ address: "13800000000" });
    await form.send();
    expect(form.store.getState()).toMatchObject({ codeId: "c-1", sent: true, countdown: 60, error: null });
    expect(toasts).toEqual([{ title: "验证码已发送", description: "请查收短信" }]);
    await form.send();
    expect(calls.filter((c) => c[1].endsWith("/send"))).toHaveLength(1);
    for (let i = 0; i < 59; i += 1) clock.runNext();
    expect(form.store.getState().countdown).toBe(1);
    clock.runNext();
    expect(form.store.getState().countdown).toBe(0);
    expect(clock.pending()).toEqual([]);

    expect(await form.confirm()).toBe(true);
    expect(calls.at(-1)).toEqual(["POST", "users/associated/phone", { codeId: "c-1", code: "123456", phoneNumber: "13800000000" }]);
    expect(patches).toEqual([{ phoneNumber: "13800000000" }]);
    expect(toasts.at(-1)).toEqual({ title: "手机号绑定成功" });
    expect(form.store.getState()).toMatchObject({ address: "", code: "", codeId: null });
  });

  it("binds an e-mail address as verified and says each failure", async () => {
    const clock = new ManualClock();
    const patches: Array<Partial<User>> = [];
    let failSend: Error | null = new ApiError("", { network: true });
    let failConfirm: Error | null = new ApiError("验证码错误", { status: 400, code: "CODE" });
    const { api, calls } = recordingApi((_m, path) => (path.endsWith("/send") ? (failSend ?? { codeId: 7 }) : failConfirm));
    const form = createCodeForm("email", { api, timers: clock, toast: () => {}, updateUser: (p) => patches.push(p) });
    expect(await form.confirm()).toBe(false);
    expect(form.store.getState().error).toBe("请输入邮箱地址");
    form.edit({ address: "ab@x.cn" });
    await form.send();
    expect(form.store.getState()).toMatchObject({ error: "发送失败", sending: false, countdown: 0 });
    failSend = null;
    await form.send();
    form.edit({ code: "654321" });
    expect(await form.confirm()).toBe(false);
    expect(form.store.getState().error).toBe("验证码错误");
    failConfirm = null;
    expect(await form.confirm()).toBe(true);
    expect(calls.at(-1)).toEqual(["POST", "users/associated/mail/association", { codeId: "7", code: "654321", emailAddress: "ab@x.cn" }]);
    expect(patches).toEqual([{ email: "ab@x.cn", emailVerified: true }]);
    expect(clock.pending()).toEqual([]);
  });

  it("titles the dialogs by what the account holds", () => {
    expect([emailDialogTitle({}), emailDialogTitle({ email: "a@b", emailVerified: false }), emailDialogTitle({ email: "a@b", emailVerified: true })]).toEqual([
      "绑定邮箱",
      "验证邮箱",
      "修改邮箱",
    ]);
    expect([phoneDialogTitle({}), phoneDialogTitle({ phoneNumber: "1" })]).toEqual(["绑定手机号", "修改手机号"]);
    expect(codeInput(" 9 8-7 ")).toBe("987");
  });
});

describe("WeChat binding", () => {
  it("polls two seconds after each answer until bound, ignoring failures", async () => {
    const clock = new ManualClock();
    const answers: unknown[] = [false, new ApiError("", { network: true }), true];
    const { api, calls } = recordingApi((_m, path) => (path === "users/associated/wechat" ? { QRCode: "https://qr/1", ticketId: "t1", expiredAt: 1 } : answers.shift()));
    let bound = 0;
    const toasts: string[] = [];
    const binding = createWechatBinding({ api, timers: clock, toast: (t) => toasts.push(t.title), onBound: () => (bound += 1) });
    await binding.open();
    expect(binding.store.getState()).toMatchObject({ qrCodeSource: "https://qr/1", ticketId: "t1", loading: false });
    for (let i = 0; i < 3; i += 1) {
      expect(clock.pending()).toEqual([2000]);
      clock.runNext();
      await flush();
    }
    expect(bound).toBe(1);
    expect(toasts).toEqual(["微信绑定成功"]);
    expect(clock.pending()).toEqual([]);
    expect(calls.filter((c) => c[1] === "users/associated/wechat/status").map((c) => c[2])).toEqual([{ ticketId: "t1" }, { ticketId: "t1" }, { ticketId: "t1" }]);
  });

  it("refreshes after 300 ms with a new code, stops on close, and says a failed fetch", async () => {
    const clock = new ManualClock();
    let n = 0;
    let failFetch = false;
    const { api, calls } = recordingApi((_m, path) => {
      if (path !== "users/associated/wechat") return false;
      if (failFetch) return new ApiError("", { network: true });
      n += 1;
      return { QRCode: `https://qr/${n}`, ticketId: `t${n}` };
    });
    const binding = createWechatBinding({ api, timers: clock, toast: () => {}, onBound: () => {} });
    await binding.open();
    binding.refresh();
    expect(clock.pending()).toEqual([300]);
    clock.runNext();
    await flush();
    expect(binding.store.getState().ticketId).toBe("t2");
    binding.close();
    expect(clock.pending()).toEqual([]);
    failFetch = true;
    await binding.open();
    expect(binding.store.getState()).toMatchObject({ error: "获取二维码失败", loading: false, qrCodeSource: null });
    expect(calls.filter((c) => c[1] === "users/associated/wechat")).toHaveLength(3);
  });
});
