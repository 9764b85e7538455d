// The way from a VevidovORO block page back to the built-in page's community
// mods area: the page's "game.openlegacymods" call, and the small store of
// whether that view is shown over the page.
//
// The view only opens over a bound page: before that the player still sees
// the loading page, and opening the mods area under it would leave them
// looking at neither. Whoever shows the view hides the page, which dismisses
// the page's surfaces; its back button closes the view and the block page is
// shown again as it was (the frame stays mounted behind the view).
import { createStore, type StoreApi } from "zustand/vanilla";
import { t } from "../i18n/t";
import { BlockActionError, type BlockActionRun } from "./bridgeHost";

/** Whether the legacy mods view is shown over the block page. */
export type LegacyModsView = StoreApi<{ open: boolean }>;

export function createLegacyModsView(): LegacyModsView {
  return createStore<{ open: boolean }>(() => ({ open: false }));
}

export interface LegacyModsDeps {
  /** Whether the page of this attempt is bound (and not torn down). */
  bound: () => boolean;
  /** Shows the legacy mods view over the page. */
  open: () => void;
}

/** The page's "game.openlegacymods" action; only VevidovORO's page has the mods area to go to. */
export function buildLegacyModsAction(game: string, deps: LegacyModsDeps | null): Record<string, BlockActionRun> {
  if (game !== "pbz" || !deps) return {};
  return {
    "game.openlegacymods": (args) => {
      if (typeof args !== "object" || args === null || Array.isArray(args) || Object.keys(args).length > 0) {
        throw new BlockActionError("invalid_params", "Legacy mods arguments must be an empty object");
      }
      if (!deps.bound()) throw new BlockActionError("unavailable", t("game.block.loading") ?? "");
      deps.open();
      return { opened: true };
    },
  };
}
