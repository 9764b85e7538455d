import { describe, expect, it } from "vitest";
import { createRuntimeRecords } from "./runtimeRecords";

const waiting = { state: "waiting", detail: { reason: "gameRunning" } };
const placed = { state: "placed", detail: null };

/** A back end whose `runtime_status` answers when the test says. */
function scene() {
  const pending: { args: Record<string, unknown> | undefined; answer: (raw: unknown) => void; refuse: () => void }[] = [];
  const store = createRuntimeRecords({
    invoke: (cmd, args) => {
      if (cmd !== "runtime_status") return Promise.reject(new Error(`unexpected ${cmd}`));
      return new Promise((resolve, reject) => pending.push({ args, answer: resolve, refuse: () => reject(new Error("no runtime")) }));
    },
  });
  let changes = 0;
  store.subscribe(() => changes++);
  return { store, pending, changes: () => changes };
}

describe("game runtime records", () => {
  it("a status read fills the record of its folder, the folder compared as the library does", async () => {
    const s = scene();
    const read = s.store.read("pbz", "D:\\Games\\Vevidov");
    expect(s.pending[0].args).toEqual({ game: "pbz", root: "D:\\Games\\Vevidov" });
    s.pending[0].answer(waiting);
    expect(await read).toEqual(waiting);
    expect(s.store.records()).toEqual([{ game: "pbz", root: "D:\\Games\\Vevidov", record: waiting }]);
    expect(s.store.recordOf("pbz", "d:/games/vevidov/")).toEqual(waiting);
    expect(s.changes()).toBe(1);
  });

  it("an event that arrives while a read runs keeps its record", async () => {
    const s = scene();
    const read = s.store.read("pbz", "/g/v");
    s.store.event({ game: "pbz", root: "/g/v", ...placed });
    s.pending[0].answer(waiting);
    expect(await read).toEqual(placed);
    expect(s.store.recordOf("pbz", "/g/v")).toEqual(placed);
  });

  it("overlapping reads of one folder share one call; a failed read changes nothing", async () => {
    const s = scene();
    const first = s.store.read("pbz", "/g/v");
    const second = s.store.read("pbz", "/g/v");
    expect(s.pending).toHaveLength(1);
    s.pending[0].refuse();
    await expect(first).rejects.toThrow("no runtime");
    await expect(second).rejects.toThrow("no runtime");
    expect(s.store.records()).toEqual([]);
    // Not a record: ignored.
    s.store.event({ game: "pbz", root: "/g/v", state: "sleeping" });
    s.store.event({ root: "/g/v", ...placed });
    expect(s.changes()).toBe(0);
  });
});
