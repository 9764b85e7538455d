import { signIn } from "../auth";
import { invoke } from "../ipc/core";
import { subscribe } from "../ipc/event";
import { useLibrary } from "../library/libraryStore";
import { BUILT_IN_REGIONS } from "../library/regions";
import { automation, toolStore } from "./services";
import { startAutoRemoval } from "./toolAutoRemove";
import { startToolSession } from "./toolSession";
import { watchedInstalls } from "./toolWatches";

/**
 * Starts the tool automation for the window's lifetime: game processes,
 * the watched installs, removal of delisted game mods and the tools' view of
 * the signed-in user. The returned stop ends all of it and clears the watch.
 */
export function startToolAutomation(): () => void {
  automation.start();
  const stopProcesses = subscribe("game-process", (payload) => automation.event(payload));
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
    stopLibrary();
    stopTools();
    stopRemoval();
    stopSession();
    automation.stop();
  };
}
