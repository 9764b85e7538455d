// Shared pieces of the sign-in tests: a clock with timers the test runs by
// hand, a storage in memory, and an API client answered by a script.
import { createApiClient, type ApiClient } from "../api/client";
import type { SignInDeps } from "./signInStore";

export class ManualClock {
  now = 1_750_000_000_000;
  #next = 1;
  timers = new Map<number, { at: number; fn: () => void }>();

  setTimer = (fn: () => void, ms: number): unknown => {
    const id = this.#next++;
    this.timers.set(id, { at: this.now + ms, fn });
    return id;
  };

  clearTimer = (handle: unknown): void => {
    this.timers.delete(handle as number);
  };

  /** The delays of the pending timers, from now. */
  pending(): number[] {
    return [...this.timers.values()].map((t) => t.at - this.now).sort((a, b) => a - b);
  }

  /** Moves the clock to the next timer and runs it. */
  runNext(): void {
    const [id, timer] = [...this.timers.entries()].sort((a, b) => a[1].at - b[1].at)[0] ?? [];
    if (id === undefined || !timer) throw new Error("no timer pending");
    this.timers.delete(id);
    this.now = Math.max(this.now, timer.at);
    timer.fn();
  }
}

export class MemoryStorage implements Storage {
  #items = new Map<string, string>();
  get length() { return this.#items.size; }
  clear() { this.#items.clear(); }
  getItem(key: string) { return this.#items.get(key) ?? null; }
  key(i: number) { return [...this.#items.keys()][i] ?? null; }
  removeItem(key: string) { this.#items.delete(key); }
  setItem(key: string, value: string) { this.#items.set(key, String(value)); }
}

export type Answer = (path: string, body: unknown) => Response | Promise<Response>;

export function jsonAnswer(status: number, body: unknown, headers: Record<string, string> = {}): Response {
  return new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json", ...headers } });
}

/** A real API client whose requests are answered by `answer`; `sent` lists the paths asked. */
export function scriptedApi(clock: ManualClock, storage: Storage, answer: { current: Answer }) {
  const sent: string[] = [];
  const api: ApiClient = createApiClient({
    baseUrl: "https://api.example.test",
    storage,
    now: () => clock.now,
    sleep: async () => {},
    fetch: async (input, init) => {
      const path = String(input).replace("https://api.example.test/", "").split("?")[0]!;
      sent.push(path);
      return answer.current(path, init?.body ? JSON.parse(String(init.body)) : undefined);
    },
  });
  return { api, sent };
}

export function signInDeps(clock: ManualClock, api: ApiClient, storage: Storage, random = () => 0.5): SignInDeps {
  return {
    api: api as unknown as SignInDeps["api"],
    storage,
    now: () => clock.now,
    random,
    setTimer: clock.setTimer,
    clearTimer: clock.clearTimer,
  };
}

/** Lets queued promise reactions run. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
  await new Promise((resolve) => setTimeout(resolve, 0));
}
