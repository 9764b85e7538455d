// The peek cache keeps only the newest peek's answer, and the prefetcher
// prepares one offered page at a time, "gta6" before "pbz", each release
// number once, starting two frames after it starts.
import { describe, expect, it } from "vitest";
import { createPeekCache, createPrefetcher, startPeeking, type PermitAnswer } from "./peekCache";

function deferred<T>() {
  let resolve: (value: T) => void = () => undefined;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const available = (seq: number, eligible = true): PermitAnswer => ({ kind: "available", seq, eligible, expiresAt: "x" });

describe("peek cache", () => {
  it("stores only the answer of the newest peek and tells listeners", async () => {
    const answers: Array<ReturnType<typeof deferred<PermitAnswer>>> = [];
    const cache = createPeekCache(() => {
      const d = deferred<PermitAnswer>();
      answers.push(d);
      return d.promise;
    });
    const heard: Array<[string, string]> = [];
    cache.subscribe((game, answer) => heard.push([game, answer.kind]));
    const older = cache.peek("gta6");
    const newer = cache.peek("gta6");
    answers[1]!.resolve(available(3));
    await newer;
    answers[0]!.resolve({ kind: "disabled", seq: 2 });
    await expect(older).resolves.toMatchObject({ kind: "available" });
    expect(cache.latest("gta6")).toMatchObject({ kind: "available", seq: 3 });
    expect(heard).toEqual([["gta6", "available"]]);
  });

  it("counts a failed peek as unavailable", async () => {
    const cache = createPeekCache(() => Promise.reject(new Error("no bridge")));
    await expect(cache.peek("pbz")).resolves.toEqual({ kind: "unavailable" });
  });

  it("peeks both games once the list event stands, and on every event", async () => {
    const asked: string[] = [];
    const cache = createPeekCache(async (game) => {
      asked.push(game);
      return { kind: "unavailable" };
    });
    let fire: () => void = () => undefined;
    const stop = await startPeeking(cache, async (event, handler) => {
      expect(event).toBe("block-list-updated");
      fire = handler;
      return () => undefined;
    });
    expect(asked).toEqual(["gta6", "pbz"]);
    fire();
    expect(asked).toEqual(["gta6", "pbz", "gta6", "pbz"]);
    stop();
  });
});

describe("prefetcher", () => {
  it("prepares one page at a time in order, each release once, and again for a new release", async () => {
    const offers = new Map<string, PermitAnswer>([
      ["gta6", available(4)],
      ["pbz", available(7)],
    ]);
    const cache = createPeekCache(async (game) => offers.get(game) ?? { kind: "unavailable" });
    await cache.peek("gta6");
    await cache.peek("pbz");
    const running: Array<{ game: string; done: ReturnType<typeof deferred<void>> }> = [];
    const frames: Array<() => void> = [];
    const prefetcher = createPrefetcher(
      cache,
      (game) => {
        const done = deferred<void>();
        running.push({ game, done });
        return done.promise;
      },
      (fn) => frames.push(fn),
    );
    const stop = prefetcher.start();
    expect(running).toHaveLength(0);
    frames.shift()!();
    expect(running).toHaveLength(0);
    frames.shift()!();
    expect(running.map((r) => r.game)).toEqual(["gta6"]);
    // A change while one runs waits for it.
    await cache.peek("pbz");
    expect(running).toHaveLength(1);
    running[0]!.done.resolve();
    await Promise.resolve();
    await Promise.resolve();
    expect(running.map((r) => r.game)).toEqual(["gta6", "pbz"]);
    running[1]!.done.resolve();
    await new Promise((r) => setTimeout(r, 0));
    // Nothing new: no further call.
    await cache.peek("gta6");
    expect(running).toHaveLength(2);
    offers.set("gta6", available(5));
    await cache.peek("gta6");
    expect(running.map((r) => r.game)).toEqual(["gta6", "pbz", "gta6"]);
    expect(prefetcher.prefetched("gta6")).toEqual([4, 5]);
    stop();
  });

  it.each([
    { name: "not eligible", answer: available(4, false) },
    { name: "disabled", answer: { kind: "disabled", seq: 4 } },
    { name: "no number", answer: { kind: "available", eligible: true } },
  ])("prepares nothing when the offer is $name", async ({ answer }) => {
    const cache = createPeekCache(async () => answer);
    await cache.peek("gta6");
    await cache.peek("pbz");
    const asked: string[] = [];
    const prefetcher = createPrefetcher(cache, async (game) => void asked.push(game), (fn) => fn());
    const stop = prefetcher.start();
    await Promise.resolve();
    expect(asked).toEqual([]);
    stop();
  });
});
