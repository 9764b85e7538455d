import { describe, expect, it } from "vitest";
import { createQrPoller, QR_POLL_LIMIT_MS, sendCodeAction, submission, type FormFields, type QrView } from "./signInForm";
import { flush, ManualClock } from "./testKit";

const base: FormFields = { tab: "phone", phone: " 13800000000 ", code: "", codeId: null, username: "", password: "" };

describe("sign-in form", () => {
  it("decides what submitting does", () => {
    const cases: Array<[Partial<FormFields>, boolean, unknown]> = [
      [{}, true, { kind: "highlightConsent" }],
      [{}, false, { kind: "missing", text: "请输入验证码" }],
      [{ code: "123456" }, false, { kind: "missing", text: "请输入验证码" }],
      [{ code: "123456", codeId: "c1" }, false, { kind: "phone", codeId: "c1", phone: "13800000000", code: "123456" }],
      [{ tab: "account", username: "u" }, false, { kind: "missing", text: "请输入用户名和密码" }],
      [{ tab: "account", username: "u", password: "p" }, false, { kind: "account", username: "u", password: "p" }],
    ];
    for (const [fields, unticked, expected] of cases) expect(submission({ ...base, ...fields }, unticked)).toEqual(expected);
  });

  it("sends a code only with a number and no countdown", () => {
    expect(sendCodeAction("  ", 0, false)).toEqual({ kind: "toast", text: "请输入手机号码" });
    expect(sendCodeAction("138", 12, false)).toEqual({ kind: "none" });
    expect(sendCodeAction("138", 0, true)).toEqual({ kind: "none" });
    expect(sendCodeAction(" 138 ", 0, false)).toEqual({ kind: "send", phone: "138" });
  });
});

describe("QR polling", () => {
  function setup(checks: Array<() => Promise<unknown>>) {
    const clock = new ManualClock();
    const views: QrView[] = [];
    const signedIn: unknown[] = [];
    let tickets = 0;
    const poller = createQrPoller(
      {
        fetchCode: async () => ({ QRCode: `img-${++tickets}`, ticketId: `t${tickets}` }),
        check: () => (checks.shift() ?? (async () => null))(),
        setTimer: clock.setTimer,
        clearTimer: clock.clearTimer,
        now: () => clock.now,
      },
      (v) => views.push(v),
      (u) => signedIn.push(u),
    );
    return { clock, views, signedIn, poller };
  }

  it("polls every 1.5 s until the code is confirmed", async () => {
    const s = setup([async () => null, async () => ({ id: 42 })]);
    await s.poller.start();
    expect(s.views.at(-1)).toEqual({ state: "shown", image: "img-1" });
    expect(s.clock.pending()).toEqual([1500]);
    s.clock.runNext();
    await flush();
    s.clock.runNext();
    await flush();
    expect(s.signedIn).toEqual([{ id: 42 }]);
    expect(s.clock.pending()).toEqual([]);
  });

  it("marks an expired code, stops on other errors and after five minutes", async () => {
    const expired = setup([() => Promise.reject(Object.assign(new Error("x"), { code: "400:QRCodeExpired" }))]);
    await expired.poller.start();
    expired.clock.runNext();
    await flush();
    expect(expired.views.at(-1)).toEqual({ state: "expired", image: "img-1" });
    expect(expired.clock.pending()).toEqual([]);

    const late = setup([]);
    await late.poller.start();
    late.clock.now += QR_POLL_LIMIT_MS;
    late.clock.runNext();
    await flush();
    expect(late.clock.pending()).toEqual([]);
  });

  it("voids the answers of a stopped code", async () => {
    let answer: (v: unknown) => void = () => {};
    const s = setup([() => new Promise((resolve) => (answer = resolve))]);
    await s.poller.start();
    s.clock.runNext();
    s.poller.stop();
    answer({ id: 1 });
    await flush();
    expect(s.signedIn).toEqual([]);
    expect(s.views.at(-1)).toEqual({ state: "idle" });
  });

  it("fails a code it could not fetch with the fallback text, not a script error's", async () => {
    const clock = new ManualClock();
    const views: QrView[] = [];
    const poller = createQrPoller(
      {
        fetchCode: () => Promise.reject(new TypeError("null is not an object (evaluating 'a.QRCode')")),
        check: async () => null,
        setTimer: clock.setTimer,
        clearTimer: clock.clearTimer,
        now: () => clock.now,
      },
      (v) => views.push(v),
      () => {},
    );
    await poller.start();
    expect(views).toEqual([{ state: "loading" }, { state: "failed", message: "获取微信二维码失败" }]);
    expect(clock.pending()).toEqual([]);
  });
});
