import { useEffect, useMemo, useRef, useState } from "react";
import { useStore } from "zustand";
import { Button } from "../components/ui/Button";
import { Dialog } from "../components/ui/Dialog";
import { Spinner } from "../components/ui/Spinner";
import { createFolderSearch, type FolderAnswer, type FoundFolder } from "../game/folderSearch";
import { t } from "../i18n/t";
import { invoke } from "../ipc/core";
import type { WireAnswer } from "../ipc/wireForms";
import { folderKey } from "../library/candidates";
import { randomUuid } from "../auth";

// The GTA6 folder search of the legacy game page: the first search runs by
// itself once per machine when no folder is known; later ones on request.

export const FOLDER_SEARCH_KEY_PREFIX = "ridod.folderSearch.";

function searchedBefore(game: string): boolean {
  try {
    return window.localStorage.getItem(FOLDER_SEARCH_KEY_PREFIX + game) !== null;
  } catch {
    return false;
  }
}

function noteSearched(game: string): void {
  try {
    window.localStorage.setItem(FOLDER_SEARCH_KEY_PREFIX + game, JSON.stringify({ version: 1, at: Date.now() }));
  } catch {
    // Without storage the search may run again next time.
  }
}

type FolderSearchAnswer = WireAnswer<"find_legacy_game_folder">;
// An answer and a found folder as the back end writes them, each key still to be checked.
type RawAnswer = { [K in keyof FolderSearchAnswer]?: unknown };
type RawFolder = { [K in keyof FolderSearchAnswer["folders"][number]]?: unknown };

/** The folders a finder answer names: each its `directory`, and whether the player must confirm it. */
export function readFoundFolders(answer: unknown): { folders: FoundFolder[]; timedOut: boolean } {
  const a = (typeof answer === "object" && answer !== null ? answer : {}) as RawAnswer;
  const folders = (Array.isArray(a.folders) ? (a.folders as unknown[]) : []).flatMap((raw): FoundFolder[] => {
    if (typeof raw !== "object" || raw === null) return [];
    const f = raw as RawFolder;
    if (typeof f.directory !== "string") return [];
    return [{ path: f.directory, ...(f.confirm === true ? { confirm: true } : {}) }];
  });
  return { folders, timedOut: a.timedOut === true };
}

/** The dictionary key of each folder search status (a page's bar and a block page's bar). */
export const FOLDER_STATUS_TEXT: Record<string, string> = {
  searching: "game.folder.searching",
  missing: "game.folder.notFound",
  incomplete: "game.folder.incomplete",
  healthy: "game.folder.healthy",
  same: "game.folder.same",
  failed: "game.block.actionFailed",
};

export interface FolderSearchBarProps {
  game: string;
  /** The folder the page holds now, if any. */
  folder: string | null;
  /** Whether the player has remembered a folder for the game. */
  remembered: boolean;
  blocked: boolean;
  accept: (path: string) => Promise<boolean>;
  pickByHand: () => void;
  /** Lets the page cancel the search before a folder is picked by hand. */
  onController: (cancel: () => void) => void;
}

export function FolderSearchBar(p: FolderSearchBarProps) {
  const [question, setQuestion] = useState<{ path: string; answer: (a: FolderAnswer) => void } | null>(null);
  const latest = useRef(p);
  latest.current = p;
  const search = useMemo(
    () =>
      createFolderSearch({
        healthCheck: async () => {
          const folder = latest.current.folder;
          if (folder === null) return false;
          const answer = await invoke<{ valid?: unknown } | null>("game_folder_check", { gameKey: p.game, installPath: folder });
          return answer?.valid === true;
        },
        find: async (scanId) => readFoundFolders(await invoke<unknown>("find_legacy_game_folder", { gameKey: p.game, scanId })),
        accept: (path) => latest.current.accept(path),
        ask: (path) => new Promise<FolderAnswer>((resolve) => setQuestion({ path, answer: resolve })),
        cancelScan: (scanId) => void invoke("cancel_game_folder_scan", { scanId }).catch(() => {}),
        newId: randomUuid,
        sameFolder: (a, b) => folderKey(a) === folderKey(b),
      }),
    [p.game],
  );
  const { status } = useStore(search.store);
  useEffect(() => {
    p.onController(() => search.cancel());
    return () => search.cancel();
  }, [search]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (p.blocked || p.folder !== null || p.remembered || searchedBefore(p.game)) return;
    void search.run({ previous: null, confirmationRequired: false }).then((end) => end !== "failed" && noteSearched(p.game));
  }, [search, p.blocked, p.folder, p.remembered, p.game]);
  const answer = (a: FolderAnswer) => {
    question?.answer(a);
    setQuestion(null);
  };
  const text = FOLDER_STATUS_TEXT[status];
  return (
    <div className="folder-search" data-search={status}>
      {status === "searching" ? <Spinner /> : null}
      {text ? <span>{t(text)}</span> : null}
      {status === "searching" ? (
        <Button size="sm" variant="outline" onClick={() => search.cancel()}>
          {t("common.cancel")}
        </Button>
      ) : (
        <Button size="sm" variant="outline" disabled={p.blocked} onClick={() => void search.run({ previous: p.folder, confirmationRequired: true })}>
          {t("game.folder.findAgain")}
        </Button>
      )}
      {status === "missing" || status === "incomplete" || status === "failed" ? (
        <Button size="sm" onClick={p.pickByHand}>
          {t("target.lead.pick")}
        </Button>
      ) : null}
      {question ? (
        <Dialog
          open
          onOpenChange={(o) => !o && answer("cancel")}
          title={t("game.folder.choose", { directory: "" })}
          footer={
            <>
              <Button variant="outline" onClick={() => answer("cancel")}>
                {t("common.cancel")}
              </Button>
              <Button variant="outline" onClick={() => answer("next")}>
                {t("game.block.chooseVersion.next")}
              </Button>
              <Button onClick={() => answer("use")}>{t("game.folder.use")}</Button>
            </>
          }
        >
          <p className="target-card__path">{question.path}</p>
        </Dialog>
      ) : null}
    </div>
  );
}
