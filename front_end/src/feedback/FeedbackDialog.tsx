import { openSupport } from "../app/support";
import { useEffect } from "react";
import { Check } from "lucide-react";
import { t } from "../i18n/t";
import { invoke } from "../ipc/core";
import { onEvent } from "../ipc/event";
import { useSessionView } from "../app/session";
import { myGames } from "../library/libraryStore";
import { checkedTargetFolder } from "../game/localization";
import { existingLocalizationOf, toolStore } from "../game/services";
import { BUILT_IN_REGIONS } from "../library/regions";
import { readLifecycle, reports } from "../prefs";
import { Button } from "../components/ui/Button";
import { Dialog } from "../components/ui/Dialog";
import { Spinner } from "../components/ui/Spinner";
import { cx } from "../components/ui/cx";
import { createFeedbackController, feedbackOptionsFrom, partsOf, type ProgressPayload } from "./feedbackDialog";
import { feedbackText } from "./texts";
import "./feedback.css";

function text(key: string, params?: Record<string, unknown>): string {
  return feedbackText(key, params) ?? t(key, params) ?? "";
}

/** The program's one feedback dialog controller. */
export const feedbackController = createFeedbackController({
  invoke: (cmd, args) => invoke(cmd, args ?? {}),
  // The call layer's own subscription, as every controller of the program takes it.
  listenProgress: (handler) => onEvent<ProgressPayload>("feedback-progress", handler),
  copy: (value) => navigator.clipboard.writeText(value),
  // The tools the tool cards show, as the tool store holds them when the dialog opens.
  options: () => feedbackOptionsFrom(toolStore.store.getState()),
  signedInAccount: () => {
    const view = useSessionView.getState().view;
    return view.state === "signedIn" || view.state === "reconnecting" ? view.accountId : null;
  },
  language: () => navigator.language,
  gameContext: (game) => {
    const known: { gameDir?: string; region?: string } = {};
    // The folder the game's localization flow took, once the game's own
    // check passed it.
    const flow = existingLocalizationOf(game);
    const folder = flow ? checkedTargetFolder(flow.store.getState()) : null;
    if (folder !== null) known.gameDir = folder;
    // The region the player last chose for the game: its key, else its id.
    const regionId = myGames.ordered().find((entry) => entry.game === game)?.regionId;
    if (regionId === undefined) return known;
    const regions = (BUILT_IN_REGIONS as Record<string, readonly { id: number; key?: string }[] | undefined>)[game] ?? [];
    known.region = regions.find((r) => r.id === regionId)?.key ?? String(regionId);
    return known;
  },
  settings: () => {
    const lifecycle = readLifecycle();
    const autoOpen: Record<string, boolean> = {};
    for (const [id, tool] of Object.entries(lifecycle.tools)) autoOpen[id] = tool.autoOpen;
    const errorReports = reports.store.getState();
    return { autoPrepare: lifecycle.autoPrepare, autoOpen, ...(errorReports.loaded ? { sendErrorReports: errorReports.enabled } : {}) };
  },
});

/** Opens the dialog, optionally for a game and one of its tools. */
export function openFeedback(game?: string, tool?: string): void {
  feedbackController.open(game, tool);
}

/** Whether the dialog is offered (the feedback switch is on). */
export function useFeedbackEnabled(): boolean {
  return feedbackController.store((s) => s.enabled);
}

function partLabel(part: string, tools: { id: string; name: string }[]): string {
  if (part.startsWith("tool:")) return tools.find((tool) => `tool:${tool.id}` === part)?.name ?? part.slice(5);
  return text(`feedback.part.${part}`);
}

export function FeedbackDialog() {
  const s = feedbackController.store();
  useEffect(() => {
    void feedbackController.refreshFlags();
    const onFocus = () => void feedbackController.refreshFlags();
    window.addEventListener("focus", onFocus);
    const unsubscribe = useSessionView.subscribe(() => feedbackController.signInChanged());
    // The switch comes with the tools manifest: read it again with every new one.
    const stopRefreshed = toolStore.subscribeRefreshed(() => void feedbackController.refreshFlags());
    return () => {
      window.removeEventListener("focus", onFocus);
      unsubscribe();
      stopRefreshed();
    };
  }, []);

  const sending = s.stage === "collecting" || s.stage === "uploading";
  const parts = partsOf(s.options, s.game);
  const tool = s.part.startsWith("tool:");
  const notice = `feedback.notice.${tool ? "tool" : "center"}${s.accountIncluded ? ".account" : ""}`;
  const close = () => feedbackController.close();

  if (s.stage === "sent" || s.stage === "queued") {
    const number = s.result && s.result.kind === "sent" ? s.result.feedbackId : "";
    return (
      <Dialog open={s.open} onOpenChange={(open) => (open ? undefined : close())} title={text("feedback.title")} className="feedback-dialog">
        {s.stage === "sent" ? (
          <div className="feedback-dialog__result" data-result="sent">
            <Check aria-hidden="true" />
            <p>{text("feedback.sent")}</p>
            {number ? (
              <Button variant="outline" onClick={() => void feedbackController.copyNumber()}>
                {text("feedback.number", { number })} · {text(s.copied ? "toast.copied" : "status.error.copy")}
              </Button>
            ) : null}
            <p>{text("feedback.sent.detail")}</p>
            <div className="dialog__footer">
              <Button variant="outline" onClick={() => void openSupport()}>
                {text("nav.support")}
              </Button>
              <Button onClick={close}>{text("feedback.done")}</Button>
            </div>
          </div>
        ) : (
          <div className="feedback-dialog__result" data-result="queued">
            <p>{text("feedback.queued")}</p>
            <div className="dialog__footer">
              <Button onClick={close}>{text("feedback.done")}</Button>
            </div>
          </div>
        )}
      </Dialog>
    );
  }

  return (
    <Dialog
      open={s.open}
      onOpenChange={(open) => (open ? undefined : close())}
      title={text("feedback.title")}
      className="feedback-dialog"
      footer={
        <>
          <Button variant="outline" onClick={close}>
            {text("common.cancel")}
          </Button>
          <Button disabled={sending} onClick={() => void feedbackController.send()} data-action="feedback-send">
            {sending ? text("feedback.sending") : s.stage === "failed" ? text("common.retry") : text("feedback.send")}
          </Button>
        </>
      }
    >
      <div className="feedback-dialog__form" style={{ maxWidth: 460 }}>
        {s.previousNumber ? <p className="feedback-dialog__previous">{text("feedback.previous", { number: s.previousNumber })}</p> : null}
        <label className="field">
          <span>{text("feedback.game")}</span>
          <select className="input" value={s.game} disabled={sending} onChange={(e) => feedbackController.selectGame(e.target.value)} name="feedback-game">
            <option value="">
              {text("feedback.game.choose")}
            </option>
            {s.options.games.map((game) => (
              <option key={game.id} value={game.id}>
                {game.name}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          <span>{text("feedback.part")}</span>
          <select
            value={s.part}
            disabled={sending}
            className={cx("input", s.invalidPart && "is-invalid")}
            aria-invalid={s.invalidPart}
            onChange={(e) => feedbackController.selectPart(e.target.value)}
            name="feedback-part"
          >
            <option value="">
              {text("feedback.part.choose")}
            </option>
            {parts.map((part) => (
              <option key={part} value={part}>
                {partLabel(part, s.options.tools)}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          <span>{text("feedback.description")}</span>
          <textarea
            value={s.description}
            disabled={sending}
            placeholder={text("feedback.placeholder")}
            className={cx("input", s.invalid && "is-invalid")}
            aria-invalid={s.invalid}
            rows={6}
            onChange={(e) => feedbackController.describe(e.target.value)}
            name="feedback-description"
          />
        </label>
        <p className="feedback-dialog__status" role="status">
          {sending ? (
            <>
              <Spinner /> {text("feedback.sending.detail")}
            </>
          ) : s.stage === "failed" ? (
            text("feedback.failed")
          ) : (
            text(notice)
          )}
        </p>
      </div>
    </Dialog>
  );
}
