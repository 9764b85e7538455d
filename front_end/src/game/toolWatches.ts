import { GAME_KEYS, type GameKey } from "../app/games";
import { platformName } from "../library/candidates";
import type { Region } from "../library/regions";
import type { Finding } from "../library/rows";
import { resolveRegion } from "../library/targets";
import type { WatchedInstall } from "./toolAutomation";
import { toolRegionKey, type Tool } from "./tools";

/**
 * The installs whose game processes the automation wants reported: every
 * found install of a game that has runtime tools, with the tool region key
 * its folder belongs to (null when the folder names no region).
 */
export function watchedInstalls(
  findings: Partial<Record<GameKey, Finding>>,
  tools: readonly Tool[],
  regions: Readonly<Record<GameKey, readonly Region[]>>,
): WatchedInstall[] {
  const withRuntimeTools = new Set(tools.filter((t) => t.kind === "runtime").map((t) => t.game));
  const list: WatchedInstall[] = [];
  for (const game of GAME_KEYS) {
    const finding = findings[game];
    if (!withRuntimeTools.has(game) || finding?.state !== "done") continue;
    for (const candidate of finding.candidates) {
      const resolved = resolveRegion(candidate, regions[game], game);
      const region = typeof resolved === "number" ? regions[game].find((r) => r.id === resolved) : undefined;
      list.push({
        game,
        region: region ? toolRegionKey(game, region) : null,
        installRoot: candidate.path,
        source: candidate.source,
        platform: platformName(candidate),
      });
    }
  }
  return list;
}
