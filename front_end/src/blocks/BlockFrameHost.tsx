import { useEffect, useRef, useState } from "react";
import { useThemeStore, type ResolvedTheme } from "../theme";
import { startBlockFrameHost, type FrameHostState } from "./frameHost";

const theme = {
  current: (): ResolvedTheme => useThemeStore.getState().resolved,
  subscribe: (listener: (mode: ResolvedTheme) => void) =>
    useThemeStore.subscribe((state, previous) => {
      if (state.resolved !== previous.resolved) listener(state.resolved);
    }),
};

/** The game region of a block game: the mounted block page in its frame. */
export function BlockFrameHost({ game }: { game: string }) {
  const container = useRef<HTMLDivElement>(null);
  const [state, setState] = useState<FrameHostState>("loading");
  useEffect(() => {
    const element = container.current;
    if (!element) return undefined;
    return startBlockFrameHost({ container: element, game, theme, onState: setState });
  }, [game]);
  return <div ref={container} className="game-region-block" data-block-state={state} />;
}
