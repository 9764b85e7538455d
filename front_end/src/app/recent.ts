import { create } from "zustand";
import { t } from "../i18n/t";

export interface RecentEntry {
  game: string;
  regionId: number;
  name: string;
  regionName: string;
  platformName?: string | null;
  icon?: string | null;
  pinned: boolean;
  busy?: boolean;
  hasUpdate?: boolean;
}

export interface RecentActions {
  pin: (entry: RecentEntry) => void;
  unpin: (entry: RecentEntry) => void;
  remove: (entry: RecentEntry) => void;
}

interface RecentState {
  entries: readonly RecentEntry[];
  actions: RecentActions;
  setEntries: (entries: readonly RecentEntry[]) => void;
  setActions: (actions: RecentActions) => void;
}

const NO_ACTIONS: RecentActions = { pin: () => {}, unpin: () => {}, remove: () => {} };

/** The sidebar's recent games; the game library keeps the list and its actions. */
export const useRecentGames = create<RecentState>((set) => ({
  entries: [],
  actions: NO_ACTIONS,
  setEntries: (entries) => set({ entries }),
  setActions: (actions) => set({ actions }),
}));

export function entryKey(entry: Pick<RecentEntry, "game" | "regionId">): string {
  return `${entry.game}:${entry.regionId}`;
}

/** Pinned entries first, then the others, each group in the given order. */
export function orderRecent(entries: readonly RecentEntry[]): RecentEntry[] {
  return [...entries.filter((e) => e.pinned), ...entries.filter((e) => !e.pinned)];
}

/** The entry's second line: region and platform, or the region alone when it already names the platform. */
export function entrySubline(entry: Pick<RecentEntry, "regionName" | "platformName">): string {
  const platform = entry.platformName ?? "";
  if (platform === "" || entry.regionName.includes(platform)) return entry.regionName;
  return t("nav.item.sub", { region: entry.regionName, platform }) ?? entry.regionName;
}
