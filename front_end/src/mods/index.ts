import { useStore } from "zustand";
import { invoke } from "../ipc/core";
import { createModsCatalog, type CatalogState } from "./modsCatalogStore";

/** The one catalogue of the window ("pbz"). */
export const pbzModsCatalog = createModsCatalog((cmd, args) => invoke(cmd, args));

export function usePbzModsCatalog<T>(selector: (state: CatalogState) => T): T {
  return useStore(pbzModsCatalog.store, selector);
}
