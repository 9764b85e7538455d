import { describe, expect, it } from "vitest";
import { heldToRecords, recordedAnswer } from "../test/wire";
import { createRuntimeRecords } from "./runtimeRecords";

const waiting = recordedAnswer<{ state: string; detail: object }>("runtime_status", "gameRunning");
const placed = recordedAnswer<{ state: string; detail: object }>("runtime_status", "placed");
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

/** A back end whose `runtime_status` answers when the test says. */
function scene() {
  const pending: { args: Record<string, unknown> | undefined; answer: (raw: unknown) => void; refuse: () => void }[] = [];
  const store = createRuntimeRecords({
    invoke: (cmd, args) => {
      if (cmd !== "runtime_status") return Promise.reject(new Error(`unexpected ${cmd}`));
      return heldToRecords(cmd, () => new Promise((resolve, reject) => pending.push({ args, answer: resolve, refuse: () => reject(new Error("no runtime")) })));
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

  it("a folder is read once per event connection, and once more on the next", async () => {
    const s = scene();
    const handlers: ((payload: unknown) => void)[] = [];
    const stop = s.store.listen((handler) => {
      handlers.push(handler);
      return () => handlers.splice(handlers.indexOf(handler), 1);
    });
    const first = s.store.read("pbz", "/g/v");
    s.pending[0].answer(waiting);
    expect(await first).toEqual(waiting);
    // The connection hears every change: the folder is not asked again.
    expect(await s.store.read("pbz", "/G/V/")).toEqual(waiting);
    expect(s.pending).toHaveLength(1);
    handlers[0]({ game: "pbz", root: "/g/v", ...placed });
    expect(await s.store.read("pbz", "/g/v")).toEqual(placed);
    expect(s.pending).toHaveLength(1);
    // Another folder is read once too.
    void s.store.read("pbz", "/g/other");
    expect(s.pending).toHaveLength(2);
    // A new connection may have missed events: each folder is read again, once.
    stop();
    expect(handlers).toHaveLength(0);
    s.store.listen((handler) => {
      handlers.push(handler);
      return () => {};
    });
    const again = s.store.read("pbz", "/g/v");
    expect(s.pending).toHaveLength(3);
    s.pending[2].answer(waiting);
    expect(await again).toEqual(waiting);
    void s.store.read("pbz", "/g/v");
    expect(s.pending).toHaveLength(3);
    // Without a connection nothing is heard, so every read asks.
    const bare = scene();
    void bare.store.read("pbz", "/g/v");
    bare.pending[0].answer(waiting);
    await settle();
    void bare.store.read("pbz", "/g/v");
    expect(bare.pending).toHaveLength(2);
  });
});
