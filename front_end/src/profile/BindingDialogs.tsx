import { useEffect, useMemo, useState } from "react";
import { Eye, EyeOff } from "lucide-react";
import { useStore } from "zustand";
import { api } from "../api";
import { signIn } from "../auth";
import type { User } from "../auth/signInStore";
import { Button } from "../components/ui/Button";
import { Dialog } from "../components/ui/Dialog";
import { CodeInput, Input } from "../components/ui/Input";
import { Spinner } from "../components/ui/Spinner";
import { toast } from "../components/ui/Toast";
import { createCodeForm, createPasswordForm, createWechatBinding, emailDialogTitle, passwordTexts, phoneDialogTitle, type BindingApi, type BindingTimers } from "./bindings";

// The dialogs that set or change one sign-in credential of the account.

export const bindingApi: BindingApi = {
  get: (path, query) => api.get(path, query),
  post: (path, body) => api.post(path, body),
  put: (path, body) => api.put(path, body),
};

export const windowTimers: BindingTimers = {
  setTimer: (fn, ms) => window.setTimeout(fn, ms),
  clearTimer: (h) => window.clearTimeout(h as number),
};

function updateUser(patch: Partial<User>): void {
  const user = signIn.getState().user;
  if (user) signIn.setState({ user: { ...user, ...patch } });
}

function SecretField({ label, placeholder, value, onChange, name }: { label: string; placeholder: string; value: string; onChange: (v: string) => void; name: string }) {
  const [shown, setShown] = useState(false);
  return (
    <label className="form-field">
      <span>{label}</span>
      <span className="form-field__secret">
        <Input name={name} type={shown ? "text" : "password"} placeholder={placeholder} value={value} onChange={(e) => onChange(e.target.value)} />
        <button type="button" className="icon-button" aria-label={shown ? "隐藏" : "显示"} onClick={() => setShown((s) => !s)}>
          {shown ? <EyeOff aria-hidden="true" /> : <Eye aria-hidden="true" />}
        </button>
      </span>
    </label>
  );
}

/** Cancel and confirm of a credential form; both wait while the form is being sent. */
function SubmitFooter({ submitting, onCancel, onSubmit }: { submitting: boolean; onCancel: () => void; onSubmit: () => Promise<unknown> }) {
  return (
    <>
      <Button variant="outline" disabled={submitting} onClick={onCancel}>
        取消
      </Button>
      <Button disabled={submitting} onClick={() => void onSubmit()}>
        {submitting ? "提交中..." : "确定"}
      </Button>
    </>
  );
}

export function PasswordDialog({ user, onClose }: { user: User; onClose: () => void }) {
  const form = useMemo(() => createPasswordForm({ api: bindingApi, user: () => signIn.getState().user, toast: (t) => toast(t) }), []);
  const state = useStore(form.store);
  const hasPassword = user.password === true;
  const texts = passwordTexts(hasPassword);
  const cancel = () => {
    form.clear();
    onClose();
  };
  return (
    <Dialog
      open
      className="binding-dialog binding-dialog--password"
      dismissible={!state.submitting}
      onOpenChange={(o) => !o && cancel()}
      title={texts.title}
      footer={<SubmitFooter submitting={state.submitting} onCancel={cancel} onSubmit={() => form.submit().then((done) => done && onClose())} />}
    >
      {hasPassword ? (
        <SecretField name="sourcePassword" label="原密码" placeholder="请输入原密码" value={state.form.sourcePassword} onChange={(v) => form.edit({ sourcePassword: v })} />
      ) : null}
      <SecretField name="newPassword" label={texts.newLabel} placeholder="请输入新密码" value={state.form.newPassword} onChange={(v) => form.edit({ newPassword: v })} />
      <SecretField name="newPassword2" label={texts.confirmLabel} placeholder="请再次输入密码" value={state.form.newPassword2} onChange={(v) => form.edit({ newPassword2: v })} />
      {state.error ? <p className="form-error" role="alert">{state.error}</p> : null}
    </Dialog>
  );
}

export function CodeBindingDialog({ kind, user, onClose }: { kind: "phone" | "email"; user: User; onClose: () => void }) {
  const form = useMemo(() => createCodeForm(kind, { api: bindingApi, timers: windowTimers, toast: (t) => toast(t), updateUser }), [kind]);
  const state = useStore(form.store);
  useEffect(() => {
    if (kind === "email" && form.store.getState().address === "" && user.email) form.edit({ address: user.email });
    return () => form.clear();
  }, [form, kind]); // eslint-disable-line react-hooks/exhaustive-deps
  const cancel = () => {
    form.clear();
    onClose();
  };
  const phone = kind === "phone";
  const sendLabel = state.sending ? "发送中..." : state.countdown > 0 ? `${state.countdown}s` : "获取验证码";
  return (
    <Dialog
      open
      className={`binding-dialog binding-dialog--${kind}`}
      dismissible={!state.submitting}
      onOpenChange={(o) => !o && cancel()}
      title={phone ? phoneDialogTitle(user) : emailDialogTitle(user)}
      footer={<SubmitFooter submitting={state.submitting} onCancel={cancel} onSubmit={() => form.confirm().then((done) => done && onClose())} />}
    >
      <label className="form-field">
        <span>{phone ? "手机号" : "邮箱地址"}</span>
        <Input
          name={phone ? "phoneNumber" : "emailAddress"}
          type={phone ? "tel" : "email"}
          placeholder={phone ? "请输入手机号" : "请输入邮箱地址"}
          value={state.address}
          onChange={(e) => form.edit({ address: e.target.value })}
        />
      </label>
      <label className="form-field">
        <span>验证码</span>
        <span className="form-field__code">
          <CodeInput name="code" placeholder="请输入验证码" value={state.code} onValueChange={(code) => form.edit({ code })} />
          <Button variant="outline" disabled={state.sending || state.countdown > 0} onClick={() => void form.send()}>
            {sendLabel}
          </Button>
        </span>
      </label>
      {state.error ? <p className="form-error" role="alert">{state.error}</p> : null}
    </Dialog>
  );
}

export function WechatBindingDialog({ onBound, onClose }: { onBound: () => void; onClose: () => void }) {
  const binding = useMemo(
    () =>
      createWechatBinding({
        api: bindingApi,
        timers: windowTimers,
        toast: (t) => toast(t),
        onBound: () => {
          updateUser({ associated: { ...(signIn.getState().user?.associated ?? {}), wechat: true } });
          onBound();
          onClose();
        },
      }),
    [], // eslint-disable-line react-hooks/exhaustive-deps
  );
  const state = useStore(binding.store);
  useEffect(() => {
    void binding.open();
    return () => binding.close();
  }, [binding]);
  const cancel = () => {
    binding.close();
    onClose();
  };
  return (
    <Dialog
      open
      className="binding-dialog binding-dialog--wechat"
      onOpenChange={(o) => !o && cancel()}
      title="绑定微信"
      footer={
        <>
          <Button variant="outline" onClick={() => binding.refresh()}>
            刷新二维码
          </Button>
          <Button variant="outline" onClick={cancel}>
            取消
          </Button>
        </>
      }
    >
      <div className="wechat-qr">
        {state.loading || (!state.qrCodeSource && !state.error) ? <Spinner /> : null}
        {state.qrCodeSource ? <img src={state.qrCodeSource} alt="微信绑定二维码" width={192} height={192} /> : null}
        {state.error ? <p className="form-error" role="alert">{state.error}</p> : null}
      </div>
      <p className="muted">使用微信扫一扫完成绑定</p>
    </Dialog>
  );
}
