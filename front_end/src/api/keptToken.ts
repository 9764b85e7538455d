import { invoke } from "../ipc/core";
import { AUTH_KEY, EXPIRY_KEY, TOKEN_KEY } from "./token";

// The sign-in token lives in the page's memory and, for the next start, in
// the system's credential store behind the back end (`auth_token_keep`,
// `auth_token_read`). It is never written to the page's local storage,
// which is a clear file on disk: a token found there from an older version
// is moved to the credential store and removed.

type Keep = (value: string | null) => Promise<unknown>;
type Read = () => Promise<unknown>;

const TOKEN_KEYS: readonly string[] = [AUTH_KEY, TOKEN_KEY, EXPIRY_KEY];

/** A Storage held in memory whose authorization value is kept by the back end. */
export class KeptTokenStorage implements Storage {
  #items = new Map<string, string>();
  #keep: Keep;
  // Keeping is serial, so the credential store ends with the newest value.
  #keeping: Promise<unknown> = Promise.resolve();

  constructor(keep: Keep = (value) => invoke("auth_token_keep", { value })) {
    this.#keep = keep;
  }

  get length(): number {
    return this.#items.size;
  }

  key(index: number): string | null {
    return [...this.#items.keys()][index] ?? null;
  }

  getItem(key: string): string | null {
    return this.#items.get(key) ?? null;
  }

  setItem(key: string, value: string): void {
    this.#items.set(key, String(value));
    if (key === AUTH_KEY) this.#send(String(value));
  }

  removeItem(key: string): void {
    const had = this.#items.delete(key);
    if (key === AUTH_KEY && had) this.#send(null);
  }

  clear(): void {
    const had = this.#items.has(AUTH_KEY);
    this.#items.clear();
    if (had) this.#send(null);
  }

  /** Fills the token keys from a kept value without keeping it again. */
  load(value: string): void {
    const slash = value.lastIndexOf("/");
    this.#items.set(AUTH_KEY, value);
    this.#items.set(TOKEN_KEY, slash < 0 ? value : value.slice(0, slash));
    this.#items.set(EXPIRY_KEY, slash < 0 ? "" : value.slice(slash + 1));
  }

  /** Settles once every keep so far has been answered. */
  settled(): Promise<void> {
    return this.#keeping.then(() => undefined);
  }

  #send(value: string | null): void {
    this.#keeping = this.#keeping.then(() => this.#keep(value)).catch(() => undefined);
  }
}

/**
 * Restores the kept token at start: from the credential store, or once from
 * an older version's local storage (then moved). Answers whether one was found.
 */
export async function restoreKeptToken(
  storage: KeptTokenStorage,
  legacy: Storage | null,
  read: Read = () => invoke("auth_token_read"),
): Promise<boolean> {
  const old = legacy?.getItem(AUTH_KEY) ?? null;
  if (legacy) for (const key of TOKEN_KEYS) legacy.removeItem(key);
  let kept: unknown = null;
  try {
    kept = await read();
  } catch {
    kept = null;
  }
  if (typeof kept === "string" && kept !== "") {
    storage.load(kept);
    return true;
  }
  if (old) {
    storage.setItem(AUTH_KEY, old);
    storage.load(old);
    return true;
  }
  return false;
}
