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
