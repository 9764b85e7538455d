// The agreement a sign-in ticks, through the real dialog for every way of
// signing in (phone code, account, WeChat code), over the app's own consent
// layer and the back end's recorded answers: each records the agreement and
// hands it to the back end; a back end that refuses to store it is said in
// a red toast while the sign-in stands; the consent step's refusal leaves
// the dialog open with the refusal's text.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { api } from "../api";
import { consent } from "../app/services";
import { CONSENT_KEY, CURRENT_CONSENT } from "../flows/consent";
import { installFakeBridge, removeFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { answerRecorded, recordedError, rejectRecorded } from "../test/wire";
import { windowRootPerTest } from "../test/windowRoot";
import { dismiss, getToasts } from "../components/ui/toast-store";
import { signIn } from "./index";
import SignInDialog from "./SignInDialog";

const USER = { id: 1001, nickname: "本地测试玩家", avatar: "" };
const json = { "content-type": "application/json" };

/** The account service's answers to the three ways of signing in; `asked` lists the paths. */
function serveSignIn(): string[] {
  const asked: string[] = [];
  const token = `t1/${Math.floor(Date.now() / 1000) + 3600}`;
  const answers: Record<string, unknown> = {
    "users/signin/phone/send": { codeId: "c-1" },
    "users/signin/phone/submit": USER,
    "users/signin/login": USER,
    "users/signin/wechat/signinQRCode": { QRCode: "data:image/png;base64,AA", ticketId: "t-1" },
    "users/signin/wechat/signinQRCode/status": USER,
  };
  vi.stubGlobal("fetch", async (input: RequestInfo | URL) => {
    const path = new URL(String(input)).pathname.replace(/^\/+/, "");
    const found = Object.keys(answers)
      .filter((p) => path.endsWith(p))
      .sort((a, b) => b.length - a.length)[0];
    asked.push(found ?? path);
    if (!found) return new Response(JSON.stringify({ message: "not found" }), { status: 404, headers: json });
    return new Response(JSON.stringify({ data: answers[found] }), { status: 200, headers: { ...json, authorization: token } });
  });
  return asked;
}

/** Types `value` into the field named `name` as the web view's input event brings it. */
function typeInto(name: string, value: string): void {
  const field = document.querySelector<HTMLInputElement>(`input[name="${name}"]`)!;
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, value);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

const view = windowRootPerTest();
let bridge: FakeBridge;
beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
  bridge = installFakeBridge();
  bridge.handlers.set("ext_consent_startup", answerRecorded("ext_consent_startup", "none"));
  bridge.handlers.set("ext_consent_sync", answerRecorded("ext_consent_sync", "synced"));
  // The root view reads the back end's record at start, before any sign-in.
  await consent.startupRead();
  window.localStorage.removeItem(CONSENT_KEY);
  consent.store.setState({ acceptedVersion: null, acceptedAt: null, acceptedVia: null, renewalPromptedFor: null });
});
afterEach(() => {
  act(() => signIn.setState({ signinModalVisible: false, signinModalMode: "signin", user: null, isAuthenticated: false, sessionStatus: "anonymous" }));
  api.clearToken();
  dismiss();
  removeFakeBridge();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

/** Lets the dialog's requests and the timers up to `ms` from now run. */
async function runFor(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
    for (let i = 0; i < 8; i += 1) await settle();
  });
}

async function pressNamed(text: string): Promise<void> {
  const button = [...document.querySelectorAll("button")].find((b) => b.textContent?.includes(text));
  expect(button, text).toBeDefined();
  await act(async () => button!.click());
  await runFor(0);
}

const ways: Array<[string, () => Promise<void>, string]> = [
  [
    "the phone code",
    async () => {
      typeInto("phone", "13800138000");
      await pressNamed("发送");
      typeInto("code", "123456");
      await pressNamed("登录 / 注册");
    },
    "users/signin/phone/submit",
  ],
  [
    "the account",
    async () => {
      await pressNamed("账号");
      typeInto("username", "player");
      typeInto("password", "secret-pw");
      await pressNamed("登录");
    },
    "users/signin/login",
  ],
  [
    "the WeChat code",
    // The code is fetched once the box is ticked and counts as confirmed at its first poll.
    () => runFor(1_600),
    "users/signin/wechat/signinQRCode/status",
  ],
];

async function openTicked(): Promise<void> {
  act(() => signIn.setState({ signinModalVisible: true, signinModalMode: "signin" }));
  await view.render(<SignInDialog />, 4);
  await act(async () => document.querySelector<HTMLInputElement>('[data-testid="consent-tick"]')!.click());
  await runFor(0);
}

describe("a sign-in with the agreement ticked", () => {
  it.each(ways)("by %s records the agreement and hands it to the back end", async (_way, signInBy, path) => {
    const asked = serveSignIn();
    await openTicked();
    await signInBy();
    expect(asked).toContain(path);
    expect(signIn.getState()).toMatchObject({ sessionStatus: "authenticated", signinModalVisible: false });
    expect(JSON.parse(window.localStorage.getItem(CONSENT_KEY)!)).toMatchObject({ acceptedVersion: CURRENT_CONSENT, acceptedVia: "login" });
    expect(bridge.callsOf("ext_consent_sync")).toContainEqual({ version: CURRENT_CONSENT, accepted: true });
    expect(getToasts().map((t) => t.title)).toContain("登录成功，欢迎回来！");
  });

  it.each(ways)("by %s says a refused store of the agreement in a red toast, and stays signed in", async (_way, signInBy) => {
    serveSignIn();
    bridge.handlers.set("ext_consent_sync", rejectRecorded("ext_consent_sync", "notWritten"));
    await openTicked();
    await signInBy();
    expect(signIn.getState().sessionStatus).toBe("authenticated");
    const refusal = recordedError<string>("ext_consent_sync", "notWritten");
    expect(getToasts().filter((t) => t.variant === "destructive").map((t) => t.title)).toContain(refusal);
  });
});

describe("the consent step", () => {
  it.each([
    ["stored", answerRecorded("ext_consent_sync", "synced"), false, null],
    ["refused", rejectRecorded("ext_consent_sync", "notWritten"), true, recordedError<string>("ext_consent_sync", "notWritten")],
  ] as const)("when the back end has the agreement %s", async (_label, answer, open, red) => {
    bridge.handlers.set("ext_consent_sync", answer);
    act(() => signIn.setState({ signinModalVisible: true, signinModalMode: "consent", consentStepCompleted: 0 }));
    await view.render(<SignInDialog />, 4);
    await act(async () => document.querySelector<HTMLInputElement>('[data-testid="consent-tick"]')!.click());
    await pressNamed("同意");
    expect(signIn.getState().signinModalVisible).toBe(open);
    expect(signIn.getState().consentStepCompleted).toBe(open ? 0 : 1);
    expect(getToasts().filter((t) => t.variant === "destructive").map((t) => t.title)).toEqual(red === null ? [] : [red]);
  });
});
