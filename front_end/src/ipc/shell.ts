import { invoke } from "./core";
import { onEvent } from "./event";

// The shell's own services, reached through its reserved command names.

export type WindowOp = "minimize" | "toggle_maximize" | "close" | "is_maximized" | "start_drag";

export function windowOp<T = unknown>(op: WindowOp): Promise<T> {
  return invoke<T>("shell:window", { op });
}

/** The program's version without a leading "v" or "V". */
export async function appVersion(): Promise<string> {
  const raw = await invoke<unknown>("shell:app_version");
  const text = typeof raw === "string" ? raw : String(raw ?? "");
  return text.replace(/^[vV]/, "");
}

export type WebScheme = "https:" | "http:" | "mailto:" | "tel:";

/**
 * The address to hand to the system when a caller that may open `schemes`
 * asks for `address`; null for anything else (files, programs, other
 * handlers, addresses that do not parse). The shell checks again.
 */
export function openableAddress(address: string, schemes: readonly WebScheme[]): string | null {
  if (/[\u0000-\u001f\u007f]/.test(address)) return null;
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  if (!(schemes as readonly string[]).includes(url.protocol)) return null;
  if ((url.protocol === "https:" || url.protocol === "http:") && url.hostname === "") return null;
  if (address.slice(0, url.protocol.length).toLowerCase() !== url.protocol || address.slice(0, url.protocol.length) !== url.protocol) return null;
  return address;
}

/** Opens a web address in the system browser; only the schemes the caller names. */
export function openExternal(address: string, schemes: readonly WebScheme[] = ["https:"]): Promise<void> {
  const target = openableAddress(address, schemes);
  if (target === null) return Promise.reject(new Error("this address cannot be opened"));
  return invoke<void>("shell:open", { path: target });
}

/** Opens a game's install folder in the system's file browser. */
export function openGameFolder(installPath: string): Promise<void> {
  return invoke<void>("open_install_folder", { installPath });
}

/** A newer release the shell's update feed offers. */
export interface FoundUpdateView {
  rid: number;
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
  rawJson: Record<string, unknown> | null;
  /** "userOwned": the program replaces itself; "system": it never does. */
  installPlace: "userOwned" | "system";
}

export type UpdateDownloadEvent =
  | { event: "Started"; data?: { contentLength?: number } }
  | { event: "Progress"; data?: { chunkLength?: number } }
  | { event: "Finished" };

/** Asks the signed feed; null when nothing newer is published. */
export function checkUpdate(): Promise<FoundUpdateView | null> {
  return invoke<FoundUpdateView | null>("shell:update_check");
}

/** Downloads the found release; its progress arrives as events of that handle. */
export async function downloadUpdate(rid: number, onProgress: (event: UpdateDownloadEvent) => void): Promise<void> {
  const stop = await onEvent<UpdateDownloadEvent & { rid?: number }>("ridod://update-download", (payload) => {
    if (payload?.rid === rid) onProgress(payload);
  });
  try {
    await invoke<void>("shell:update_download", { rid });
  } finally {
    stop();
  }
}

/** Installs the downloaded release over the program (the shell checks its signature first). */
export function installUpdate(rid: number): Promise<void> {
  return invoke<void>("shell:update_install", { rid });
}

export function closeUpdate(rid: number): Promise<void> {
  return invoke<void>("shell:update_close", { rid });
}

/** Ends the program and starts it again from its file. */
export function relaunch(): Promise<void> {
  return invoke<void>("shell:relaunch");
}
