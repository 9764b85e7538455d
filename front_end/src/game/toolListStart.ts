import { refresh, useFeatureFlags } from "../app/featureFlags";
import { toolStore } from "./services";
import { watchToolList } from "./toolListWatch";

/** Starts the window's tool-list watch with the account-link flag read after it; returns its stop. */
export function startToolListWatch(): () => void {
  return watchToolList({
    tools: toolStore,
    readFlags: refresh,
    flagsRead: () => useFeatureFlags.getState().readComplete,
    onFocus: (handler) => {
      window.addEventListener("focus", handler);
      return () => window.removeEventListener("focus", handler);
    },
    onVisible: (handler) => {
      const onChange = () => {
        if (document.visibilityState === "visible") handler();
      };
      document.addEventListener("visibilitychange", onChange);
      return () => document.removeEventListener("visibilitychange", onChange);
    },
    setInterval: (fn, ms) => window.setInterval(fn, ms),
    clearInterval: (handle) => window.clearInterval(handle as number),
  });
}
