import { describe, expect, it } from "vitest";
import { foundInstalls, foundLeads } from "../test/finderKit";
import { readCandidates, readLeads } from "./candidates";
import { BUILT_IN_REGIONS } from "./regions";
import { homeSections, isLocalRow, libraryRows, type LibraryRow } from "./rows";

describe("library rows", () => {
  it("marks each region found, scanning, lead or not found", () => {
    const candidates = readCandidates(foundInstalls([{ path: "D:\\Steam\\steamapps\\common\\PoE2", source: "steam" }]));
    const leads = readLeads(foundLeads([
      { id: "a", reason: "targetMissing", regionHint: { key: "epic" } },
      { id: "b", reason: "launcherOnly", regionHint: { key: "official" } },
      { id: "c", reason: "noGameFiles", regionHint: { key: "official" } },
    ]));
    const rows = libraryRows("poe2", BUILT_IN_REGIONS.poe2, { state: "done", candidates }, leads);
    expect(rows.map((r) => [r.regionId, r.status, r.lead, r.platformName])).toEqual([
      [9011, "found", null, "Steam"],
      [9012, "lead", "targetMissing", null],
      [9013, "lead", "noGameFiles", null],
    ]);
    expect(rows.map(isLocalRow)).toEqual([true, false, true]);
    expect(libraryRows("poe2", BUILT_IN_REGIONS.poe2, { state: "loading" }, []).every((r) => r.status === "scanning")).toBe(true);
    // Path of Exile's installs land on the region their finder hint names.
    const poe1 = libraryRows(
      "poe1",
      BUILT_IN_REGIONS.poe1,
      { state: "done", candidates: readCandidates(foundInstalls([{ path: "/s/steamapps/common/Path of Exile", source: "steam", regionHint: { key: "steam", basis: "Steam 版" } }])) },
      readLeads(foundLeads([{ id: "o", reason: "noGameFiles", regionHint: { key: "official" } }])),
    );
    expect(poe1.map((r) => [r.regionId, r.status, r.lead])).toEqual([
      [2, "lead", "noGameFiles"],
      [5, "found", null],
    ]);
    expect(libraryRows("pbz", BUILT_IN_REGIONS.pbz, { state: "done", candidates: [] }, [])[0]!.status).toBe("notFound");
  });

  it("places Throne and Liberty's installs and leads by what they are, its regions carrying no keys", () => {
    const steam = { path: "/home/p/.local/share/Steam/steamapps/common/Throne and Liberty", source: "steam", regionHint: { key: "global", basis: "Steam 版" } };
    const vk = { path: "C:\\Games\\TL", source: "vkplay", regionHint: { key: "ru" } };
    const cases: Array<[string, unknown[], unknown[], Array<[number, string, string | null]>]> = [
      ["a Steam install is the international region", [steam], [], [[1, "found", null], [2, "notFound", null]]],
      ["a VK Play install is the Russian region", [vk], [], [[1, "notFound", null], [2, "found", null]]],
      ["both at once", [vk, steam], [], [[1, "found", null], [2, "found", null]]],
      ["a Steam install found in its library by a shortcut", [{ path: steam.path, source: "shortcut" }], [], [[1, "found", null], [2, "notFound", null]]],
      ["a VK Play record without its files", [], [{ id: "v", reason: "noGameFiles", source: "vkplay", regionHint: { key: "ru" } }], [[1, "notFound", null], [2, "lead", "noGameFiles"]]],
      ["a folder nothing places", [{ path: "D:\\TL", source: "manual" }], [], [[1, "notFound", null], [2, "notFound", null]]],
    ];
    for (const [name, found, leads, expected] of cases) {
      const rows = libraryRows("throneAndLiberty", BUILT_IN_REGIONS.throneAndLiberty, { state: "done", candidates: readCandidates(foundInstalls(found as Array<Record<string, unknown>>)) }, readLeads(foundLeads(leads as Array<Record<string, unknown>>)));
      expect(rows.map((r) => [r.regionId, r.status, r.lead]), name).toEqual(expected);
    }
  });

  it("counts only the installs drawn as cards and keeps a game's other regions reachable", () => {
    const tool = (status: string) => [{ key: "localization", kind: "localization" as const, name: "汉化", icon: null, status }];
    const row = (game: LibraryRow["game"], regionId: number, status: LibraryRow["status"], tools: LibraryRow["tools"], lead: string | null = null): LibraryRow => ({
      game,
      gameName: game,
      regionId,
      regionName: `r${regionId}`,
      platformName: null,
      status,
      installRoot: status === "found" ? "/g" : null,
      lead,
      tools,
    });
    const rows: LibraryRow[] = [
      row("lostark", 1, "found", tool("available")),
      row("lostark", 2, "notFound", tool("available")),
      row("lostark", 3, "notFound", tool("unknown")),
      // Found, but its only tool is not open yet: neither a card nor counted.
      row("poe1", 2, "found", tool("pending")),
      row("poe1", 5, "found", tool("pending")),
      row("poe2", 9011, "found", tool("comingSoon")),
      // A lead is a card but not a found install.
      row("poe2", 9013, "lead", tool("available"), "noGameFiles"),
      // A missing shortcut target is no card; the region stays reachable.
      row("poe2", 9012, "lead", tool("available"), "targetMissing"),
      row("pbz", 9031, "notFound", []),
      row("aion2", 9001, "scanning", []),
    ];
    const sections = homeSections(rows);
    expect(sections.local.map((r) => `${r.game}:${r.regionId}`)).toEqual(["lostark:1", "poe2:9013"]);
    expect(sections.found).toBe(1);
    expect(sections.scanning).toBe(true);
    expect(Object.fromEntries([...sections.others].map(([game, regions]) => [game, regions.map((r) => r.regionId)]))).toEqual({
      lostark: [2, 3],
      poe2: [9012],
      pbz: [9031],
    });
  });
});
