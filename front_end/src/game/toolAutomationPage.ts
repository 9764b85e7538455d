import { useEffect } from "react";
import type { PageContext, ToolAutomation } from "./toolAutomation";
import type { LaunchContext } from "./tools";

/** The page context the automation prepares tools for, from a game page's tool context. */
export function pageContextOf(game: string, context: LaunchContext): PageContext {
  const install = (context.facts as { installs?: Array<{ dir: string; dirSource: string; channel: { value: string | null } }> } | null)?.installs?.[0];
  return {
    game,
    region: context.region,
    folder: install ? { path: install.dir, source: install.dirSource, platform: install.channel.value } : null,
  };
}

/** A game page tells the automation it is on screen (and which folder it found) until it leaves. */
export function useToolAutomationPage(automation: Pick<ToolAutomation, "page">, game: string, context: LaunchContext): void {
  const key = JSON.stringify(pageContextOf(game, context));
  useEffect(() => {
    automation.page(JSON.parse(key) as PageContext);
    return () => automation.page(null);
  }, [automation, key]);
}
