import type { GameKey } from "../app/games";

// The built-in regions of each game, used while a game's catalogue is not
// loaded. A region id of 9001 or more is a local id the catalogue does not know.

export interface Region {
  id: number;
  name: string;
  key?: string;
  client?: string;
}

export const BUILT_IN_REGIONS: Readonly<Record<GameKey, readonly Region[]>> = {
  lostark: [
    { id: 1, name: "美服", key: "us" },
    { id: 2, name: "俄服", key: "ru" },
    { id: 3, name: "国服", key: "cn" },
  ],
  throneAndLiberty: [
    { id: 1, name: "国际服" },
    { id: 2, name: "俄服" },
  ],
  // The keys are the region hints the finder gives Path of Exile's
  // installs, so that a found install lands on its region.
  poe1: [
    { id: 2, name: "国际服官服", key: "official" },
    { id: 5, name: "国际服Steam", key: "steam" },
  ],
  aion2: [
    { id: 9001, name: "PURPLE 版", client: "purple" },
    { id: 9003, name: "Steam 版", client: "steam" },
  ],
  poe2: [
    { id: 9011, name: "Steam 版", client: "steam" },
    { id: 9012, name: "Epic 版", client: "epic" },
    { id: 9013, name: "官方客户端", client: "official" },
  ],
  torchlightInfinite: [
    { id: 9021, name: "国服", key: "cn" },
    { id: 9022, name: "国际服", key: "intl" },
  ],
  pbz: [{ id: 9031, name: "Steam 版", client: "steam" }],
  gta6: [{ id: 9041, name: "GTA6" }],
};

/** Taiwanese regions are not supported. */
export function isTaiwanRegion(region: Pick<Region, "name" | "key">): boolean {
  return region.name.includes("台") || region.key === "tw";
}

/** The entry region: remembered, else current, else the first. */
export function entryRegion(regions: readonly Region[], remembered: number | null, current: number | null): number | null {
  if (remembered !== null && regions.some((r) => r.id === remembered)) return remembered;
  if (current !== null && regions.some((r) => r.id === current)) return current;
  return regions[0]?.id ?? null;
}
