import { useEffect } from "react";
import { subscribe } from "../ipc/event";
import { toast, type ToastHandle } from "../components/ui/toast-store";

export const RESTORE_WAIT_TITLE = "正在还原存档";

/** One wait starts with true and ends with false; the count never drops below 0. */
export function nextWaitCount(count: number, payload: unknown): number {
  if (payload === true) return count + 1;
  if (payload === false) return Math.max(0, count - 1);
  return count;
}

/** While a save restore holds a game launch back, one toast without a time limit says so. */
export function useRestoreLaunchWait(): void {
  useEffect(() => {
    let count = 0;
    let shown: ToastHandle | null = null;
    const stop = subscribe<unknown>("pbz-restore-launch-wait", (payload) => {
      count = nextWaitCount(count, payload);
      if (count > 0 && !shown) shown = toast({ title: RESTORE_WAIT_TITLE, duration: Infinity });
      if (count === 0 && shown) {
        shown.dismiss();
        shown = null;
      }
    });
    return () => {
      stop();
      shown?.dismiss();
    };
  }, []);
}
