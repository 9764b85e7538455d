import { useEffect } from "react";
import { onEvent } from "../ipc/event";
import { startPeeking } from "./peekCache";
import { blockPeeks, blockPrefetcher } from "./frameHost";

/**
 * The root view's part of block pages: both block games are peeked at
 * start and on every block list update, and offered pages are prepared
 * while the home view is shown.
 */
export function useBlockPeeks(homeShown: boolean): void {
  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    void startPeeking(blockPeeks, (event, handler) => onEvent(event, handler)).then((unlisten) => {
      if (gone) unlisten();
      else stop = unlisten;
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, []);
  useEffect(() => (homeShown ? blockPrefetcher.start() : undefined), [homeShown]);
}
