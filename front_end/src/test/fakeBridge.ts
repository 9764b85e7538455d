import type { RidodIpcBridge } from "../ipc/bridge";

export interface Call {
  cmd: string;
  args: unknown;
}

type Handler = (args: Record<string, unknown>) => unknown;

/**
 * A stand-in for the shell's bridge: callbacks behave as the shell's do, and
 * commands are answered by handlers. A handler that throws makes the call
 * reject with the thrown value, as an {"ok": false} envelope would. Arguments
 * travel through JSON as they do on the way to the shell.
 */
export class FakeBridge implements RidodIpcBridge {
  calls: Call[] = [];
  handlers = new Map<string, Handler>();
  callbacks = new Map<number, { fn: (payload: unknown) => void; once: boolean }>();
  #nextId = 1;

  invoke(cmd: string, args: object = {}): Promise<unknown> {
    const wire = JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
    this.calls.push({ cmd, args: wire });
    const handler = this.handlers.get(cmd);
    if (!handler) return Promise.resolve(null);
    try {
      return Promise.resolve(handler(wire));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  transformCallback(callback: (payload: unknown) => void, once = false): number {
    const id = this.#nextId++;
    this.callbacks.set(id, { fn: callback, once });
    return id;
  }

  unregisterCallback(id: number): void {
    this.callbacks.delete(id);
  }

  runCallback(id: number, payload: unknown): void {
    const entry = this.callbacks.get(id);
    if (!entry) return;
    if (entry.once) this.callbacks.delete(id);
    entry.fn(payload);
  }

  callsOf(cmd: string): unknown[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}

export function installFakeBridge(): FakeBridge {
  const fake = new FakeBridge();
  window.__RIDOD_IPC__ = fake;
  return fake;
}

export function removeFakeBridge(): void {
  delete window.__RIDOD_IPC__;
}

/** Lets queued promise reactions and microtasks run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
}

/**
 * The handler of a command the shell lists but has no body for: the call is
 * refused with the shell's own text, as the real shell refuses it.
 */
export function notBuilt(cmd: string): () => never {
  return () => {
    throw `Command ${cmd} is not built yet`;
  };
}
