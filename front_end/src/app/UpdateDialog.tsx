import { useEffect, useState } from "react";
import { useStore } from "zustand";
import { Download } from "lucide-react";
import { loadPolicy, openPolicyLink } from "../auth/SignInDialog";
import { sanitizePolicy } from "../auth/policyHtml";
import { Button } from "../components/ui/Button";
import { Dialog } from "../components/ui/Dialog";
import { Notice } from "../components/ui/Notice";
import { Progress } from "../components/ui/Progress";
import { subscribe } from "../ipc/event";
import { openExternal } from "../ipc/shell";
import { t } from "../i18n/t";
import { settings } from "../settings";
import { updateFlow } from "./services";

/** The privacy policy, read from the update dialog: loaded once, shown with a close button. */
function UpdatePolicyDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [html, setHtml] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (!open) return;
    let alive = true;
    loadPolicy().then(
      (text) => alive && setHtml(sanitizePolicy(text)),
      () => alive && setFailed(true),
    );
    return () => {
      alive = false;
    };
  }, [open]);
  return (
    <Dialog open={open} onOpenChange={(o) => !o && onClose()} title="平台账号隐私政策" className="policy-dialog" footer={<Button onClick={onClose}>关闭</Button>}>
      {failed ? <p>隐私政策加载失败，请稍后重试</p> : html === null ? <p>加载中...</p> : <div className="policy" onClick={openPolicyLink} onAuxClick={openPolicyLink} dangerouslySetInnerHTML={{ __html: html }} />}
    </Dialog>
  );
}

/**
 * The back end's answer for a copy in a system location: such a copy never
 * installs an update itself, so no retry, now or at the next start, can
 * succeed; the update comes through the system's package manager or the
 * web site's download.
 */
const SYSTEM_COPY = "此副本安装在系统位置，更新请通过系统的软件包管理器进行";

/** How an install failure may go on: tried again, or only by another road. */
export type UpdateFailureRoad = "retry" | "elsewhere";

/** The road of a shown failure (its first line is the back end's answer). */
export function updateFailureRoad(error: string): UpdateFailureRoad {
  return error.split("\n", 1)[0] === SYSTEM_COPY ? "elsewhere" : "retry";
}

/**
 * What a copy in a system location is told with its offer, before anything
 * is fetched: the two roads it has.
 */
export const SYSTEM_COPY_OFFER = "此副本安装在系统位置，不能自己更新。请通过系统的软件包管理器更新，或到官网下载新版本手动安装。";

/** The update prompt: open while a newer release is known. */
export function UpdateDialog() {
  const state = useStore(updateFlow.store);
  const [waiting, setWaiting] = useState<string[]>([]);
  const [policyOpen, setPolicyOpen] = useState(false);
  useEffect(
    () =>
      subscribe<{ update?: unknown; tools?: unknown }>("lifecycle-installers-waiting", (payload) => {
        if (payload?.update !== true) return;
        setWaiting(Array.isArray(payload.tools) ? payload.tools.filter((n): n is string => typeof n === "string") : []);
      }),
    [],
  );
  const manual = state.road === "manual";
  const closable = (state.error !== null || state.blockedByToolInstall || manual) && !state.downloading;
  // The browser not opening leaves the dialog as it is; the log keeps why.
  const openWebsite = () => void openExternal(settings.websiteUrl).catch((error: unknown) => console.warn("[update] 官网没能打开", error));
  const mustAccept = updateFlow.agreementNeeded();
  let progressLine = "";
  if (state.downloading) {
    if (waiting.length > 0) progressLine = t("update.waitingForInstallers", { names: waiting.join("、") }) ?? "";
    else progressLine = state.progress < 100 ? `下载中 ${state.progress}%` : "正在安装…";
  }
  const road = state.error !== null ? updateFailureRoad(state.error) : null;
  let footer;
  if (state.error !== null) {
    footer = (
      <>
        <Button variant="outline" onClick={openWebsite}>到官网手动下载</Button>
        {road === "retry" ? <Button onClick={() => void updateFlow.downloadAndInstall()}>重试</Button> : null}
        <Button variant="outline" onClick={() => updateFlow.dismiss()}>关闭</Button>
      </>
    );
  } else if (manual) {
    footer = (
      <>
        <Button className="update-dialog__primary" onClick={openWebsite}>到官网手动下载</Button>
        <Button variant="outline" onClick={() => updateFlow.dismiss()}>关闭</Button>
      </>
    );
  } else {
    footer = (
      <>
        <Button className="update-dialog__primary" disabled={state.downloading} onClick={() => void updateFlow.downloadAndInstall()}>
          {state.downloading ? "更新中…" : mustAccept ? "同意并更新" : "立即更新"}
        </Button>
        {state.blockedByToolInstall ? <Button variant="outline" onClick={() => updateFlow.dismiss()}>关闭</Button> : null}
      </>
    );
  }
  return (
    <>
      <Dialog
        open={state.available}
        onOpenChange={(open) => !open && closable && updateFlow.dismiss()}
        dismissible={closable}
        hideClose={!closable}
        title={
          <span className="update-dialog__title">
            <span className="update-dialog__icon" aria-hidden="true"><Download /></span>
            发现新版本 v{state.version}
          </span>
        }
        description="检测到新版本，请更新后继续使用"
        className="update-dialog"
        footer={footer}
      >
        {state.notes ? <div className="update-dialog__notes preserve-lines">{state.notes}</div> : null}
        {mustAccept && state.agreement && !manual ? (
          <section className="update-dialog__agreement" aria-label="用户协议也更新了">
            <h4>用户协议也更新了</h4>
            <ul>
              {state.agreement.summary.map((line) => (
                <li key={line}>{line}</li>
              ))}
            </ul>
            <p className="muted">
              点「同意并更新」，就表示同意新版
              <a href="#" onClick={(e) => { e.preventDefault(); void openExternal(settings.agreementUrl).catch(() => {}); }}>《用户协议》</a>
              <a href="#" onClick={(e) => { e.preventDefault(); setPolicyOpen(true); }}>《隐私政策》</a>。
            </p>
          </section>
        ) : null}
        {state.downloading ? (
          <div className="update-dialog__progress">
            <Progress value={state.progress} aria-label="更新进度" />
            <p>{progressLine}</p>
          </div>
        ) : null}
        {state.blockedByToolInstall ? <Notice>{t("update.busyToolInstall")}</Notice> : null}
        {manual && state.error === null ? <Notice>{SYSTEM_COPY_OFFER}</Notice> : null}
        {state.error !== null ? (
          <div className="update-dialog__error" role="alert">
            <p>{road === "retry" ? "自动更新没有成功。可以到官网下载新版本手动安装，或者先关掉，下次启动时再试。" : "自动更新没有成功。可以到官网下载新版本手动安装。"}</p>
            {state.toolsQuit ? <p>{t("update.toolsQuit")}</p> : null}
            <small className="update-dialog__error-text">{state.error}</small>
          </div>
        ) : null}
      </Dialog>
      <UpdatePolicyDialog open={policyOpen} onClose={() => setPolicyOpen(false)} />
    </>
  );
}
