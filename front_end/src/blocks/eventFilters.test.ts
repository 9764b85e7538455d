// The event filters as the bridge uses them: judged at arrival, then again
// at posting time, so a late value never overtakes a newer one.
import { describe, expect, it } from "vitest";
import { createEventFilter, isPostableAutomaticBackup } from "./eventFilters";

/** Arrives every value, then posts them in `postOrder` (indexes); the posted values. */
function run(name: string, values: unknown[], postOrder = values.map((_, i) => i)): unknown[] {
  const filter = createEventFilter(name);
  const checks = values.map((value) => filter.arrive(value));
  const posted: unknown[] = [];
  for (const i of postOrder) if (checks[i]?.()) posted.push(values[i]);
  return posted;
}

describe("event filters", () => {
  it.each([
    {
      name: "game.changed drops a revision not above the last posted",
      event: "game.changed",
      values: [{ revision: 1 }, { revision: 1 }, { revision: 3 }, { revision: 2 }, "x"],
      posted: [{ revision: 1 }, { revision: 3 }],
    },
    {
      name: "task values are kept per operation",
      event: "download.changed",
      values: [
        { operationId: "a", revision: 2 },
        { operationId: "b", revision: 1 },
        { operationId: "a", revision: 2 },
        { operationId: "a", revision: 5 },
        { operationId: "c", revision: -1 },
        { operationId: 4, revision: 1 },
        { operationId: "d", revision: 1.5 },
      ],
      posted: [
        { operationId: "a", revision: 2 },
        { operationId: "b", revision: 1 },
        { operationId: "a", revision: 5 },
      ],
    },
    {
      name: "tool.changed is keyed by toolId",
      event: "tool.changed",
      values: [
        { toolId: "map", revision: 0 },
        { toolId: "map", revision: 0 },
        { operationId: "map", revision: 1 },
        { toolId: "map", revision: 1 },
      ],
      posted: [
        { toolId: "map", revision: 0 },
        { toolId: "map", revision: 1 },
      ],
    },
    {
      name: "ordinary save values are keyed like tasks",
      event: "save.changed",
      values: [
        { kind: "restore", operationId: "r", revision: 1 },
        { kind: "restore", operationId: "r", revision: 1 },
      ],
      posted: [{ kind: "restore", operationId: "r", revision: 1 }],
    },
    {
      name: "events without a filter pass",
      event: "window.focused",
      values: [{ at: "1" }, { at: "1" }],
      posted: [{ at: "1" }, { at: "1" }],
    },
  ])("$name", ({ event, values, posted }) => {
    expect(run(event, values)).toEqual(posted);
  });

  it("numbers folder-search progress by arrival: a late value is not posted after a newer one", () => {
    const values = [{ n: 1 }, { n: 2 }, { n: 3 }];
    // The second arrival's post comes after the third's.
    expect(run("game.foldersearchprogress", values, [0, 2, 1])).toEqual([{ n: 1 }, { n: 3 }]);
  });

  it("a late task value is not posted after a newer revision of its operation", () => {
    const values = [
      { operationId: "a", revision: 1 },
      { operationId: "a", revision: 2 },
    ];
    expect(run("managed.changed", values, [1, 0])).toEqual([{ operationId: "a", revision: 2 }]);
  });

  it.each([
    { name: "cleared", value: { automaticBackup: null }, postable: true },
    { name: "retrying on a full disk", value: { automaticBackup: { status: "retrying", reason: "disk_full" } }, postable: true },
    { name: "unprotected, file in use", value: { automaticBackup: { status: "unprotected", reason: "file_in_use" } }, postable: true },
    { name: "unprotected, other", value: { automaticBackup: { status: "unprotected", reason: "other" } }, postable: true },
    { name: "an unknown status", value: { automaticBackup: { status: "ok", reason: "other" } }, postable: false },
    { name: "an unknown reason", value: { automaticBackup: { status: "retrying", reason: "path" } }, postable: false },
    { name: "missing", value: {}, postable: false },
  ])("automatic backup: $name", ({ value, postable }) => {
    expect(isPostableAutomaticBackup(value)).toBe(postable);
    const posted = run("save.changed", [{ kind: "automatic-backup", ...value }]);
    expect(posted.length).toBe(postable ? 1 : 0);
  });
});
