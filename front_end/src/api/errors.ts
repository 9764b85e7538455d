/** A failure of a request to the API service; `message` is always fit to show. */
export class ApiError extends Error {
  code?: string | number;
  status?: number;
  details?: unknown;
  /** The text the user does not see, kept for error reports. */
  debugMessage?: string;
  network = false;

  constructor(message: string, init: Partial<Pick<ApiError, "code" | "status" | "details" | "debugMessage" | "network">> = {}) {
    super(message);
    this.name = "ApiError";
    Object.assign(this, init);
  }
}

/**
 * The text a failure may show the player: the API client's own message
 * (always written for the player) or the caller's fallback. Any other
 * thrown value — a script error on an answer of the wrong form, a browser
 * failure — carries wording meant for developers, so it never reaches the
 * screen.
 */
export function shownMessage(error: unknown, fallback: string): string {
  return error instanceof ApiError && error.message !== "" ? error.message : fallback;
}
