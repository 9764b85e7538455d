import { createStore } from "zustand/vanilla";

// The shared folder search of a game whose folder the machine search may
// miss: one search at a time. When the previous folder is still healthy
// nothing is searched further; otherwise the folders found (other than the
// previous one) are offered one by one, or a single one that needs no
// confirmation is taken directly. The legacy game page and the block
// page's relay use it with their own finder, check and acceptor.

export type FolderSearchStatus = "idle" | "searching" | "healthy" | "same" | "missing" | "incomplete" | "failed";

export interface FoundFolder {
  path: string;
  /** The finder asks the player to confirm this folder. */
  confirm?: boolean;
}

export type FolderAnswer = "use" | "next" | "cancel";

export interface FolderSearchDeps {
  /** True when the previous folder still holds the game. */
  healthCheck: () => Promise<boolean>;
  find: (scanId: string) => Promise<{ folders: FoundFolder[]; timedOut: boolean }>;
  /** Takes the folder; true when it was accepted. */
  accept: (path: string) => Promise<boolean>;
  ask: (path: string) => Promise<FolderAnswer>;
  cancelScan: (scanId: string) => void;
  newId: () => string;
  sameFolder: (a: string, b: string) => boolean;
}

export interface FolderSearchOptions {
  previous: string | null;
  /** Every folder is offered, even a single one. */
  confirmationRequired: boolean;
}

class Cancelled extends Error {}

export function createFolderSearch(deps: FolderSearchDeps) {
  const store = createStore<{ status: FolderSearchStatus; searchId: string | null }>()(() => ({ status: "idle", searchId: null }));
  let current: string | null = null;
  const live = (id: string) => {
    if (current !== id) throw new Cancelled();
  };
  const run = async (options: FolderSearchOptions): Promise<FolderSearchStatus> => {
    if (current !== null) return store.getState().status;
    const id = deps.newId();
    current = id;
    store.setState({ status: "searching", searchId: id });
    const finish = (status: FolderSearchStatus) => {
      if (current === id) {
        current = null;
        store.setState({ status, searchId: null });
      }
      return status;
    };
    try {
      if (options.previous !== null && (await deps.healthCheck())) {
        live(id);
        return finish("healthy");
      }
      live(id);
      const found = await deps.find(id);
      live(id);
      const previous = options.previous;
      const others = found.folders.filter((f) => previous === null || !deps.sameFolder(f.path, previous));
      if (others.length === 0) {
        if (previous !== null && found.folders.length > 0) return finish("same");
        return finish(found.timedOut ? "incomplete" : "missing");
      }
      if (others.length === 1 && !options.confirmationRequired && !others[0]!.confirm) {
        const accepted = await deps.accept(others[0]!.path);
        live(id);
        return finish(accepted ? "idle" : "failed");
      }
      for (const folder of others) {
        const answer = await deps.ask(folder.path);
        live(id);
        if (answer === "cancel") return finish("idle");
        if (answer === "use") {
          const accepted = await deps.accept(folder.path);
          live(id);
          return finish(accepted ? "idle" : "failed");
        }
      }
      return finish(found.timedOut ? "incomplete" : "missing");
    } catch (error) {
      if (error instanceof Cancelled) return store.getState().status;
      const busy = typeof error === "object" && error !== null && (error as { code?: unknown }).code === "busy";
      return finish(busy ? "idle" : "failed");
    }
  };
  return {
    store,
    run,
    cancel: () => {
      const id = current;
      if (id === null) return;
      current = null;
      store.setState({ status: "idle", searchId: null });
      deps.cancelScan(id);
    },
  };
}
