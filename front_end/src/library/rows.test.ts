import { describe, expect, it } from "vitest";
import { readCandidates, readLeads } from "./candidates";
import { BUILT_IN_REGIONS } from "./regions";
import { isLocalRow, libraryRows } from "./rows";

describe("library rows", () => {
  it("marks each region found, scanning, lead or not found", () => {
    const candidates = readCandidates([{ path: "D:\\Steam\\steamapps\\common\\PoE2", source: "steam" }]);
    const leads = readLeads([
      { id: "a", reason: "targetMissing", regionHint: { key: "epic" } },
      { id: "b", reason: "launcherOnly", regionHint: { key: "official" } },
      { id: "c", reason: "noGameFiles", regionHint: { key: "official" } },
    ]);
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
      { state: "done", candidates: readCandidates([{ path: "/s/steamapps/common/Path of Exile", source: "steam", regionHint: { key: "steam", basis: "Steam 版" } }]) },
      readLeads([{ id: "o", reason: "noGameFiles", regionHint: { key: "official" } }]),
    );
    expect(poe1.map((r) => [r.regionId, r.status, r.lead])).toEqual([
      [2, "lead", "noGameFiles"],
      [5, "found", null],
    ]);
    expect(libraryRows("pbz", BUILT_IN_REGIONS.pbz, { state: "done", candidates: [] }, [])[0]!.status).toBe("notFound");
  });
});
