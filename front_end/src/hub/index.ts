import { useStore } from "zustand";
import { invoke } from "../ipc/core";
import { createHub, type HubState } from "./hubStore";

/** The one hub store of the page ("pbz"), loaded at start. */
export const pbzHub = createHub((cmd, args) => invoke(cmd, args));

export function usePbzHub<T>(selector: (state: HubState) => T): T {
  return useStore(pbzHub.store, selector);
}
