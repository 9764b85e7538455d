import { openSupport } from "../app/support";
import { useEffect, useState } from "react";
import { CheckCircle2, KeyRound, Mail, MessageCircle, Smartphone, XCircle } from "lucide-react";
import { create } from "zustand";
import { api } from "../api";
import { Avatar } from "../components/ui/Avatar";
import { Button } from "../components/ui/Button";
import { Dialog } from "../components/ui/Dialog";
import { Input } from "../components/ui/Input";
import { Notice } from "../components/ui/Notice";
import { signIn, useSignIn } from "../auth";
import { t } from "../i18n/t";
import { CodeBindingDialog, PasswordDialog, WechatBindingDialog } from "./BindingDialogs";
import { AvatarEditor, WechatSyncDialog } from "./ProfileEditors";
import { useProfileSave } from "./profileSave";
import { SecurityDialog } from "./SecurityDialog";
import { checkNickname, credentialRows, formatChangeTime, lostPhoneSteps, NO_CAPABILITIES, readCapabilities, readProfile, type Capabilities, type Profile } from "./profileModel";

/** Whether the profile dialog is open; the settings dialog's account section opens it. */
export const useProfileDialog = create<{ open: boolean; setOpen: (open: boolean) => void }>((set) => ({ open: false, setOpen: (open) => set({ open }) }));

function NicknameEditor({ profile, onClose, onSaved, onReread }: { profile: Profile; onClose: () => void; onSaved: () => void; onReread: () => void }) {
  const [value, setValue] = useState(profile.nickname);
  const [nextAt, setNextAt] = useState<number | null>(profile.nicknameNextChangeAt);
  const edit = useProfileSave({
    profile,
    doneKey: "profile.nickname.done",
    onClose,
    onSaved,
    onReread,
    onRefused: (shown) => shown.nextChangeAt !== null && setNextAt(shown.nextChangeAt),
  });
  const coolingDown = nextAt !== null && nextAt * 1000 > Date.now();
  const disabled = !profile.profileEditingEnabled || edit.saving || coolingDown;
  const save = async () => {
    const checked = checkNickname(value);
    if (!checked.ok) return edit.setError(t(checked.text));
    await edit.save(() => api.put("users/profile/nickname", { nickname: checked.nickname }));
  };
  return (
    <Dialog
      open
      {...edit.dialog}
      title={t("profile.nickname.title")}
      footer={
        <Button disabled={disabled} onClick={() => void save()}>
          {t("profile.nickname.save")}
        </Button>
      }
    >
      <Input aria-label={t("profile.nickname.placeholder") ?? ""} placeholder={t("profile.nickname.placeholder") ?? ""} value={value} disabled={disabled} onChange={(e) => setValue(e.target.value)} />
      <p className="muted">{t("profile.nickname.rule")}</p>
      {coolingDown ? <p className="muted">{t("profile.nickname.nextAt", { time: formatChangeTime(nextAt!) })}</p> : null}
      {edit.error ? <p className="settings-row__error">{edit.error}</p> : null}
    </Dialog>
  );
}

type Editor = "nickname" | "avatar" | "wechatSync" | "password" | "email" | "phone" | "wechat" | "security";

const CREDENTIAL_ICONS = { 密码: KeyRound, 邮箱: Mail, 手机号: Smartphone, 微信: MessageCircle } as const;
const CREDENTIAL_EDITORS: Record<string, Editor> = { 密码: "password", 邮箱: "email", 手机号: "phone", 微信: "wechat" };

/** The profile dialog: profile card, the account's sign-in credentials and the login-devices entry. */
export default function ProfileDialog() {
  const open = useProfileDialog((s) => s.open);
  const user = useSignIn((s) => s.user);
  const [profile, setProfile] = useState<Profile | null>(null);
  const [bound, setBound] = useState(user?.associated?.wechat === true);
  const [capabilities, setCapabilities] = useState<Capabilities>(NO_CAPABILITIES);
  const [editor, setEditor] = useState<Editor | null>(null);
  const [reads, setReads] = useState(0);
  const [capabilityReads, setCapabilityReads] = useState(0);

  useEffect(() => {
    if (!open || !user) {
      setCapabilities(NO_CAPABILITIES);
      return;
    }
    const controller = new AbortController();
    api.get<unknown>("users/profile", undefined, { signal: controller.signal }).then(
      (raw) => !controller.signal.aborted && setProfile(readProfile(raw)),
      () => !controller.signal.aborted && setProfile(null),
    );
    return () => controller.abort();
  }, [open, user?.id, reads]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (!open || !user) return;
    let alive = true;
    api.get<unknown>("users/datas/wechat_bound").then(
      (answer) => alive && setBound(answer === true),
      () => {},
    );
    api.get<unknown>("users/account/security").then(
      (answer) => alive && setCapabilities(readCapabilities(answer)),
      () => alive && setCapabilities(NO_CAPABILITIES),
    );
    return () => {
      alive = false;
    };
  }, [open, user?.id, capabilityReads]); // eslint-disable-line react-hooks/exhaustive-deps

  if (!open || !user) return null;
  const rows = credentialRows(user, bound);
  const anyCapability = capabilities.sessions || capabilities.logoutOthers || capabilities.loginHistory;
  const close = () => setEditor(null);
  const saved = () => {
    setEditor(null);
    setReads((n) => n + 1);
  };
  const canSyncWechat = profile !== null && profile.wechatProfileSyncEnabled && (profile.canWechatSyncNickname || profile.canWechatSyncAvatar);
  return (
    <>
      <Dialog open onOpenChange={(o) => useProfileDialog.getState().setOpen(o)} title="个人中心" className="profile-dialog">
        <div className="profile-card">
          <Avatar src={profile?.avatar || user.avatar} accountId={user.id} size={40} alt="" />
          <div>
            <strong>{profile?.nickname || user.nickname}</strong>
            <p className="muted">UID: {user.id}</p>
          </div>
          {profile?.profileEditingEnabled ? (
            <>
              <Button size="sm" variant="outline" onClick={() => setEditor("avatar")}>
                {t("profile.action.avatar")}
              </Button>
              <Button size="sm" variant="outline" onClick={() => setEditor("nickname")}>
                {t("profile.action.nickname")}
              </Button>
            </>
          ) : null}
          {canSyncWechat ? (
            <Button size="sm" variant="outline" onClick={() => setEditor("wechatSync")}>
              {t("profile.action.wechat")}
            </Button>
          ) : null}
        </div>
        <ul className="credential-rows">
          {rows.map((row) => {
            const Icon = CREDENTIAL_ICONS[row.title as keyof typeof CREDENTIAL_ICONS] ?? KeyRound;
            return (
              <li key={row.title} className={row.bound ? "credential-row is-bound" : "credential-row"} data-credential={CREDENTIAL_EDITORS[row.title]}>
                <span className="credential-row__tile">
                  <Icon aria-hidden="true" />
                </span>
                <span className="credential-row__title">
                  {row.title} {row.bound ? <CheckCircle2 aria-label="已绑定" /> : <XCircle aria-label="未绑定" />}
                </span>
                <span className="muted credential-row__desc">{row.description}</span>
                <Button size="sm" variant={row.bound ? "outline" : "default"} onClick={() => setEditor(CREDENTIAL_EDITORS[row.title] ?? null)}>
                  {row.action}
                </Button>
              </li>
            );
          })}
        </ul>
        {anyCapability ? (
          <div className="settings-row">
            <div className="settings-row__text">
              <span className="settings-row__label">{t("security.entry.title")}</span>
              <span className="settings-row__desc">{t("security.entry.desc")}</span>
            </div>
            <Button size="sm" variant="outline" onClick={() => setEditor("security")}>
              {t("security.entry.open")}
            </Button>
          </div>
        ) : null}
        <Notice
          tone="info"
          action={
            <Button size="sm" variant="outline" onClick={() => void openSupport()}>
              {t("nav.support")}
            </Button>
          }
        >
          <strong>{t("account.lostPhone.title")}</strong>
          <ol className="lost-phone">
            {lostPhoneSteps(capabilities).map((key) => (
              <li key={key}>{t(key)}</li>
            ))}
          </ol>
        </Notice>
      </Dialog>
      {editor === "nickname" && profile ? <NicknameEditor profile={profile} onClose={close} onSaved={saved} onReread={() => setReads((n) => n + 1)} /> : null}
      {editor === "avatar" && profile ? <AvatarEditor profile={profile} fallback={profile.avatar || user.avatar} accountId={user.id} onClose={close} onSaved={saved} onReread={() => setReads((n) => n + 1)} /> : null}
      {editor === "wechatSync" ? (
        <WechatSyncDialog
          onClose={close}
          refreshAccount={() => {
            void signIn.getState().refreshUserInfo().catch(() => undefined);
            setReads((n) => n + 1);
          }}
          rereadProfile={() => setReads((n) => n + 1)}
        />
      ) : null}
      {editor === "password" ? <PasswordDialog user={user} onClose={close} /> : null}
      {editor === "phone" || editor === "email" ? <CodeBindingDialog kind={editor} user={user} onClose={close} /> : null}
      {editor === "wechat" ? <WechatBindingDialog onBound={() => setBound(true)} onClose={close} /> : null}
      {editor === "security" ? <SecurityDialog capabilities={capabilities} rereadCapabilities={() => setCapabilityReads((n) => n + 1)} onClose={close} /> : null}
    </>
  );
}
