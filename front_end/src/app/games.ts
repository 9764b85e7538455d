export const GAME_KEYS = ["lostark", "throneAndLiberty", "poe1", "aion2", "poe2", "torchlightInfinite", "pbz", "gta6"] as const;

export type GameKey = (typeof GAME_KEYS)[number];

export const GAME_NAMES: Readonly<Record<GameKey, string>> = {
  lostark: "命运方舟",
  throneAndLiberty: "王权与自由",
  poe1: "流放之路",
  aion2: "永恒之塔2",
  poe2: "流放之路 2",
  torchlightInfinite: "火炬之光：无限",
  pbz: "影之刃零",
  gta6: "GTA6",
};

export function isGameKey(value: unknown): value is GameKey {
  return typeof value === "string" && (GAME_KEYS as readonly string[]).includes(value);
}

/** A game as the games list names it: listed games are either live or not yet. */
export interface ListedGame {
  key: string;
  live: boolean;
}
