import { beforeEach, describe, expect, it } from "vitest";
import { resolveRoute, useRouteStore, type Route, type RouteContext } from "./route";
import { openGame, reconcileGta6Placeholder, setRegionMemory, useGamesStore, goLibrary } from "./navigator";
import type { ListedGame } from "./games";

const listed: ListedGame[] = [
  { key: "poe1", live: true },
  { key: "pbz", live: false },
  { key: "gta6", live: false },
];

function ctx(games: ListedGame[] | null, accountLinkEnabled = false): RouteContext {
  return { games, accountLinkEnabled, rememberedRegion: (g) => (g === "gta6" ? 9 : 1) };
}

describe("resolveRoute", () => {
  const cases: Array<{ name: string; route: Route; c: RouteContext; shown: Route }> = [
    { name: "account link while off", route: { kind: "accountLink" }, c: ctx(listed), shown: { kind: "library" } },
    { name: "account link while on", route: { kind: "accountLink" }, c: ctx(listed, true), shown: { kind: "accountLink" } },
    { name: "library with highlight", route: { kind: "library", flash: "poe1:1" }, c: ctx(null), shown: { kind: "library", flash: "poe1:1" } },
    { name: "gta6 game page", route: { kind: "game", game: "gta6", regionId: 3 }, c: ctx(listed), shown: { kind: "game", game: "gta6", regionId: 3 } },
    { name: "gta6 placeholder, list unknown", route: { kind: "placeholder", name: "gta6" }, c: ctx(null), shown: { kind: "game", game: "gta6", regionId: 9 } },
    { name: "gta6 placeholder, live", route: { kind: "placeholder", name: "gta6" }, c: ctx([{ key: "gta6", live: true }]), shown: { kind: "game", game: "gta6", regionId: 9 } },
    { name: "gta6 placeholder, not live", route: { kind: "placeholder", name: "gta6" }, c: ctx(listed), shown: { kind: "placeholder", name: "gta6" } },
    { name: "game, list unknown", route: { kind: "game", game: "poe2", regionId: 1 }, c: ctx(null), shown: { kind: "game", game: "poe2", regionId: 1 } },
    { name: "game missing from list", route: { kind: "game", game: "poe2", regionId: 1 }, c: ctx(listed), shown: { kind: "library" } },
    { name: "game listed, not live", route: { kind: "game", game: "pbz", regionId: 1 }, c: ctx(listed), shown: { kind: "placeholder", name: "pbz" } },
    { name: "game live", route: { kind: "game", game: "poe1", regionId: 2 }, c: ctx(listed), shown: { kind: "game", game: "poe1", regionId: 2 } },
    { name: "placeholder missing from list", route: { kind: "placeholder", name: "aion2" }, c: ctx(listed), shown: { kind: "library" } },
    { name: "placeholder listed", route: { kind: "placeholder", name: "pbz" }, c: ctx(listed), shown: { kind: "placeholder", name: "pbz" } },
  ];
  it.each(cases)("$name", ({ route, c, shown }) => {
    expect(resolveRoute(route, c)).toEqual(shown);
  });
});

describe("navigator", () => {
  beforeEach(() => {
    useRouteStore.setState({ route: { kind: "library" } });
    useGamesStore.setState({ games: listed });
    setRegionMemory((g) => (g === "poe1" ? 4 : null));
  });

  it("opens a game in its remembered region when none is named", () => {
    openGame("poe1");
    expect(useRouteStore.getState().route).toEqual({ kind: "game", game: "poe1", regionId: 4 });
    openGame("poe1", 2);
    expect(useRouteStore.getState().route).toEqual({ kind: "game", game: "poe1", regionId: 2 });
  });

  it("stores the resolved route when the game cannot open", () => {
    openGame("pbz", 1);
    expect(useRouteStore.getState().route).toEqual({ kind: "placeholder", name: "pbz" });
    openGame("poe2");
    expect(useRouteStore.getState().route).toEqual({ kind: "library" });
  });

  it("turns the gta6 placeholder into its page once the game is live", () => {
    useRouteStore.setState({ route: { kind: "placeholder", name: "gta6" } });
    reconcileGta6Placeholder();
    expect(useRouteStore.getState().route).toEqual({ kind: "placeholder", name: "gta6" });
    useGamesStore.setState({ games: [{ key: "gta6", live: true }] });
    reconcileGta6Placeholder();
    expect(useRouteStore.getState().route).toEqual({ kind: "game", game: "gta6", regionId: 0 });
  });

  it("goes home with an optional highlight", () => {
    goLibrary("poe1:4");
    expect(useRouteStore.getState().route).toEqual({ kind: "library", flash: "poe1:4" });
  });
});
