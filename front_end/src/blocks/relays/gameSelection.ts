// The installation a game page has selected, as the game relay last saw it
// in the game state. The relays of the managed mods, saves, configuration,
// logs, caches and downloads act on this installation only: they read it
// here and follow its changes, so a page cannot point them at another one.
//
// One entry per game key; `null` means no verified installation (none
// selected yet, the selection needs the player, or the page went away).

type Listener = (installId: string | null) => void;

const selections = new Map<string, string | null>();
const listeners = new Map<string, Set<Listener>>();

/** The installation identifier the game's page has selected, or null. */
export function currentInstallId(game: string): string | null {
  return selections.get(game) ?? null;
}

/**
 * Records the game's selected installation; listeners hear only a change.
 * The game relay calls it with every newer state and with null when the
 * page closes.
 */
export function setSelectedInstallId(game: string, installId: string | null): void {
  const previous = selections.get(game) ?? null;
  if (installId === null) selections.delete(game);
  else selections.set(game, installId);
  if (previous === installId) return;
  for (const listener of [...(listeners.get(game) ?? [])]) listener(installId);
}

/** Follows changes of the game's selected installation; returns the unsubscribe. */
export function subscribeInstallId(game: string, listener: Listener): () => void {
  let set = listeners.get(game);
  if (!set) {
    set = new Set();
    listeners.set(game, set);
  }
  set.add(listener);
  return () => {
    const current = listeners.get(game);
    current?.delete(listener);
    if (current && current.size === 0) listeners.delete(game);
  };
}

/** The selected installation of a game state answer: set only when verified ("ready"). */
export function installIdOfState(state: unknown): string | null {
  if (typeof state !== "object" || state === null) return null;
  const selection = (state as { selection?: unknown }).selection;
  if (typeof selection !== "object" || selection === null) return null;
  const { installId, installState } = selection as { installId?: unknown; installState?: unknown };
  if (installState === "select_required") return null;
  return typeof installId === "string" && installId.length > 0 ? installId : null;
}
