// What the block list offers each block game, as the last peek answered,
// and the prefetcher that prepares an offered page before it is opened.
//
// Only the answer of the newest peek of a game is kept (an older peek that
// answers late is dropped), and listeners hear of every stored answer. The
// prefetcher, while the home view is shown, prepares one page at a time:
// the first game, "gta6" before "pbz", whose answer is "available" and
// eligible with a release number not prepared yet.
export interface PermitAnswer {
  kind: string;
  [key: string]: unknown;
}

export const PREFETCH_ORDER = ["gta6", "pbz"] as const;

export interface PeekCache {
  peek(game: string): Promise<PermitAnswer>;
  latest(game: string): PermitAnswer | undefined;
  subscribe(listener: (game: string, answer: PermitAnswer) => void): () => void;
}

export function createPeekCache(ask: (game: string) => Promise<PermitAnswer>): PeekCache {
  const answers = new Map<string, PermitAnswer>();
  const counters = new Map<string, number>();
  const listeners = new Set<(game: string, answer: PermitAnswer) => void>();
  return {
    async peek(game) {
      const number = (counters.get(game) ?? 0) + 1;
      counters.set(game, number);
      let answer: PermitAnswer;
      try {
        answer = await ask(game);
      } catch {
        answer = { kind: "unavailable" };
      }
      if (counters.get(game) === number) {
        answers.set(game, answer);
        [...listeners].forEach((listener) => listener(game, answer));
      }
      return answers.get(game) ?? answer;
    },
    latest: (game) => answers.get(game),
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** Peeks both block games once the list event is subscribed, and on every event. */
export async function startPeeking(
  cache: PeekCache,
  listen: (event: string, handler: () => void) => Promise<() => void>,
): Promise<() => void> {
  const peekAll = () => PREFETCH_ORDER.forEach((game) => void cache.peek(game));
  const stop = await listen("block-list-updated", peekAll);
  peekAll();
  return stop;
}

export interface Prefetcher {
  /** Starts walking (after two animation frames); returns the stop. */
  start(): () => void;
  /** The release numbers prepared so far, per game. */
  prefetched(game: string): readonly number[];
}

export function createPrefetcher(
  cache: PeekCache,
  prefetch: (game: string) => Promise<unknown>,
  nextFrame: (fn: () => void) => void = (fn) => requestAnimationFrame(() => fn()),
): Prefetcher {
  const done = new Map<string, number[]>();
  return {
    prefetched: (game) => done.get(game) ?? [],
    start() {
      let stopped = false;
      let running = false;
      const look = () => {
        if (stopped || running) return;
        for (const game of PREFETCH_ORDER) {
          const answer = cache.latest(game);
          if (!answer || answer.kind !== "available" || answer.eligible !== true || typeof answer.seq !== "number") continue;
          const seen = done.get(game) ?? [];
          if (seen.includes(answer.seq)) continue;
          done.set(game, [...seen, answer.seq]);
          running = true;
          void prefetch(game)
            .catch(() => undefined)
            .then(() => {
              running = false;
              look();
            });
          return;
        }
      };
      const stopListening = cache.subscribe(() => look());
      nextFrame(() => nextFrame(look));
      return () => {
        stopped = true;
        stopListening();
      };
    },
  };
}
