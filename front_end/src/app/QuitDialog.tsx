import { useStore } from "zustand";
import { Button } from "../components/ui/Button";
import { Dialog } from "../components/ui/Dialog";
import { Spinner } from "../components/ui/Spinner";
import { t } from "../i18n/t";
import { quitFlow } from "./services";

/** The quit confirmation: running tools, busy game work, or installers the app waits for. */
export function QuitDialog() {
  const state = useStore(quitFlow.store);
  const busy = quitFlow.isBusy();
  const waiting = state.waitingTools.length > 0;
  let description: string;
  if (waiting) {
    description = t("quit.waitingForInstallers", { names: state.waitingTools.join("、") }) ?? "";
  } else {
    const lines: string[] = [];
    if (!busy && state.names.length > 0) lines.push(t("quit.toolsRunning", { names: state.names.join("、") }) ?? "");
    lines.push((busy ? t("quit.busy") : t("quit.body")) ?? "");
    description = lines.join("\n");
  }
  let footer = null;
  if (!waiting) {
    footer = busy ? (
      <Button onClick={() => quitFlow.cancel()}>{t("quit.busyOk")}</Button>
    ) : (
      <>
        <Button variant="outline" disabled={state.quitting} onClick={() => quitFlow.cancel()}>
          {t("common.cancel")}
        </Button>
        <Button disabled={state.quitting} onClick={() => void quitFlow.quit()}>
          {state.quitting ? <Spinner /> : null}
          {t("quit.confirm")}
        </Button>
      </>
    );
  }
  return (
    <Dialog
      open={state.open}
      onOpenChange={(open) => !open && quitFlow.cancel()}
      dismissible={!state.quitting}
      hideClose
      title={t("quit.title")}
      description={<span className="preserve-lines">{description}</span>}
      footer={footer}
    />
  );
}
