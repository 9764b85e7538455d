import { describe, expect, it } from "vitest";
import { readFoundFolders } from "../pages/FolderSearchBar";
import type { WireAnswer } from "../ipc/wireForms";
import { recordedAnswer } from "../test/wire";
import { createFolderSearch, type FolderAnswer, type FolderSearchDeps, type FolderSearchStatus, type FoundFolder } from "./folderSearch";

interface Script {
  healthy?: boolean;
  found?: FoundFolder[] | Error;
  timedOut?: boolean;
  answers?: FolderAnswer[];
  accepts?: boolean;
}

function setup(script: Script) {
  const log: string[] = [];
  const answers = [...(script.answers ?? [])];
  let n = 0;
  const deps: FolderSearchDeps = {
    healthCheck: async () => {
      log.push("health");
      return script.healthy === true;
    },
    find: async (scanId) => {
      log.push(`find ${scanId}`);
      if (script.found instanceof Error) throw script.found;
      return { folders: script.found ?? [], timedOut: script.timedOut === true };
    },
    accept: async (path) => {
      log.push(`accept ${path}`);
      return script.accepts !== false;
    },
    ask: async (path) => {
      log.push(`ask ${path}`);
      return answers.shift() ?? "cancel";
    },
    cancelScan: (id) => log.push(`cancel ${id}`),
    newId: () => `s${++n}`,
    sameFolder: (a, b) => a.toLowerCase() === b.toLowerCase(),
  };
  return { search: createFolderSearch(deps), log };
}

describe("folder search", () => {
  it("ends in the status the check, the finder and the player decide", async () => {
    const cases: Array<[string, string | null, boolean, Script, FolderSearchStatus, string[]]> = [
      ["previous healthy", "/g/a", false, { healthy: true }, "healthy", ["health"]],
      ["found the previous again", "/g/a", false, { found: [{ path: "/G/A" }] }, "same", ["health", "find s1"]],
      ["nothing found", null, false, { found: [] }, "missing", ["find s1"]],
      ["nothing before time-out", "/g/a", false, { found: [], timedOut: true }, "incomplete", ["health", "find s1"]],
      ["one taken directly", null, false, { found: [{ path: "/g/b" }] }, "idle", ["find s1", "accept /g/b"]],
      ["one, confirmation required", null, true, { found: [{ path: "/g/b" }], answers: ["use"] }, "idle", ["find s1", "ask /g/b", "accept /g/b"]],
      ["one marked for confirmation", null, false, { found: [{ path: "/g/b", confirm: true }], answers: ["cancel"] }, "idle", ["find s1", "ask /g/b"]],
      ["second of two used", "/g/a", false, { found: [{ path: "/g/a" }, { path: "/g/b" }, { path: "/g/c" }], answers: ["next", "use"] }, "idle", ["health", "find s1", "ask /g/b", "ask /g/c", "accept /g/c"]],
      ["all declined, timed out", null, false, { found: [{ path: "/g/b" }, { path: "/g/c" }], answers: ["next", "next"], timedOut: true }, "incomplete", ["find s1", "ask /g/b", "ask /g/c"]],
      ["finder failed", null, false, { found: new Error("Command find_legacy_game_folder is not built yet") }, "failed", ["find s1"]],
      ["not accepted", null, false, { found: [{ path: "/g/b" }], accepts: false }, "failed", ["find s1", "accept /g/b"]],
    ];
    for (const [name, previous, confirmationRequired, script, status, log] of cases) {
      const s = setup(script);
      expect(await s.search.run({ previous, confirmationRequired }), name).toBe(status);
      expect(s.search.store.getState(), name).toEqual({ status, searchId: null });
      expect(s.log, name).toEqual(log);
    }
  });

  it("cancels the native scan once and ignores what the finder says afterwards", async () => {
    let release: (v: { folders: FoundFolder[]; timedOut: boolean }) => void = () => {};
    const log: string[] = [];
    const search = createFolderSearch({
      healthCheck: async () => false,
      find: () => new Promise((resolve) => (release = resolve)),
      accept: async (p) => (log.push(`accept ${p}`), true),
      ask: async () => "use",
      cancelScan: (id) => log.push(`cancel ${id}`),
      newId: () => "scan-1",
      sameFolder: (a, b) => a === b,
    });
    const running = search.run({ previous: null, confirmationRequired: false });
    await Promise.resolve();
    expect(search.store.getState()).toEqual({ status: "searching", searchId: "scan-1" });
    expect(await search.run({ previous: null, confirmationRequired: false })).toBe("searching");
    search.cancel();
    search.cancel();
    release({ folders: [{ path: "/g/b" }], timedOut: false });
    await running;
    expect(search.store.getState()).toEqual({ status: "idle", searchId: null });
    expect(log).toEqual(["cancel scan-1"]);
  });

  it("reads the finder's folders from the directories the back end names", () => {
    const found = recordedAnswer<WireAnswer<"find_legacy_game_folder">>("find_legacy_game_folder", "found");
    const [first] = found.folders;
    expect(readFoundFolders(found)).toEqual({ folders: [{ path: first!.directory }], timedOut: found.timedOut });
    const asked = { ...found, timedOut: true, folders: [{ ...first!, confirm: true }, { ...first!, directory: "/g/b" }] };
    expect(readFoundFolders(asked)).toEqual({ folders: [{ path: first!.directory, confirm: true }, { path: "/g/b" }], timedOut: true });
    expect(readFoundFolders(recordedAnswer("find_legacy_game_folder", "notFound"))).toEqual({ folders: [], timedOut: false });
    expect(readFoundFolders({ folders: ["/g/a", { path: "/g/b" }, 3], timedOut: false })).toEqual({ folders: [], timedOut: false });
    expect(readFoundFolders(null)).toEqual({ folders: [], timedOut: false });
  });
});
