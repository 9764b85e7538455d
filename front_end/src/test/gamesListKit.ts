import { vi } from "vitest";
import { loadGamesList } from "../library/libraryStore";

// The API service's games list as the maker services' stand-in answers
// GET "games" (id, the game key as name, sort, status), loaded through the
// library as the home page loads it.

const SERVED_GAMES = [
  { id: 11, name: "gta6", sort: 80, status: "live" },
  { id: 6, name: "pbz", sort: 6, status: "live" },
];

/** Answers the service's GET "games" (and nothing else) through `fetch`, and has the library read it. */
export async function loadServedGamesList(): Promise<void> {
  vi.stubGlobal("fetch", async (input: RequestInfo | URL) =>
    new URL(String(input)).pathname.endsWith("/games")
      ? new Response(JSON.stringify({ data: SERVED_GAMES }), { status: 200, headers: { "content-type": "application/json" } })
      : new Response(JSON.stringify({ message: "not found" }), { status: 404, headers: { "content-type": "application/json" } }),
  );
  await loadGamesList();
}
