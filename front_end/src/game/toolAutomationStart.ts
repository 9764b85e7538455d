import { signIn } from "../auth";
import { invoke } from "../ipc/core";
import { subscribe } from "../ipc/event";
import { useLibrary } from "../library/libraryStore";
import { BUILT_IN_REGIONS } from "../library/regions";
import { createRuntimeNoticeController } from "../runtime-notice/runtimeNoticeController";
import { automation, runtimeRecords, toolStore } from "./services";
import { startAutoRemoval } from "./toolAutoRemove";
import { startToolSession } from "./toolSession";
import { watchedInstalls } from "./toolWatches";

/**
 * Starts the tool automation for the window's lifetime: game processes,
 * the watched installs, removal of delisted game mods, the tools' view of
 * the signed-in user and the runtime notice (its runtime records are the
 * store of the game runtime's records, which this window's
 * "game-runtime-state" events and the game page's status reads fill). The
 * returned stop ends all of it and clears the watch.
 */
export function startToolAutomation(): () => void {
  automation.start();
  const notice = createRuntimeNoticeController({
    invoke: (cmd, args) => invoke(cmd, args),
    read: () => {
      const s = toolStore.store.getState();
      return { records: runtimeRecords.records(), tools: s.tools, probes: s.probes, icons: s.icons };
    },
    loadIcons: (ids) => toolStore.loadIcons(ids),
  });
  notice.start();
  const stopProcesses = subscribe("game-process", (payload) => {
    automation.event(payload);
    notice.process(payload);
  });
  const stopRuntime = runtimeRecords.listen((handler) => subscribe("game-runtime-state", handler));
  const stopRecords = runtimeRecords.subscribe(() => notice.reconcile());
  const stopNoticeTools = toolStore.store.subscribe((s, before) => (s.tools !== before.tools || s.probes !== before.probes) && notice.reconcile());
  let sent = "";
  const sendWatches = () => {
    const list = watchedInstalls(useLibrary.getState().findings, toolStore.store.getState().tools, BUILT_IN_REGIONS);
    const key = JSON.stringify(list);
    if (key === sent) return;
    sent = key;
    automation.watches(list);
  };
  sendWatches();
  const stopLibrary = useLibrary.subscribe((s, before) => s.findings !== before.findings && sendWatches());
  const stopTools = toolStore.store.subscribe((s, before) => s.tools !== before.tools && sendWatches());
  const stopRemoval = startAutoRemoval({
    tools: toolStore,
    invoke: (cmd, args) => invoke(cmd, args),
    wait: (ms) => new Promise((resolve) => window.setTimeout(resolve, ms)),
  });
  const stopSession = startToolSession({
    invoke: (cmd, args) => invoke(cmd, args),
    read: () => {
      const s = signIn.getState();
      return { status: s.sessionStatus, userId: s.user?.id ?? null };
    },
    subscribe: (changed) => signIn.subscribe(changed),
  });
  return () => {
    stopProcesses();
    stopRuntime();
    stopRecords();
    stopNoticeTools();
    notice.stop();
    stopLibrary();
    stopTools();
    stopRemoval();
    stopSession();
    automation.stop();
  };
}
