// The sign-in token as the API client keeps it in local storage, and the
// counters that tell whether a request still belongs to the session it
// started in.

export const AUTH_KEY = "RIDOD_Auth";
export const TOKEN_KEY = "RIDOD_Token";
export const EXPIRY_KEY = "RIDOD_TokenExpiredAt";

export type TokenListener = (token: string | null) => void;

/** Owner of the stored token: undefined = unknown (any account), null = none yet. */
export type TokenOwner = number | null | undefined;

export interface TokenStoreDeps {
  storage: Storage;
  now: () => number;
}

export class TokenStore {
  #storage: Storage;
  #now: () => number;
  #generation = 0;
  #session = 0;
  #owner: TokenOwner = undefined;
  #listeners = new Set<TokenListener>();

  constructor(deps: TokenStoreDeps) {
    this.#storage = deps.storage;
    this.#now = deps.now;
  }

  get generation(): number {
    return this.#generation;
  }

  get session(): number {
    return this.#session;
  }

  get owner(): TokenOwner {
    return this.#owner;
  }

  setOwner(id: number): void {
    this.#owner = id;
  }

  token(): string | null {
    return this.#storage.getItem(TOKEN_KEY);
  }

  isValid(): boolean {
    const token = this.token();
    if (!token) return false;
    const expiry = Number(this.#storage.getItem(EXPIRY_KEY));
    return Number.isFinite(expiry) && expiry * 1000 > this.#now();
  }

  belongsTo(accountId: number): boolean {
    return this.#owner === undefined || this.#owner === accountId;
  }

  subscribe(listener: TokenListener): () => void {
    this.#listeners.add(listener);
    return () => {
      this.#listeners.delete(listener);
    };
  }

  /** Stores an authorization value ("token/expiry"); false when it is already the stored one. */
  store(value: string, accountResponse = false, bumpSession = false): boolean {
    if (this.#storage.getItem(AUTH_KEY) === value) return false;
    const slash = value.lastIndexOf("/");
    const token = slash < 0 ? value : value.slice(0, slash);
    const expiry = slash < 0 ? "" : value.slice(slash + 1);
    this.#storage.setItem(AUTH_KEY, value);
    this.#storage.setItem(TOKEN_KEY, token);
    this.#storage.setItem(EXPIRY_KEY, expiry);
    this.#owner = accountResponse ? null : undefined;
    if (bumpSession) this.#session += 1;
    this.#changed();
    return true;
  }

  clear(): void {
    const existed = [AUTH_KEY, TOKEN_KEY, EXPIRY_KEY].some((key) => this.#storage.getItem(key) !== null);
    for (const key of [AUTH_KEY, TOKEN_KEY, EXPIRY_KEY]) this.#storage.removeItem(key);
    this.#owner = undefined;
    this.#session += 1;
    if (existed) this.#changed();
  }

  #changed(): void {
    this.#generation += 1;
    const token = this.token();
    for (const listener of [...this.#listeners]) listener(token);
  }
}
