import { GAME_NAMES, type GameKey } from "../app/games";
import { platformName, topLeadReason, type Candidate, type Lead } from "./candidates";
import { isTaiwanRegion, type Region } from "./regions";
import { resolveRegion } from "./targets";
import { hasUsableTools, type RowTool } from "./toolBadges";

// The library rows of a game: one per region, found, scanning, lead or not found.

export type RowStatus = "found" | "scanning" | "lead" | "notFound";

export interface LibraryRow {
  game: GameKey;
  gameName: string;
  regionId: number;
  regionName: string;
  platformName: string | null;
  status: RowStatus;
  installRoot: string | null;
  lead: string | null;
  /** The region's tools; none are known until the tool catalogue and localization flows answer. */
  tools: RowTool[];
}

export type Finding = { state: "loading" } | { state: "done"; candidates: Candidate[] };

export function libraryRows(game: GameKey, regions: readonly Region[], finding: Finding, leads: readonly Lead[], gameName = GAME_NAMES[game]): LibraryRow[] {
  return regions
    .filter((region) => !isTaiwanRegion(region))
    .map((region) => {
      const row: LibraryRow = { game, gameName, regionId: region.id, regionName: region.name, platformName: null, status: "notFound", installRoot: null, lead: null, tools: [] };
      if (finding.state === "loading") return { ...row, status: "scanning" };
      const found = finding.candidates.find((c) => resolveRegion(c, regions) === region.id);
      if (found) return { ...row, status: "found", installRoot: found.path, platformName: platformName(found) };
      const reasons = leads
        .filter((l) => {
          const key = l.regionHint?.key;
          return key === undefined ? regions.length === 1 : regions.find((r) => r.key === key || r.client === key)?.id === region.id;
        })
        .map((l) => l.reason);
      const reason = topLeadReason(reasons);
      return reason ? { ...row, status: "lead", lead: reason } : row;
    });
}

/** Rows shown under "本机游戏": found, or a lead that is more than a missing shortcut target. */
export function isLocalRow(row: LibraryRow): boolean {
  return (row.status === "found" || (row.status === "lead" && row.lead !== "targetMissing")) && hasUsableTools(row.tools);
}
