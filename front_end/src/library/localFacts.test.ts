import { describe, expect, it } from "vitest";
import { recordedAnswer } from "../test/wire";
import { createLocalFacts } from "./localFacts";

describe("local facts", () => {
  it("reads once per folder, measures when no size is known, and measures again after a change", async () => {
    const calls: string[] = [];
    // Steam knew when it was last played but not its size.
    let facts: unknown = { ...recordedAnswer<object>("game_local_facts", "steam"), sizeBytes: null, lastPlayed: 1_700_000_000 };
    let measured: unknown = 5 * 1073741824;
    const store = createLocalFacts(async <T>(command: string, args: Record<string, unknown>) => {
      calls.push(`${command} ${String(args.installPath)}`);
      if (command === "game_local_facts") return facts as T;
      if (measured instanceof Error) throw measured;
      return measured as T;
    });
    await store.want("poe2", "C:\\Games\\PoE2\\");
    await store.want("poe2", "c:/games/poe2");
    const key = store.keyOf("poe2", "C:\\Games\\PoE2");
    expect(store.store.getState().facts[key]).toEqual({ sizeBytes: 5 * 1073741824, lastPlayed: 1_700_000_000, measuring: false });
    expect(calls).toEqual(["game_local_facts C:\\Games\\PoE2\\", "measure_install_size C:\\Games\\PoE2\\"]);

    measured = new Error("gone");
    await store.filesChanged("poe2", "C:\\Games\\PoE2");
    expect(store.store.getState().facts[key]).toEqual({ sizeBytes: null, lastPlayed: 1_700_000_000, measuring: false });
    expect(calls.at(-1)).toBe("measure_install_size C:\\Games\\PoE2");

    facts = { ...recordedAnswer<object>("game_local_facts", "unknown"), sizeBytes: 2048 };
    await store.want("lostark", "/g/la");
    expect(store.store.getState().facts[store.keyOf("lostark", "/g/la")]).toEqual({ sizeBytes: 2048, lastPlayed: null, measuring: false });
    expect(calls.filter((c) => c.startsWith("measure_install_size /g/la"))).toEqual([]);
  });

  it("lets a later read win over an earlier one still running", async () => {
    const answers: Array<(v: unknown) => void> = [];
    const store = createLocalFacts(<T>(command: string) =>
      command === "game_local_facts" ? Promise.resolve(recordedAnswer<T>("game_local_facts", "unknown")) : new Promise<T>((resolve) => answers.push(resolve as (v: unknown) => void)),
    );
    const first = store.want("pbz", "/g/p");
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
    const second = store.filesChanged("pbz", "/g/p");
    await new Promise((r) => setTimeout(r, 0));
    answers[1]!(200);
    answers[0]!(100);
    await Promise.all([first, second]);
    expect(store.store.getState().facts[store.keyOf("pbz", "/g/p")]?.sizeBytes).toBe(200);
  });
});
