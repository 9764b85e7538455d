import { invoke } from "../ipc/core";
import { gameTaskLock } from "../app/services";
import { applyTheme } from "../theme";
import { createCachePanel, createCloudSaveSwitch, createReportsSetting, createThemeStore, createTrayWriter, readToolLifecycle, TOOL_LIFECYCLE_KEY, type ToolLifecycle } from "./preferences";

// The preference stores of the whole page.

const media = typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: dark)") : null;

export const theme = createThemeStore({ storage: window.localStorage, systemPrefersDark: () => media?.matches === true, apply: applyTheme });
media?.addEventListener?.("change", (e) => theme.systemChanged(e.matches));

let memoryLifecycle: ToolLifecycle | null = null;
export function readLifecycle(): ToolLifecycle {
  try {
    return readToolLifecycle(window.localStorage.getItem(TOOL_LIFECYCLE_KEY));
  } catch {
    return memoryLifecycle ?? readToolLifecycle(null);
  }
}
export function writeLifecycle(next: ToolLifecycle): void {
  memoryLifecycle = next;
  try {
    window.localStorage.setItem(TOOL_LIFECYCLE_KEY, JSON.stringify(next));
  } catch {
    // Without local storage the preferences live in memory.
  }
}

export const tray = createTrayWriter({ invoke: (c, a) => invoke(c, a ?? {}), read: readLifecycle, write: writeLifecycle });
export const reports = createReportsSetting((c, a) => invoke(c, a ?? {}));
export const cachePanel = createCachePanel((c, a) => invoke(c, a ?? {}), gameTaskLock.held);
export const cloudSaves = createCloudSaveSwitch((c, a) => invoke(c, a ?? {}));
