import { createApiClient } from "./client";
import { KeptTokenStorage } from "./keptToken";
import { settings } from "../settings";

export { ApiError } from "./errors";
export type { ApiClient, QueryParams, RequestOptions } from "./client";

/** Where the client keeps its token: memory, and the back end's credential store. */
export const tokenStorage = new KeptTokenStorage();

/** The page's one client of the API service. */
export const api = createApiClient({
  baseUrl: settings.apiBase,
  fetch: (input, init) => fetch(input, init),
  storage: tokenStorage,
});
