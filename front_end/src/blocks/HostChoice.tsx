import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import { Button } from "../components/ui/Button";
import { Dialog } from "../components/ui/Dialog";
import { t } from "../i18n/t";
import type { FolderAnswer } from "../game/folderSearch";

// The three-button question a block page's folder steps ask the player, in
// the program's own dialog: take what is offered, see the next one, or stop
// the whole search. One question is open at a time; a newer one cancels the
// older. Closing the dialog, or the request going away (its signal), answers
// "cancel", so a search the player walks away from ends instead of moving on.

export interface ChoiceQuestion {
  /** The question, already in the player's words. */
  message: string;
  /** The text key of the button that takes what is offered. */
  useKey: string;
}

interface OpenChoice extends ChoiceQuestion {
  id: number;
  answer: (choice: FolderAnswer) => void;
}

export interface HostChoices {
  store: StoreApi<{ open: OpenChoice | null }>;
  ask(question: ChoiceQuestion, signal?: AbortSignal): Promise<FolderAnswer>;
  answer(choice: FolderAnswer): void;
}

export function createHostChoices(): HostChoices {
  const store = createStore<{ open: OpenChoice | null }>()(() => ({ open: null }));
  let next = 0;
  const settle = (id: number, choice: FolderAnswer) => {
    const open = store.getState().open;
    if (open?.id !== id) return;
    store.setState({ open: null });
    open.answer(choice);
  };
  return {
    store,
    ask(question, signal) {
      const earlier = store.getState().open;
      if (earlier) settle(earlier.id, "cancel");
      if (signal?.aborted) return Promise.resolve("cancel");
      const id = ++next;
      return new Promise<FolderAnswer>((resolve) => {
        const withdraw = () => settle(id, "cancel");
        signal?.addEventListener("abort", withdraw, { once: true });
        store.setState({
          open: {
            ...question,
            id,
            answer: (choice) => {
              signal?.removeEventListener("abort", withdraw);
              resolve(choice);
            },
          },
        });
      });
    },
    answer(choice) {
      const open = store.getState().open;
      if (open) settle(open.id, choice);
    },
  };
}

/** The questions of the main window. */
export const hostChoices = createHostChoices();

/** The dialog of the open question, if any. */
export function HostChoice({ choices = hostChoices }: { choices?: HostChoices }) {
  const open = useStore(choices.store, (s) => s.open);
  if (!open) return null;
  return (
    <Dialog
      open
      hideClose
      onOpenChange={(o) => !o && choices.answer("cancel")}
      title={open.message}
      className="host-choice"
      footer={
        <>
          <Button variant="outline" onClick={() => choices.answer("cancel")}>
            {t("common.cancel")}
          </Button>
          <Button variant="outline" onClick={() => choices.answer("next")}>
            {t("game.block.chooseVersion.next")}
          </Button>
          <Button onClick={() => choices.answer("use")}>{t(open.useKey)}</Button>
        </>
      }
    />
  );
}
