import { useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { Eye, EyeOff, Smartphone, User as UserIcon } from "lucide-react";
import { api } from "../api";
import { shownMessage } from "../api/errors";
import { Button } from "../components/ui/Button";
import { Dialog } from "../components/ui/Dialog";
import { CodeInput, Input } from "../components/ui/Input";
import { toast } from "../components/ui/Toast";
import { consent } from "../app/services";
import { isKnownConsent, isSufficientConsent } from "../flows/consent";
import { errorText } from "../flows/update";
import { t } from "../i18n/t";
import { openExternal } from "../ipc/shell";
import { settings } from "../settings";
import { signIn, useSignIn } from ".";
import { policyLinkTarget, sanitizePolicy } from "./policyHtml";
import { CODE_COUNTDOWN_S, createQrPoller, sendCodeAction, submission, type QrDeps, type QrView, type Tab } from "./signInForm";
import { useStore } from "zustand";

/**
 * Every way of signing in ends here, the WeChat code as the form: the
 * agreement the player ticked for this sign-in is recorded and handed to the
 * back end, the dialog closes and the welcome shows. A back end that could
 * not store the agreement is said in a red toast; the sign-in itself stands.
 */
function finishSignIn(consentNeeded: boolean): void {
  if (consentNeeded) {
    consent.recordConsent();
    consent.ensureConsentSynced(true).catch((error: unknown) => toast({ title: errorText(error), variant: "destructive" }));
  }
  signIn.getState().setSigninModalVisible(false);
  toast({ title: "登录成功，欢迎回来！" });
}

let policyText: Promise<string> | null = null;
/** The platform account's privacy policy, loaded once a page lifetime. */
export function loadPolicy(): Promise<string> {
  policyText ??= api
    .get<Record<string, unknown>>("settings", { name: "global_accountPrivacyPolicy" })
    .then((data) => {
      const html = data?.global_accountPrivacyPolicy;
      if (typeof html !== "string" || html === "") throw Object.assign(new Error("隐私政策内容加载失败"), { missing: true });
      return html;
    })
    .catch((error: unknown) => {
      policyText = null;
      throw error;
    });
  return policyText;
}

/** A click inside the shown policy: its links open only in the system browser, over https. */
export function openPolicyLink(event: MouseEvent<HTMLDivElement>): void {
  const link = (event.target as HTMLElement).closest("a");
  if (!link) return;
  event.preventDefault();
  const target = policyLinkTarget(link.getAttribute("href"));
  if (target) void openExternal(target).catch(() => {});
}

/** The privacy-policy view: sanitised HTML, links only to the system browser over https. */
export function PolicyDialog({ open, onAnswer }: { open: boolean; onAnswer: (agreed: boolean | null) => void }) {
  const [html, setHtml] = useState<string | null>(null);
  useEffect(() => {
    if (!open) return;
    let alive = true;
    loadPolicy().then(
      (text) => alive && setHtml(sanitizePolicy(text)),
      (error: { missing?: boolean }) => {
        if (!alive) return;
        toast({ title: error?.missing ? "隐私政策内容加载失败" : "隐私政策加载失败，请稍后重试", variant: "destructive" });
      },
    );
    return () => {
      alive = false;
    };
  }, [open]);
  return (
    <Dialog
      open={open}
      onOpenChange={(o) => !o && onAnswer(null)}
      title="平台账号隐私政策"
      className="policy-dialog"
      footer={
        <>
          <Button variant="outline" onClick={() => onAnswer(false)}>
            不同意
          </Button>
          <Button onClick={() => onAnswer(true)}>已阅读并同意</Button>
        </>
      }
    >
      {html === null ? <p>加载中...</p> : <div className="policy" onClick={openPolicyLink} onAuxClick={openPolicyLink} dangerouslySetInnerHTML={{ __html: html }} />}
    </Dialog>
  );
}

/** The consent line under the sign-in form and in the consent-mode dialog. */
export function ConsentLine({ needed, ticked, onTick, highlighted, onViewPolicy }: {
  needed: boolean;
  ticked: boolean;
  onTick: (ticked: boolean) => void;
  highlighted: boolean;
  onViewPolicy: () => void;
}) {
  const docs = (
    <>
      <button type="button" className="link-button" onClick={() => void openExternal(settings.agreementUrl).catch(() => {})}>
        {t("consent.doc.agreement")}
      </button>
      <button type="button" className="link-button" onClick={onViewPolicy}>
        {t("consent.doc.privacy")}
      </button>
    </>
  );
  if (!needed) {
    const [before, after] = (t("consent.agreed") ?? "{doc}").split("{doc}");
    return (
      <p className="consent-line consent-line--agreed">
        ✓ {before}
        {docs}
        {after} · <button type="button" className="link-button" onClick={onViewPolicy}>{t("consent.view")}</button>
      </p>
    );
  }
  const [before, after] = (t("consent.first") ?? "{doc}").split("{doc}");
  return (
    <div
      className={highlighted ? "consent-line consent-line--highlight" : "consent-line"}
      role={highlighted ? "alert" : undefined}
      aria-label={highlighted ? (t("consent.required") ?? undefined) : undefined}
    >
      <label>
        <input type="checkbox" checked={ticked} onChange={(e) => onTick(e.target.checked)} data-testid="consent-tick" />
        {before}
      </label>
      {docs}
      {after}
      <p className="consent-line__notice">{t("consent.cloudSaveNotice")}</p>
    </div>
  );
}

const storeQr: Pick<QrDeps, "fetchCode" | "check"> = {
  fetchCode: () => signIn.getState().getWechatQRCode(),
  check: (ticket) => signIn.getState().checkWechatSigninStatus(ticket),
};

/**
 * The WeChat code of the sign-in dialog; `source` is the sign-in store unless
 * a test gives its own, and a confirmed code ends in `onSignedIn`.
 */
export function QrArea({ active, onSignedIn, source = storeQr }: { active: boolean; onSignedIn: () => void; source?: Pick<QrDeps, "fetchCode" | "check"> }) {
  const [view, setView] = useState<QrView>({ state: "idle" });
  // The poller lives as long as its source; the ending it calls is the latest one drawn.
  const ending = useRef(onSignedIn);
  ending.current = onSignedIn;
  const poller = useMemo(
    () =>
      createQrPoller(
        {
          ...source,
          setTimer: (fn, ms) => window.setTimeout(fn, ms),
          clearTimer: (h) => window.clearTimeout(h as number),
          now: () => Date.now(),
        },
        setView,
        () => ending.current(),
      ),
    [source],
  );
  useEffect(() => {
    if (!active) return;
    void poller.start();
    return () => poller.stop();
  }, [active, poller]);
  useEffect(() => {
    if (view.state === "failed") toast({ title: view.message, variant: "destructive" });
  }, [view]);
  if (!active) return <div className="qr qr--placeholder">{t("consent.qrPlaceholder")}</div>;
  if (view.state === "shown" || view.state === "expired") {
    return (
      <div className="qr">
        <img src={view.image} alt="微信二维码" width={140} height={140} />
        {view.state === "expired" ? (
          <button type="button" className="qr__expired" onClick={() => void poller.start()}>
            二维码已过期，点击刷新
          </button>
        ) : null}
      </div>
    );
  }
  if (view.state === "failed") {
    // A code that could not be fetched is never retried by itself; the
    // player asks for another one here rather than waiting on "loading".
    return (
      <div className="qr qr--failed" role="alert">
        <p>{view.message}</p>
        <Button type="button" variant="outline" onClick={() => void poller.start()}>
          {t("common.retry")}
        </Button>
      </div>
    );
  }
  return <div className="qr qr--loading">{t("consent.loading")}</div>;
}

/** The sign-in dialog: phone code, account and password, WeChat QR code; and its consent mode. */
export default function SignInDialog() {
  const visible = useSignIn((s) => s.signinModalVisible);
  const mode = useSignIn((s) => s.signinModalMode);
  const loading = useSignIn((s) => s.isLoading);
  const accepted = useStore(consent.store, (s) => s.acceptedVersion);
  const needConsent = !isSufficientConsent(accepted);
  const [tab, setTab] = useState<Tab>("phone");
  const [phone, setPhone] = useState("");
  const [code, setCode] = useState("");
  const [codeId, setCodeId] = useState<string | null>(null);
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [showPassword, setShowPassword] = useState(false);
  const [countdown, setCountdown] = useState(0);
  const [sending, setSending] = useState(false);
  const [ticked, setTicked] = useState(false);
  const [highlight, setHighlight] = useState(false);
  const [policyOpen, setPolicyOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const countdownTimer = useRef<number | null>(null);

  useEffect(() => {
    if (!visible) setHighlight(false);
    if (visible && mode === "consent") setTicked(false);
  }, [visible, mode]);
  useEffect(() => () => {
    if (countdownTimer.current !== null) window.clearInterval(countdownTimer.current);
  }, []);

  const close = () => {
    if (saving) return;
    signIn.getState().setSigninModalVisible(false);
  };
  const consentMissing = needConsent && !ticked;

  const sendCode = async () => {
    const action = sendCodeAction(phone, countdown, sending);
    if (action.kind === "toast") return void toast({ title: action.text, variant: "destructive" });
    if (action.kind === "none") return;
    setSending(true);
    try {
      setCodeId(await signIn.getState().sendPhoneCode(action.phone));
      setCountdown(CODE_COUNTDOWN_S);
      countdownTimer.current = window.setInterval(() => {
        setCountdown((n) => {
          if (n <= 1 && countdownTimer.current !== null) window.clearInterval(countdownTimer.current);
          return Math.max(0, n - 1);
        });
      }, 1000);
      toast({ title: "验证码发送成功" });
    } catch (error) {
      toast({ title: shownMessage(error, "验证码发送失败"), variant: "destructive" });
    } finally {
      setSending(false);
    }
  };

  const submit = async () => {
    const action = submission({ tab, phone, code, codeId, username, password }, consentMissing);
    if (action.kind === "highlightConsent") return setHighlight(true);
    if (action.kind === "missing") return void toast({ title: action.text, variant: "destructive" });
    try {
      if (action.kind === "phone") await signIn.getState().signinByPhone(action.codeId, action.phone, action.code);
      else await signIn.getState().login(action.username, action.password);
    } catch (error) {
      return void toast({ title: shownMessage(error, "登录失败"), variant: "destructive" });
    }
    finishSignIn(needConsent);
  };

  const agree = async () => {
    if (!ticked) return setHighlight(true);
    setSaving(true);
    try {
      await consent.startupRead().catch(() => undefined);
      consent.recordConsent();
      await consent.ensureConsentSynced(true);
      signIn.getState().completeConsentStep();
    } catch (error) {
      toast({ title: errorText(error) || "保存失败", variant: "destructive" });
    } finally {
      setSaving(false);
    }
  };

  const line = (
    <ConsentLine needed={needConsent || mode === "consent"} ticked={ticked} onTick={(v) => { setTicked(v); setHighlight(false); }} highlighted={highlight} onViewPolicy={() => setPolicyOpen(true)} />
  );
  const policy = (
    <PolicyDialog
      open={policyOpen}
      onAnswer={(agreed) => {
        setPolicyOpen(false);
        if (agreed !== null) setTicked(agreed);
      }}
    />
  );

  if (mode === "consent") {
    const renewed = isKnownConsent(accepted);
    return (
      <>
        <Dialog
          open={visible}
          onOpenChange={(o) => !o && close()}
          dismissible={!saving}
          title={renewed ? t("consent.updatedPrivacy") : t("mods.consent.title")}
          description={renewed ? undefined : t("mods.consent.description")}
          footer={
            <>
              <Button variant="outline" disabled={saving} onClick={close}>{t("common.cancel")}</Button>
              <Button disabled={saving} onClick={() => void agree()}>{t("consent.agree")}</Button>
            </>
          }
        >
          {line}
        </Dialog>
        {policy}
      </>
    );
  }

  return (
    <>
      <Dialog
        open={visible}
        onOpenChange={(o) => !o && close()}
        className="signin-dialog"
        title={<>登录 <span className="brand-word">Ridod</span></>}
      >
        <div className="signin">
          <form className="signin__form" onSubmit={(e) => { e.preventDefault(); void submit(); }}>
            <div className="signin__tabs" role="tablist">
              <button type="button" role="tab" aria-selected={tab === "phone"} onClick={() => setTab("phone")}><Smartphone aria-hidden="true" /> 手机</button>
              <button type="button" role="tab" aria-selected={tab === "account"} onClick={() => setTab("account")}><UserIcon aria-hidden="true" /> 账号</button>
            </div>
            {tab === "phone" ? (
              <>
                <label>手机号<Input name="phone" value={phone} placeholder="请输入手机号" onChange={(e) => setPhone(e.target.value)} /></label>
                <label>
                  验证码
                  <span className="signin__code">
                    <CodeInput name="code" value={code} onValueChange={setCode} />
                    <Button type="button" variant="outline" disabled={sending || countdown > 0} onClick={() => void sendCode()}>
                      {countdown > 0 ? `${countdown}s` : "发送"}
                    </Button>
                  </span>
                </label>
              </>
            ) : (
              <>
                <label>用户名<Input name="username" value={username} placeholder="请输入用户名" onChange={(e) => setUsername(e.target.value)} /></label>
                <label>
                  密码
                  <span className="signin__password">
                    <Input name="password" type={showPassword ? "text" : "password"} value={password} placeholder="请输入密码" onChange={(e) => setPassword(e.target.value)} />
                    <button type="button" className="icon-button" aria-label={showPassword ? "隐藏密码" : "显示密码"} onClick={() => setShowPassword((v) => !v)}>
                      {showPassword ? <EyeOff aria-hidden="true" /> : <Eye aria-hidden="true" />}
                    </button>
                  </span>
                </label>
              </>
            )}
            <Button type="submit" className="signin__submit" disabled={loading}>
              {loading ? "登录中..." : tab === "phone" ? "登录 / 注册" : "登录"}
            </Button>
          </form>
          <div className="signin__qr">
            <h3>微信扫码</h3>
            <QrArea active={visible && !consentMissing} onSignedIn={() => finishSignIn(needConsent)} />
            {line}
          </div>
        </div>
      </Dialog>
      {policy}
    </>
  );
}
