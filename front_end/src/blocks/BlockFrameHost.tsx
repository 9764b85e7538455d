import { useEffect, useRef, useState, type ReactNode } from "react";
import { useThemeStore, type ResolvedTheme } from "../theme";
import { startBlockFrameHost, type FrameHostState } from "./frameHost";

const theme = {
  current: (): ResolvedTheme => useThemeStore.getState().resolved,
  subscribe: (listener: (mode: ResolvedTheme) => void) =>
    useThemeStore.subscribe((state, previous) => {
      if (state.resolved !== previous.resolved) listener(state.resolved);
    }),
};

/**
 * The game region of a block game: the mounted block page in its frame, or
 * the older built-in page (`children`) while no block page can be shown.
 */
export function BlockFrameHost({ game, children }: { game: string; children?: ReactNode }) {
  const container = useRef<HTMLDivElement>(null);
  const [state, setState] = useState<FrameHostState>("loading");
  useEffect(() => {
    const element = container.current;
    if (!element) return undefined;
    return startBlockFrameHost({ container: element, game, theme, onState: setState });
  }, [game]);
  return (
    <>
      {state === "legacy" ? children : null}
      <div ref={container} className="game-region-block" data-block-state={state} hidden={state === "legacy"} />
    </>
  );
}
