// The script interface the shell installs into the top frame before any of
// the page's own scripts run.

export interface RidodIpcBridge {
  invoke(cmd: string, args?: object): Promise<unknown>;
  transformCallback(callback: (payload: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  runCallback(id: number, payload: unknown): void;
}

declare global {
  interface Window {
    __RIDOD_IPC__?: RidodIpcBridge;
  }
}

export class BridgeUnavailableError extends Error {
  constructor() {
    super("IPC bridge unavailable");
    this.name = "BridgeUnavailableError";
  }
}

export function bridge(): RidodIpcBridge {
  const found = typeof window === "undefined" ? undefined : window.__RIDOD_IPC__;
  if (!found) throw new BridgeUnavailableError();
  return found;
}
