import { createApiClient } from "./client";
import { settings } from "../settings";

export { ApiError } from "./errors";
export type { ApiClient, QueryParams, RequestOptions } from "./client";

/** The page's one client of the API service. */
export const api = createApiClient({
  baseUrl: settings.apiBase,
  fetch: (input, init) => fetch(input, init),
  storage: window.localStorage,
});
