import { bridge } from "./bridge";
import { invoke } from "./core";

export type EventTarget = { kind: "Any" } | { kind: "AnyLabel"; label: string };

export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type EventCallback<T> = (event: ShellEvent<T>) => void;
export type UnlistenFn = () => Promise<void>;

export interface ListenOptions {
  /** A window label: only events sent to that window (or to all) reach the handler. */
  target?: string | EventTarget;
}

function toTarget(target: string | EventTarget | undefined): EventTarget {
  if (target === undefined) return { kind: "Any" };
  if (typeof target === "string") return { kind: "AnyLabel", label: target };
  return target;
}

/** Subscribes to a shell event; resolves to the function that ends the subscription. */
export async function listen<T = unknown>(
  event: string,
  handler: EventCallback<T>,
  options: ListenOptions = {},
): Promise<UnlistenFn> {
  const ipc = bridge();
  const handlerId = ipc.transformCallback((raw) => handler(raw as ShellEvent<T>));
  let eventId: number;
  try {
    eventId = await invoke<number>("shell:event_listen", {
      event,
      target: toTarget(options.target),
      handler: handlerId,
    });
  } catch (error) {
    ipc.unregisterCallback(handlerId);
    throw error;
  }
  return async () => {
    ipc.unregisterCallback(handlerId);
    await invoke("shell:event_unlisten", { event, eventId });
  };
}

/** Like `listen`, but the subscription ends at the first event. */
export async function once<T = unknown>(
  event: string,
  handler: EventCallback<T>,
  options: ListenOptions = {},
): Promise<UnlistenFn> {
  let fired = false;
  let unlisten: UnlistenFn | null = null;
  let stopRequested = false;
  const stop = (): void => {
    stopRequested = true;
    if (unlisten) void unlisten().catch(() => {});
  };
  unlisten = await listen<T>(
    event,
    (e) => {
      if (fired) return;
      fired = true;
      stop();
      handler(e);
    },
    options,
  );
  // The event may have arrived before the shell's answer did.
  if (stopRequested) void unlisten().catch(() => {});
  return unlisten;
}

/** Sends an event to every listener through the shell. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke<void>("shell:event_emit", { event, payload: payload ?? null });
}

/** Sends an event to the listeners of one target (a window label or a target record). */
export function emitTo(target: string | EventTarget, event: string, payload?: unknown): Promise<void> {
  return invoke<void>("shell:event_emit_to", { target: toTarget(target), event, payload: payload ?? null });
}

/**
 * The app-level subscription: the handler gets the payload only, and the
 * resolved unsubscribe function may be called any number of times.
 */
export async function onEvent<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const unlisten = await listen<T>(event, (e) => handler(e.payload));
  let done = false;
  return () => {
    if (done) return;
    done = true;
    void unlisten().catch(() => {});
  };
}

/**
 * Subscribes for a component's lifetime: set-up failures are ignored, and a
 * subscriber torn down before the subscription resolved unsubscribes as soon
 * as it does. Returns the teardown for an effect.
 */
export function subscribe<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  let torn = false;
  let stop: (() => void) | null = null;
  onEvent<T>(event, (payload) => {
    if (!torn) handler(payload);
  }).then(
    (unsubscribe) => {
      if (torn) unsubscribe();
      else stop = unsubscribe;
    },
    () => {},
  );
  return () => {
    torn = true;
    stop?.();
  };
}
