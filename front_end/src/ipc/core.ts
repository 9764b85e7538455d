import { bridge } from "./bridge";

export type InvokeArgs = Record<string, unknown>;

// Commands that act for the signed-in user: the back end must hold the
// current session before they run.
const ACCOUNT_COMMANDS: ReadonlySet<string> = new Set([
  "account_link_poe_connect",
  "account_link_poe_reconnect",
  "account_link_poe_unlink",
  "account_link_poe_retry",
  "feedback_prepare",
  "feedback_send",
]);

type AccountHook = () => Promise<void> | void;
let accountHook: AccountHook | null = null;

/**
 * Registers the hook that hands the session to the back end. The returned
 * function removes the hook only while it is still the registered one.
 */
export function registerBeforeAccountCommand(hook: AccountHook): () => void {
  accountHook = hook;
  return () => {
    if (accountHook === hook) accountHook = null;
  };
}

/** Waits for the registered session hand-off; its failure does not stop the command. */
export async function beforeAccountCommand(): Promise<void> {
  const hook = accountHook;
  if (!hook) return;
  try {
    await hook();
  } catch {
    // The command itself reports a missing session.
  }
}

function callBridge<T>(cmd: string, args: InvokeArgs): Promise<T> {
  try {
    return bridge().invoke(cmd, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Calls a back-end or shell command; the promise settles with the command's answer. */
export function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  if (ACCOUNT_COMMANDS.has(cmd)) {
    return beforeAccountCommand().then(() => callBridge<T>(cmd, args));
  }
  return callBridge<T>(cmd, args);
}

interface ChannelMessage<T> {
  index: number;
  message?: T;
  end?: boolean;
}

function asChannelMessage<T>(raw: unknown): ChannelMessage<T> | null {
  if (typeof raw !== "object" || raw === null) return null;
  const index = (raw as { index?: unknown }).index;
  if (typeof index !== "number" || !Number.isInteger(index) || index < 0) return null;
  return raw as ChannelMessage<T>;
}

/**
 * A per-call stream from the back end. Messages may arrive out of order; they
 * are handed to `onmessage` strictly by index, and the end marker closes the
 * channel only once every message before it has been delivered.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  #next = 0;
  #early = new Map<number, T>();
  #endAt: number | null = null;
  #closed = false;

  constructor(onmessage?: (message: T) => void) {
    this.onmessage = onmessage ?? (() => {});
    this.id = bridge().transformCallback((raw) => this.#receive(raw));
  }

  get closed(): boolean {
    return this.#closed;
  }

  #receive(raw: unknown): void {
    if (this.#closed) return;
    const msg = asChannelMessage<T>(raw);
    if (!msg || msg.index < this.#next) return;
    if (msg.end === true) {
      this.#endAt = msg.index;
    } else if (msg.index === this.#next) {
      this.#deliver(msg.message as T);
      while (this.#early.has(this.#next)) {
        const early = this.#early.get(this.#next) as T;
        this.#early.delete(this.#next);
        this.#deliver(early);
      }
    } else {
      this.#early.set(msg.index, msg.message as T);
    }
    if (this.#endAt !== null && this.#endAt === this.#next) this.#close();
  }

  #deliver(message: T): void {
    this.#next += 1;
    this.onmessage(message);
  }

  #close(): void {
    this.#closed = true;
    this.#early.clear();
    try {
      bridge().unregisterCallback(this.id);
    } catch {
      // The page is going away; nothing is left to unregister.
    }
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}
