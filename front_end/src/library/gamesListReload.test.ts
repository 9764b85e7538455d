// The games list the home page holds across a reload that fails: the list
// read before (its promotions, pictures and labels) stays, whatever the
// failure, and the built-in list stands in only while nothing was read yet.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { builtInGamesList, readGamesList } from "./gamesList";
import { loadGamesList, useLibrary } from "./libraryStore";

const json = { "content-type": "application/json" };
const SERVED = [
  { id: 11, name: "gta6", sort: 80, status: "live", label: "GTA6 · 电脑版", banner: "https://cdn.example/gta6.png" },
  { id: 2, name: "lostark", sort: 1, status: "live", icon: "https://cdn.example/la.png", cover: "https://cdn.example/la-cover.png", promo: { sort: 1, title: "命运方舟 美服汉化", cta: "去安装" } },
];

/** The service's answer to GET "games", given by `answer`, through `fetch`. */
function serveGames(answer: () => Response | Promise<Response>): void {
  vi.stubGlobal("fetch", async (input: RequestInfo | URL) =>
    new URL(String(input)).pathname.endsWith("/games") ? answer() : new Response(JSON.stringify({ message: "not found" }), { status: 404, headers: json }),
  );
}
const listed = () => new Response(JSON.stringify({ data: SERVED }), { status: 200, headers: json });

beforeEach(() => useLibrary.setState({ entries: null }));
afterEach(() => vi.unstubAllGlobals());

const failures: Array<[string, () => Response | Promise<Response>]> = [
  ["the service fails", () => new Response(JSON.stringify({ message: "" }), { status: 500, headers: json })],
  ["the network is gone", () => Promise.reject(new TypeError("Failed to fetch"))],
  ["the answer is no list", () => new Response(JSON.stringify({ data: { games: SERVED } }), { status: 200, headers: json })],
];

describe("a reload of the games list that fails", () => {
  it.each(failures)("keeps the list read before when %s", async (_label, failure) => {
    serveGames(listed);
    await loadGamesList();
    const held = useLibrary.getState().entries;
    expect(held).toEqual(readGamesList(SERVED));
    serveGames(failure);
    await loadGamesList();
    expect(useLibrary.getState().entries).toEqual(held);
    expect(useLibrary.getState().entries?.find((e) => e.name === "lostark")?.promo?.title).toBe("命运方舟 美服汉化");
  });

  it.each(failures)("stands in the built-in list when nothing was read yet and %s", async (_label, failure) => {
    serveGames(failure);
    await loadGamesList();
    expect(useLibrary.getState().entries).toEqual(builtInGamesList());
  });
});
