import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import { Button } from "../components/ui/Button";
import { Dialog } from "../components/ui/Dialog";
import { t } from "../i18n/t";

// The question a block page's stop or close of a running game asks the
// player, in the program's own dialog: the game's name in the title, what
// is lost in the body, "取消" focused first and the close in the danger
// style when it forces. One question is open at a time; a newer one
// answers the older with no. Closing the dialog answers no, and so does
// the request going away (its signal).

export type ClosePromptKind = "normal" | "forceTimeout" | "forceNoWindow";

interface OpenPrompt {
  id: number;
  game: string;
  kind: ClosePromptKind;
  answer: (yes: boolean) => void;
}

export interface ClosePrompts {
  store: StoreApi<{ open: OpenPrompt | null }>;
  /** Asks; resolves true only when the player chose to close the game. */
  ask(game: string, kind: ClosePromptKind, signal?: AbortSignal): Promise<boolean>;
  answer(yes: boolean): void;
}

export function createClosePrompts(): ClosePrompts {
  const store = createStore<{ open: OpenPrompt | null }>()(() => ({ open: null }));
  let next = 0;
  const settle = (id: number, yes: boolean) => {
    const open = store.getState().open;
    if (open?.id !== id) return;
    store.setState({ open: null });
    open.answer(yes);
  };
  return {
    store,
    ask(game, kind, signal) {
      const earlier = store.getState().open;
      if (earlier) settle(earlier.id, false);
      if (signal?.aborted) return Promise.resolve(false);
      const id = ++next;
      return new Promise<boolean>((resolve) => {
        const withdraw = () => settle(id, false);
        signal?.addEventListener("abort", withdraw, { once: true });
        store.setState({
          open: {
            id,
            game,
            kind,
            answer: (yes) => {
              signal?.removeEventListener("abort", withdraw);
              resolve(yes);
            },
          },
        });
      });
    },
    answer(yes) {
      const open = store.getState().open;
      if (open) settle(open.id, yes);
    },
  };
}

/** The prompts of the main window. */
export const closePrompts = createClosePrompts();

const BODY: Readonly<Record<ClosePromptKind, string>> = {
  normal: "game.close.normal",
  forceTimeout: "game.close.timeout",
  forceNoWindow: "game.close.noWindow",
};

/** The dialog of the open question, if any. */
export function GameClosePrompt({ prompts = closePrompts }: { prompts?: ClosePrompts }) {
  const open = useStore(prompts.store, (s) => s.open);
  if (!open) return null;
  const force = open.kind !== "normal";
  return (
    <Dialog
      open
      hideClose
      onOpenChange={(o) => !o && prompts.answer(false)}
      title={t(force ? "game.close.forceTitle" : "game.close.title", { game: open.game })}
      description={t(BODY[open.kind])}
      className="game-close-prompt"
      footer={
        <>
          <Button variant="outline" onClick={() => prompts.answer(false)}>
            {t("common.cancel")}
          </Button>
          <Button variant={force ? "destructive" : "default"} onClick={() => prompts.answer(true)}>
            {t(force ? "game.close.forceButton" : "game.close.button")}
          </Button>
        </>
      }
    />
  );
}
