// The reconnect back-off of a signed-in user whose silent sign-in failed for
// a reason that may pass (network, 408, 429, 5xx).

export const RECONNECT_DELAYS_MS: readonly number[] = [10_000, 30_000, 60_000, 120_000, 300_000];
/** A passive reconnect (focus, page shown, network back) waits this long after the last try began. */
export const PASSIVE_RECONNECT_GAP_MS = 10_000;

/** The delay before retry number `attempt` (0-based): ±20 %, whole milliseconds; the last delay repeats. */
export function reconnectDelay(attempt: number, random: () => number): number {
  const base = RECONNECT_DELAYS_MS[Math.min(Math.max(0, attempt), RECONNECT_DELAYS_MS.length - 1)]!;
  return Math.round(base * (0.8 + 0.4 * random()));
}

/** Whether a failed silent sign-in is worth retrying while the token is still valid. */
export function isRetriableFailure(error: unknown): boolean {
  if (typeof error !== "object" || error === null) return false;
  const e = error as { network?: unknown; status?: unknown };
  if (e.network === true) return true;
  const status = typeof e.status === "number" ? e.status : null;
  return status === 408 || status === 429 || (status !== null && status >= 500);
}
