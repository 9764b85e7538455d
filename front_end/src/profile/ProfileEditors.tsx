import { useEffect, useMemo, useRef, useState } from "react";
import { useStore } from "zustand";
import { api } from "../api";
import { Avatar } from "../components/ui/Avatar";
import { Button } from "../components/ui/Button";
import { Dialog } from "../components/ui/Dialog";
import { Notice } from "../components/ui/Notice";
import { QrCode } from "../components/ui/QrCode";
import { Spinner } from "../components/ui/Spinner";
import { t } from "../i18n/t";
import { AVATAR_TYPES, browserAvatarMedia, processAvatar, type AvatarIssue } from "./avatar";
import { bindingApi, windowTimers } from "./BindingDialogs";
import type { Profile } from "./profileModel";
import { useProfileSave } from "./profileSave";
import { createWechatSync, expiryText, fieldsKey, syncButtons } from "./wechatSync";

// The avatar editor and the WeChat profile sync dialog of the profile card.

export function AvatarEditor({ profile, fallback, accountId, onClose, onSaved, onReread }: { profile: Profile; fallback: string; accountId: number; onClose: () => void; onSaved: () => void; onReread: () => void }) {
  const [picked, setPicked] = useState<{ jpeg: Blob; url: string } | null>(null);
  const [issue, setIssue] = useState<AvatarIssue | null>(null);
  const [processing, setProcessing] = useState(false);
  const edit = useProfileSave({ profile, doneKey: "profile.avatar.done", onClose, onSaved, onReread });
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => () => (picked ? URL.revokeObjectURL(picked.url) : undefined), [picked]);
  const remaining = profile.avatarRemainingToday;
  const canPick = profile.profileEditingEnabled && remaining > 0 && !processing && !edit.saving;
  const onFile = async (file: File | undefined) => {
    if (!file) return;
    setProcessing(true);
    setIssue(null);
    edit.setError(null);
    const result = await processAvatar(file, browserAvatarMedia);
    setProcessing(false);
    if (!result.ok) return setIssue(result.issue);
    setPicked({ jpeg: result.jpeg, url: URL.createObjectURL(result.jpeg) });
  };
  const upload = async () => {
    if (!picked) return;
    await edit.save(() => api.put("users/profile/avatar", undefined, { rawBody: { bytes: picked.jpeg, contentType: "image/jpeg" } }));
  };
  return (
    <Dialog
      open
      className="avatar-editor"
      {...edit.dialog}
      title={t("profile.avatar.title")}
      footer={
        <Button disabled={!picked || !canPick} onClick={() => void upload()}>
          {edit.saving ? <Spinner /> : null}
          {t("profile.avatar.upload")}
        </Button>
      }
    >
      <div className="avatar-editor__preview">
        <Avatar src={picked?.url ?? fallback} accountId={accountId} size={96} alt="" />
        <input ref={input} type="file" hidden accept={AVATAR_TYPES.join(",")} onChange={(e) => void onFile(e.target.files?.[0]).finally(() => (e.target.value = ""))} />
        <Button variant="outline" disabled={!canPick} onClick={() => input.current?.click()}>
          {processing ? <Spinner /> : null}
          {t(picked ? "profile.avatar.repick" : "profile.avatar.pick")}
        </Button>
      </div>
      <p className="muted">{remaining > 0 ? t("profile.avatar.remaining", { n: remaining }) : t("profile.avatar.remainingNone")}</p>
      {issue ? <p className="form-error" role="alert">{t(`profile.avatar.${issue}`)}</p> : null}
      {edit.error ? <p className="form-error" role="alert">{edit.error}</p> : null}
    </Dialog>
  );
}

export function WechatSyncDialog({ onClose, refreshAccount, rereadProfile }: { onClose: () => void; refreshAccount: () => void; rereadProfile: () => void }) {
  const sync = useMemo(
    () => createWechatSync({ api: bindingApi, timers: windowTimers, now: () => Date.now(), refreshAccount, rereadProfile }),
    [], // eslint-disable-line react-hooks/exhaustive-deps
  );
  const s = useStore(sync.store);
  useEffect(() => {
    void sync.start();
    return () => sync.close();
  }, [sync]);
  const close = () => {
    sync.close();
    onClose();
  };
  const wait = expiryText(s.remainingSeconds);
  const message = s.errorMessage === null ? null : "text" in s.errorMessage ? s.errorMessage.text : t(s.errorMessage.key);
  const buttons = syncButtons(s);
  return (
    <Dialog
      open
      className="wechat-sync"
      onOpenChange={(o) => !o && close()}
      title={t("profile.wechat.title")}
      footer={buttons.map((b) =>
        b === "regenerate" ? (
          <Button key={b} onClick={() => void sync.start()}>
            {t("profile.wechat.regenerate")}
          </Button>
        ) : (
          <Button key={b} variant={b === "cancel" ? "outline" : "default"} onClick={close}>
            {t(b === "done" ? "common.done" : b === "ok" ? "common.ok" : "common.cancel")}
          </Button>
        ),
      )}
    >
      {s.phase === "starting" ? (
        <div className="wechat-sync__qr">
          <Spinner />
        </div>
      ) : null}
      {(s.phase === "ready" || s.phase === "expired") && s.authorizeEntryUrl ? (
        <div className={s.phase === "expired" ? "wechat-sync__qr is-expired" : "wechat-sync__qr"}>
          <QrCode value={s.authorizeEntryUrl} size={192} />
          {s.phase === "expired" ? <span className="wechat-sync__expired">{t("profile.wechat.expired")}</span> : null}
        </div>
      ) : null}
      {s.phase === "ready" ? (
        <>
          <p>{t("profile.wechat.scan")}</p>
          <p className="muted">{t(fieldsKey(s.targetFields))}</p>
          <p className="muted">{t("profile.wechat.onlyEmpty")}</p>
          <p className="muted">{t("profile.wechat.expiresIn", { time: wait.key === "link.wait.minutes" ? t(wait.key, { m: wait.m, s: wait.s }) : t(wait.key, { s: wait.s }) })}</p>
        </>
      ) : null}
      {s.phase === "result" ? (
        s.resultLines.length > 0 ? (
          <ul className="wechat-sync__results">
            {s.resultLines.map((line) => (
              <li
                key={line.field}
                className={line.result.endsWith("moderation") ? "is-destructive" : line.result.startsWith("skipped") ? "muted" : undefined}
              >
                {t("profile.wechat.result.line", { field: t(`profile.wechat.field.${line.field}`), result: t(`profile.wechat.result.${line.result}`) })}
              </li>
            ))}
          </ul>
        ) : (
          <p>{t("profile.wechat.reason.other")}</p>
        )
      ) : null}
      {(s.phase === "failed" || s.phase === "error") && message ? <Notice tone="destructive">{message}</Notice> : null}
    </Dialog>
  );
}
