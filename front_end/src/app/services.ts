import { invoke } from "../ipc/core";
import { toast } from "../components/ui/Toast";
import { t } from "../i18n/t";
import { createConsent, isCurrentConsent } from "../flows/consent";
import { createQuitFlow } from "../flows/quit";
import { createRebuiltNotices } from "../flows/rebuiltRecords";
import { createUpdateFlow } from "../flows/update";
import { reportError } from "../errors/capture";
import { checkUpdate, closeUpdate, downloadUpdate, installUpdate, relaunch } from "../ipc/shell";

// The window-wide flows the root view starts: consent, quit, the update and the
// rebuilt-records notice. One instance each for the page's lifetime.

export const consent = createConsent({
  invoke: (cmd, args) => invoke(cmd, args),
  storage: window.localStorage,
  now: () => new Date(),
});

let automationSuspended = false;
const suspensionListeners = new Set<() => void>();
/** Set while an update installs or the app quits: the tool automation does nothing then. */
export const toolAutomation = {
  isSuspended: () => automationSuspended,
  setSuspended: (value: boolean) => {
    if (automationSuspended === value) return;
    automationSuspended = value;
    suspensionListeners.forEach((changed) => changed());
  },
  /** Calls `changed` whenever the flag changes (the automation catches up when it is cleared). */
  subscribe: (changed: () => void) => {
    suspensionListeners.add(changed);
    return () => void suspensionListeners.delete(changed);
  },
};

let gameTaskLocks = 0;
const gameTaskLockListeners = new Set<() => void>();
/** Held while a game operation runs that must not be cut short by quitting. */
export const gameTaskLock = {
  held: () => gameTaskLocks > 0,
  acquire: () => {
    gameTaskLocks += 1;
    gameTaskLockListeners.forEach((changed) => changed());
    let released = false;
    return () => {
      if (released) return;
      released = true;
      gameTaskLocks -= 1;
      gameTaskLockListeners.forEach((changed) => changed());
    };
  },
  /** Calls `changed` whenever the lock is taken or given back. */
  subscribe: (changed: () => void) => {
    gameTaskLockListeners.add(changed);
    return () => void gameTaskLockListeners.delete(changed);
  },
};

export const quitFlow = createQuitFlow({
  invoke: (cmd, args) => invoke(cmd, args ?? {}),
  gameTaskLockHeld: gameTaskLock.held,
  setAutomationSuspended: toolAutomation.setSuspended,
  toastStateFailed: () => toast({ title: t("quit.stateFailed") ?? "", variant: "destructive" }),
});

export const updateFlow = createUpdateFlow({
  shell: { check: checkUpdate, download: downloadUpdate, install: installUpdate, close: closeUpdate, relaunch },
  invoke: (cmd, args) => invoke(cmd, args ?? {}),
  acceptedConsent: async () => {
    await consent.startupRead().catch(() => undefined);
    return consent.store.getState().acceptedVersion;
  },
  acceptedConsentNow: () => consent.store.getState().acceptedVersion,
  setAutomationSuspended: toolAutomation.setSuspended,
  now: () => new Date(),
  report: (op, error) => reportError(op, error),
});

export const rebuiltNotice = createRebuiltNotices(
  {
    general: t("notice.recordsRebuilt") ?? "",
    downloadTasks: t("notice.recordsRebuilt.downloadTasks") ?? "",
    managedTasks: t("notice.recordsRebuilt.managedTasks") ?? "",
    consent: t("notice.recordsRebuilt.consent") ?? "",
    ledger: t("notice.recordsRebuilt.ledger") ?? "",
    dataFolder: t("notice.noDataFolder") ?? "",
  },
  async () => {
    await consent.startupRead();
    return isCurrentConsent(consent.store.getState().acceptedVersion);
  },
);
