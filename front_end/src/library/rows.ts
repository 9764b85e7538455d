import { GAME_NAMES, type GameKey } from "../app/games";
import { platformName, topLeadReason, type Candidate, type Lead } from "./candidates";
import { isTaiwanRegion, type Region } from "./regions";
import { gameRuleRegion, resolveRegion } from "./targets";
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
  /** What the card says of the installed localization; none until it is known. */
  localization?: { key: string; version?: string } | null;
}

export type Finding = { state: "loading" } | { state: "done"; candidates: Candidate[] };

export function libraryRows(game: GameKey, regions: readonly Region[], finding: Finding, leads: readonly Lead[], gameName = GAME_NAMES[game]): LibraryRow[] {
  return regions
    .filter((region) => !isTaiwanRegion(region))
    .map((region) => {
      const row: LibraryRow = { game, gameName, regionId: region.id, regionName: region.name, platformName: null, status: "notFound", installRoot: null, lead: null, tools: [] };
      if (finding.state === "loading") return { ...row, status: "scanning" };
      const found = finding.candidates.find((c) => resolveRegion(c, regions, game) === region.id);
      if (found) return { ...row, status: "found", installRoot: found.path, platformName: platformName(found) };
      const reasons = leads
        .filter((l) => {
          const key = l.regionHint?.key;
          if (key === undefined && regions.length === 1) return true;
          const byKey = key === undefined ? undefined : regions.find((r) => r.key === key || r.client === key);
          return (byKey?.id ?? gameRuleRegion(game, key, l.source, regions)) === region.id;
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

/** A region offered under "其他支持的游戏". */
export interface OtherRegion {
  regionId: number;
  regionName: string;
}

export interface HomeSections {
  /** The cards under "本机游戏". */
  local: LibraryRow[];
  /** The installs the scan line counts: the found rows among the cards, so the count never names a card that is not drawn. */
  found: number;
  scanning: boolean;
  /** Per game, its rows that are not cards, not scanning and have a usable tool. */
  others: Map<GameKey, OtherRegion[]>;
}

/**
 * Splits the rows of every game into the home page's sections by one rule:
 * a row is a card when `isLocalRow` holds, and is counted as a found install
 * only then; a game with a card keeps its other regions reachable below.
 */
export function homeSections(rows: readonly LibraryRow[]): HomeSections {
  const local = rows.filter(isLocalRow);
  const others = new Map<GameKey, OtherRegion[]>();
  for (const row of rows) {
    if (isLocalRow(row) || row.status === "scanning" || !hasUsableTools(row.tools)) continue;
    const regions = others.get(row.game) ?? [];
    regions.push({ regionId: row.regionId, regionName: row.regionName });
    others.set(row.game, regions);
  }
  return {
    local,
    found: local.filter((row) => row.status === "found").length,
    scanning: rows.some((row) => row.status === "scanning"),
    others,
  };
}
