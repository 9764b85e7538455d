import { api } from "../api";
import { signIn, watchSignedIn, withSignIn } from "../auth";
import { consent, gameTaskLock, toolAutomation } from "../app/services";
import { invoke } from "../ipc/core";
import { subscribe } from "../ipc/event";
import { reportError } from "../errors/capture";
import { createLocalization, LOCALIZATION_ADAPTERS, type LocalizationController } from "./localization";
import { isSufficientConsent } from "../flows/consent";
import { readLifecycle, writeLifecycle } from "../prefs";
import { createToolAutomation } from "./toolAutomation";
import { createToolLaunch } from "./toolLaunch";
import { createToolPrefs } from "./toolPrefs";
import { createToolStore } from "./tools";
import { createRuntimeRecords } from "./runtimeRecords";

// The program-wide tool store, game-launch-tool records and localization
// controllers, wired to the call layer, the API service and the sign-in.

const setTimer = (fn: () => void, ms: number): unknown => window.setTimeout(fn, ms);

const signedIn = () => signIn.getState().sessionStatus === "authenticated" && signIn.getState().user !== null;
const agreed = () => isSufficientConsent(consent.store.getState().acceptedVersion);

/**
 * Opens the agreement step of the sign-in dialog for a tool install and
 * waits: true once this user agreed, false when the dialog closed without
 * it or another user signed in meanwhile.
 */
function askAgreement(): Promise<boolean> {
  const user = signIn.getState().user?.id ?? null;
  signIn.getState().openConsentStep();
  return new Promise((resolve) => {
    const stop = signIn.subscribe((state) => {
      if ((state.user?.id ?? null) !== user) finish(false);
      else if (!state.signinModalVisible) finish(agreed());
    });
    function finish(ok: boolean): void {
      stop();
      resolve(ok);
    }
  });
}

/** The tool preferences, stored beside the tray switch. */
export const toolPrefs = createToolPrefs({ read: readLifecycle, write: writeLifecycle });

export const toolStore = createToolStore({
  invoke: (cmd, args) => invoke(cmd, args),
  now: () => Date.now(),
  syncConsent: () => consent.ensureConsentSynced(true),
  withSignIn: (action) => withSignIn(action),
  onInstallProgress: (handler) => subscribe("ext-tool-install", handler),
  setTimer,
  suspended: () => toolAutomation.isSuspended(),
  signedIn,
  agreed,
  claimPreparation: (id) => void toolPrefs.claimPreparation(id),
  askAgreement,
  reopenAgreement: () => signIn.getState().openConsentStep(),
  reportError: (op, error, extra) => reportError(op, error, extra),
  log: (message, detail) => console.warn(message, detail),
});

/** Preparation, updates and opening of runtime tools; started and stopped by the root view. */
export const automation = createToolAutomation({
  tools: toolStore,
  prefs: toolPrefs,
  invoke: (cmd, args) => invoke(cmd, args),
  signedIn,
  agreed,
  syncConsent: () => consent.ensureConsentSynced(true),
  suspension: toolAutomation,
  watchChanges: (changed) => {
    const stopSignIn = signIn.subscribe((s, before) => {
      if (s.sessionStatus !== before.sessionStatus || s.user !== before.user) changed();
    });
    const stopConsent = consent.store.subscribe((s, before) => {
      if (s.acceptedVersion !== before.acceptedVersion) changed();
    });
    return () => {
      stopSignIn();
      stopConsent();
    };
  },
  now: () => Date.now(),
  setTimer,
  clearTimer: (handle) => window.clearTimeout(handle as number),
});

export const toolLaunch = createToolLaunch({
  tools: toolStore,
  invoke: (cmd, args) => invoke(cmd, args),
  withSignIn: (action) => withSignIn(action),
  stoppingTools: () => toolAutomation.isSuspended(),
  beginLaunch: (game) => automation.beginLaunch(game),
  wait: (ms) => new Promise((resolve) => window.setTimeout(resolve, ms)),
});

const controllers = new Map<string, LocalizationController>();

/** The localization controller of a game if one was made already (nothing is created). */
export function existingLocalizationOf(game: string): LocalizationController | null {
  return controllers.get(game) ?? null;
}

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
      watchSignIn: watchSignedIn,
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

/** The game runtime's records of the program run, for the game page and the runtime notice. */
export const runtimeRecords = createRuntimeRecords({ invoke: (cmd, args) => invoke(cmd, args) });
