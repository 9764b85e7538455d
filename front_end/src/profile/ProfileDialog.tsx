import { useEffect, useState } from "react";
import { CheckCircle2, XCircle } from "lucide-react";
import { create } from "zustand";
import { api } from "../api";
import { Avatar } from "../components/ui/Avatar";
import { Button } from "../components/ui/Button";
import { Dialog } from "../components/ui/Dialog";
import { Input } from "../components/ui/Input";
import { toast } from "../components/ui/Toast";
import { signIn, useSignIn } from "../auth";
import { t } from "../i18n/t";
import { checkNickname, credentialRows, formatChangeTime, NO_CAPABILITIES, readCapabilities, readProfile, saveFailure, type Capabilities, type Profile } from "./profileModel";

/** Whether the profile dialog is open; the settings dialog's account section opens it. */
export const useProfileDialog = create<{ open: boolean; setOpen: (open: boolean) => void }>((set) => ({ open: false, setOpen: (open) => set({ open }) }));

function NicknameEditor({ profile, onClose, onSaved }: { profile: Profile; onClose: () => void; onSaved: () => void }) {
  const [value, setValue] = useState(profile.nickname);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [nextAt, setNextAt] = useState<number | null>(profile.nicknameNextChangeAt);
  const coolingDown = nextAt !== null && nextAt * 1000 > Date.now();
  const disabled = !profile.profileEditingEnabled || saving || coolingDown;
  const save = async () => {
    const checked = checkNickname(value);
    if (!checked.ok) return setError(t(checked.text));
    setSaving(true);
    setError(null);
    try {
      await api.put("users/profile/nickname", { nickname: checked.nickname });
      await signIn.getState().refreshUserInfo().catch(() => undefined);
      toast({ title: t("profile.nickname.done") ?? "" });
      onSaved();
    } catch (failure) {
      const shown = saveFailure(failure, profile);
      setError(shown.text ?? (shown.textKey ? t(shown.textKey) : null));
      if (shown.nextChangeAt !== null) setNextAt(shown.nextChangeAt);
    } finally {
      setSaving(false);
    }
  };
  return (
    <Dialog
      open
      dismissible={!saving}
      onOpenChange={(o) => !o && !saving && onClose()}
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
      {error ? <p className="settings-row__error">{error}</p> : null}
    </Dialog>
  );
}

/** The profile dialog: profile card, the account's sign-in credentials and the login-devices entry. */
export default function ProfileDialog() {
  const open = useProfileDialog((s) => s.open);
  const user = useSignIn((s) => s.user);
  const [profile, setProfile] = useState<Profile | null>(null);
  const [bound, setBound] = useState(user?.associated?.wechat === true);
  const [capabilities, setCapabilities] = useState<Capabilities>(NO_CAPABILITIES);
  const [editing, setEditing] = useState(false);
  const [reads, setReads] = useState(0);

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
    api.get<unknown>("users/datas/wechat_bound").then(
      (answer) => !controller.signal.aborted && setBound(answer === true),
      () => {},
    );
    api.get<unknown>("users/account/security").then(
      (answer) => !controller.signal.aborted && setCapabilities(readCapabilities(answer)),
      () => !controller.signal.aborted && setCapabilities(NO_CAPABILITIES),
    );
    return () => controller.abort();
  }, [open, user?.id, reads]); // eslint-disable-line react-hooks/exhaustive-deps

  if (!open || !user) return null;
  const rows = credentialRows(user, bound);
  const anyCapability = capabilities.sessions || capabilities.logoutOthers || capabilities.loginHistory;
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
            <Button size="sm" variant="outline" onClick={() => setEditing(true)}>
              {t("profile.action.nickname")}
            </Button>
          ) : null}
        </div>
        <ul className="credential-rows">
          {rows.map((row) => (
            <li key={row.title} className={row.bound ? "credential-row is-bound" : "credential-row"}>
              {row.bound ? <CheckCircle2 aria-hidden="true" /> : <XCircle aria-hidden="true" />}
              <span className="credential-row__title">{row.title}</span>
              <span className="muted">{row.description}</span>
            </li>
          ))}
        </ul>
        {anyCapability ? (
          <div className="settings-row">
            <div className="settings-row__text">
              <span className="settings-row__label">{t("security.entry.title")}</span>
              <span className="settings-row__desc">{t("security.entry.desc")}</span>
            </div>
          </div>
        ) : null}
      </Dialog>
      {editing && profile ? (
        <NicknameEditor
          profile={profile}
          onClose={() => setEditing(false)}
          onSaved={() => {
            setEditing(false);
            setReads((n) => n + 1);
          }}
        />
      ) : null}
    </>
  );
}
