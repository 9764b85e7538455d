import { api } from "../api";
import { signIn, withSignIn } from "../auth";
import { consent, gameTaskLock, toolAutomation } from "../app/services";
import { invoke } from "../ipc/core";
import { subscribe } from "../ipc/event";
import { reportError } from "../errors/capture";
import { createLocalization, LOCALIZATION_ADAPTERS, type LocalizationController } from "./localization";
import { createToolLaunch } from "./toolLaunch";
import { createToolStore } from "./tools";

// The program-wide tool store, game-launch-tool records and localization
// controllers, wired to the call layer, the API service and the sign-in.

const setTimer = (fn: () => void, ms: number): unknown => window.setTimeout(fn, ms);

export const toolStore = createToolStore({
  invoke: (cmd, args) => invoke(cmd, args),
  now: () => Date.now(),
  syncConsent: () => consent.ensureConsentSynced(true),
  withSignIn: (action) => withSignIn(action),
  onInstallProgress: (handler) => subscribe("ext-tool-install", handler),
  setTimer,
});

export const toolLaunch = createToolLaunch({
  tools: toolStore,
  invoke: (cmd, args) => invoke(cmd, args),
  withSignIn: (action) => withSignIn(action),
  stoppingTools: () => toolAutomation.isSuspended(),
  wait: (ms) => new Promise((resolve) => window.setTimeout(resolve, ms)),
});

const controllers = new Map<string, LocalizationController>();

/** The localization controller of a game that offers one, created on first use. */
export function localizationOf(game: string): LocalizationController | null {
  const adapter = LOCALIZATION_ADAPTERS[game];
  if (!adapter) return null;
  let controller = controllers.get(game);
  if (!controller) {
    controller = createLocalization(adapter, {
      get: (path, query) => api.get(path, query),
      invoke: (cmd, args) => invoke(cmd, args),
      signedIn: () => signIn.getState().sessionStatus === "authenticated",
      acquireLock: () => (gameTaskLock.held() ? null : gameTaskLock.acquire()),
      subscribe: (event, handler) => subscribe(event, handler),
      storage: window.localStorage,
      locale: navigator.language,
      onTaskFailed: (kind, error, context) =>
        reportError(`localization.${kind}`, error.raw, {
          code: error.code,
          game: context.regionId === null ? { key: adapter.recordKey } : { key: adapter.recordKey, region: String(context.regionId) },
          gameDir: context.folder,
        }),
    });
    controllers.set(game, controller);
  }
  return controller;
}
