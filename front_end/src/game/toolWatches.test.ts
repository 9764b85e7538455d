import { describe, expect, it } from "vitest";
import type { Candidate } from "../library/candidates";
import { BUILT_IN_REGIONS } from "../library/regions";
import { watchedInstalls } from "./toolWatches";
import { readTool, type Tool } from "./tools";

// Which found installs the automation asks the back end to watch.

const candidate = (path: string, source: Candidate["source"], regionKey?: string): Candidate => ({
  path,
  label: "",
  source,
  evidence: [],
  regionHint: regionKey ? { key: regionKey } : null,
  platformName: null,
  launch: null,
  exe: null,
  note: null,
});
const tool = (id: string, game: string, kind: string) => readTool({ id, game, kind, listed: true }) as Tool;

describe("watched installs", () => {
  it("are the found installs of games with runtime tools, with their tool region key", () => {
    const findings = {
      poe1: { state: "done" as const, candidates: [candidate("C:\\Steam\\steamapps\\common\\Path of Exile", "steam")] },
      aion2: { state: "done" as const, candidates: [candidate("D:\\AION2", "registry", "purple"), candidate("F:\\SteamLibrary\\steamapps\\common\\AION2", "steam")] },
      lostark: { state: "done" as const, candidates: [candidate("E:\\LOSTARK", "registry")] },
      throneAndLiberty: { state: "loading" as const },
    };
    const cases: Array<[string, Tool[], Array<[string, string | null, string]>]> = [
      ["no tools", [], []],
      ["content tools only", [tool("filter", "poe1", "content")], []],
      [
        "runtime tools",
        [tool("overlay", "poe1", "runtime"), tool("companion", "aion2", "runtime"), tool("tl", "throneAndLiberty", "runtime")],
        [
          // A folder that names no region of its game is watched without one.
          ["poe1", null, "C:\\Steam\\steamapps\\common\\Path of Exile"],
          ["aion2", "purple", "D:\\AION2"],
          ["aion2", "steam", "F:\\SteamLibrary\\steamapps\\common\\AION2"],
        ],
      ],
    ];
    for (const [name, tools, want] of cases) {
      expect(watchedInstalls(findings, tools, BUILT_IN_REGIONS).map((w) => [w.game, w.region, w.installRoot]), name).toEqual(want);
    }
  });
});
