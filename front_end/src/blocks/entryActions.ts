// A block page's ways to the game's outside entries: the GTA6 mobile app's
// address and the players' group of GTA6 and VevidovORO, opened in the
// system browser. An entry is offered only where its configured address
// passes the same checks as the older page's entries (a secure address on
// its expected host), so a page can never open anything else through it.
import { GROUP_TITLE_KEYS, groupAddress, mobileAppAddress } from "../game/entries";
import { openExternal } from "../ipc/shell";
import { settings } from "../settings";
import { BlockActionError, type BlockActionRun } from "./bridgeHost";

export interface EntrySettings {
  communityGroupHost: string;
  communityGroups: Readonly<Record<string, string>>;
  downloadHost: string;
  gta6MobileAppUrl: string;
}

const GROUP_GAMES: ReadonlySet<string> = new Set(["gta6", "pbz"]);

function opener(address: string, open: (address: string) => Promise<void>): BlockActionRun {
  return async (args) => {
    if (typeof args !== "object" || args === null || Array.isArray(args) || Object.keys(args).length > 0) {
      throw new BlockActionError("invalid_params", "Entry arguments must be an empty object");
    }
    try {
      await open(address);
    } catch {
      throw new BlockActionError("failed", "The address could not be opened");
    }
    return { opened: true };
  };
}

/** "game.openmobileapp" and "game.openqqgroup", where the game has the entry. */
export function buildEntryActions(
  game: string,
  config: EntrySettings = settings,
  open: (address: string) => Promise<void> = (address) => openExternal(address),
): Record<string, BlockActionRun> {
  const actions: Record<string, BlockActionRun> = {};
  const mobile = game === "gta6" ? mobileAppAddress(config.gta6MobileAppUrl, config.downloadHost) : null;
  if (mobile) actions["game.openmobileapp"] = opener(mobile, open);
  const group =
    GROUP_GAMES.has(game) && GROUP_TITLE_KEYS[game] ? groupAddress(config.communityGroups[game] ?? "", config.communityGroupHost) : null;
  if (group) actions["game.openqqgroup"] = opener(group, open);
  return actions;
}
