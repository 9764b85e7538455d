import { useEffect } from "react";
import { useStore } from "zustand";
import { invoke } from "../ipc/core";
import { subscribe } from "../ipc/event";
import { formatLastPlayed, formatSize } from "./facts";
import { createLocalFacts, type LocalFacts } from "./localFacts";

/** The page's one store of install facts. */
export const localFacts = createLocalFacts((c, a) => invoke(c, a));

/** Re-reads an install's facts when the back end says its files changed; returns the unsubscriber. */
export function watchGameFiles(): () => void {
  return subscribe<{ game?: unknown; root?: unknown }>("game-files-changed", (p) => {
    if (typeof p?.game === "string" && typeof p.root === "string") void localFacts.filesChanged(p.game, p.root);
  });
}

/** The facts of one install, read the first time they are wanted. */
export function useLocalFacts(game: string, folder: string | null): LocalFacts | null {
  useEffect(() => {
    if (folder) void localFacts.want(game, folder);
  }, [game, folder]);
  return useStore(localFacts.store, (s) => (folder ? (s.facts[localFacts.keyOf(game, folder)] ?? null) : null));
}

/** Platform, size and last play joined with " · ". */
export function factsLine(platform: string | null, facts: LocalFacts | null, now = new Date()): string {
  const parts: string[] = [];
  if (platform) parts.push(platform);
  if (facts?.sizeBytes != null) parts.push(formatSize(facts.sizeBytes));
  if (facts?.lastPlayed != null) parts.push(formatLastPlayed(facts.lastPlayed, now));
  return parts.join(" · ");
}
