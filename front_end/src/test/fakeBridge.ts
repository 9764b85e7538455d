import type { RidodIpcBridge } from "../ipc/bridge";
import { answerDeparture, commandDeparture, errorDeparture, eventDeparture, keepCall, noteDeparture, payloadDeparture } from "./wire";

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
  #nextListenerId = 1;

  invoke(cmd: string, args: object = {}): Promise<unknown> {
    const wire = JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
    this.calls.push({ cmd, args: wire });
    noteDeparture(commandDeparture(cmd));
    // A listener hears only what an emitter of the back end sends.
    if (cmd === "shell:event_listen") noteDeparture(eventDeparture(String(wire.event)));
    keepCall(cmd, wire);
    const handler = this.handlers.get(cmd);
    // The shell answers every listen with the listener's id, never null, and
    // the front end hands that id back when it stops listening.
    if (!handler) return Promise.resolve(cmd === "shell:event_listen" ? this.#nextListenerId++ : null);
    let answer: unknown;
    try {
      answer = handler(wire);
    } catch (error) {
      noteDeparture(errorDeparture(cmd, error));
      return Promise.reject(error);
    }
    if (isThenable(answer)) {
      // Checked beside the caller's own reactions, so the answer's timing
      // stays what the handler made it.
      answer.then(
        (value) => noteDeparture(answerDeparture(cmd, value)),
        (error: unknown) => noteDeparture(errorDeparture(cmd, error)),
      );
      return Promise.resolve(answer);
    }
    noteDeparture(answerDeparture(cmd, answer));
    return Promise.resolve(answer);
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
    const delivered = asEventDelivery(payload);
    if (delivered) noteDeparture(eventDeparture(delivered.event) ?? payloadDeparture(delivered.event, delivered.payload));
    const entry = this.callbacks.get(id);
    if (!entry) return;
    if (entry.once) this.callbacks.delete(id);
    entry.fn(payload);
  }

  callsOf(cmd: string): unknown[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}

function isThenable(value: unknown): value is PromiseLike<unknown> {
  return typeof value === "object" && value !== null && typeof (value as { then?: unknown }).then === "function";
}

// An event as the shell delivers it to a listener: {event, id, payload}.
function asEventDelivery(raw: unknown): { event: string; payload: unknown } | null {
  if (typeof raw !== "object" || raw === null) return null;
  const { event, id, payload } = raw as { event?: unknown; id?: unknown; payload?: unknown };
  if (typeof event !== "string" || typeof id !== "number" || !("payload" in raw)) return null;
  return { event, payload };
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
