// The cloud check a GTA6 launch may wait on, as the main window shows it:
// "cloud-save-launch-check" {id, active} opens the dialog for its id and the
// inactive notice of that id closes it; "跳过" (or closing) asks the back end
// to skip that check once, the button disabled while the call runs and
// enabled again when it fails.
import { createStore, type StoreApi } from "zustand/vanilla";
import { subscribe } from "../../ipc/event";
import type { WirePayload } from "../../ipc/wireForms";
import { isPlainObject } from "./taskRelay";

export const CLOUD_CHECK_EVENT = "cloud-save-launch-check";
export const CLOUD_CHECK_TITLE = "正在检查云端存档";
export const CLOUD_CHECK_TEXT = "正在查找这台电脑可以取回的 GTA6 存档。";
export const CLOUD_CHECK_SKIP = "跳过";

export interface CloudCheckState {
  /** The shown check's id; null while none is shown. */
  id: string | null;
  /** A skip of the shown check is on its way. */
  skipping: boolean;
  /** The shown check was skipped already (one skip per check). */
  skipped: boolean;
}

export interface CloudCheck {
  store: StoreApi<CloudCheckState>;
  skip(): void;
  stop(): void;
}

type Listen = (handler: (payload: unknown) => void) => () => void;

export function createCloudCheck(
  invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>,
  listen: Listen = (handler) => subscribe<unknown>(CLOUD_CHECK_EVENT, handler),
): CloudCheck {
  const store = createStore<CloudCheckState>(() => ({ id: null, skipping: false, skipped: false }));
  const stopListening = listen((raw) => {
    if (!isPlainObject(raw)) return;
    const payload = raw as Partial<WirePayload<"cloud-save-launch-check">>;
    if (typeof payload.id !== "string" || typeof payload.active !== "boolean") return;
    if (payload.active) {
      store.setState({ id: payload.id, skipping: false, skipped: false });
    } else if (store.getState().id === payload.id) {
      store.setState({ id: null, skipping: false, skipped: false });
    }
  });
  const skip = () => {
    const { id, skipping, skipped } = store.getState();
    if (id === null || skipping || skipped) return;
    store.setState({ skipping: true });
    invoke("block_preview_skip_cloud_check", { id }).then(
      () => {
        if (store.getState().id === id) store.setState({ skipping: false, skipped: true });
      },
      () => {
        if (store.getState().id === id) store.setState({ skipping: false });
      },
    );
  };
  return { store, skip, stop: stopListening };
}
