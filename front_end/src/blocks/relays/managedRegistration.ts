// The registration line of a managed installation under a block page: the
// back end is asked whether the installation's records are damaged (after
// every game-state refresh and when the page first mounts); while they are
// and the page may change managed items, the host offers to register the
// installation again (confirmed until the plan expires) and to open the
// folder of the backups.
//
// What this unit promises:
// - A failed status read, or no installation, counts as neither damaged
//   nor with backups; an answer for an installation no longer selected is
//   dropped.
// - Re-registering is planned, confirmed, checked against the selected
//   installation once more, and only then done; the status is read again
//   after it.
// - A failure of either action other than the player's cancellation shows
//   the action-failed line; the next action clears it.
import { createStore, type StoreApi } from "zustand/vanilla";
import { t } from "../../i18n/t";
import { BlockActionError } from "../bridgeHost";
import { timedConfirm, type ManagedPrompts } from "./managed";
import { isPlainObject, relayManaged, type TaskRelayContext } from "./taskRelay";

export interface ManagedRegistrationState {
  /** The line is shown: the records are damaged and the page holds the "managed" task group. */
  shown: boolean;
  backups: boolean;
  /** The action-failed line after a failed re-registration or backups opening. */
  failed: boolean;
  busy: boolean;
}

export interface ManagedRegistration {
  store: StoreApi<ManagedRegistrationState>;
  refresh(): Promise<void>;
  reregister(): Promise<void>;
  openBackups(): Promise<void>;
  close(): void;
}

function text(key: string): string {
  return t(key) ?? key;
}

export function createManagedRegistration(
  context: TaskRelayContext,
  prompts: ManagedPrompts,
  enabledTaskGroups: readonly string[],
): ManagedRegistration {
  const managedGroup = enabledTaskGroups.includes("managed");
  const store = createStore<ManagedRegistrationState>()(() => ({ shown: false, backups: false, failed: false, busy: false }));
  const abort = new AbortController();
  let reads = 0;

  const refresh = async () => {
    const read = ++reads;
    const installId = context.selection.current();
    let damaged = false;
    let backups = false;
    if (installId !== null) {
      try {
        const answer = await relayManaged(context, installId, "host.managed-ledger-status", {});
        if (isPlainObject(answer)) {
          damaged = answer.damaged === true;
          backups = answer.backups === true;
        }
      } catch {
        // Neither damaged nor with backups.
      }
    }
    // A newer read, a changed installation or a closed page decide instead.
    if (read !== reads || abort.signal.aborted || context.selection.current() !== installId) return;
    store.setState({ shown: damaged && managedGroup, backups });
  };

  const run = async (work: (installId: string) => Promise<void>) => {
    if (store.getState().busy) return;
    store.setState({ busy: true, failed: false });
    try {
      const installId = context.selection.current();
      if (installId === null) throw new BlockActionError("unavailable", text("managed.noInstall"));
      await work(installId);
    } catch (error) {
      const cancelled = error instanceof BlockActionError && error.code === "cancelled";
      if (!cancelled && !abort.signal.aborted) store.setState({ failed: true });
    } finally {
      if (!abort.signal.aborted) store.setState({ busy: false });
    }
  };

  const reregister = () =>
    run(async (installId) => {
      const plan = await relayManaged(context, installId, "host.prepare-reregister", {});
      if (!isPlainObject(plan) || typeof plan.planId !== "string") {
        throw new BlockActionError("unavailable", text("game.block.actionFailed"));
      }
      await timedConfirm(
        prompts,
        {
          title: text("managed.reregisterTitle"),
          content: [{ type: "text", text: text("managed.reregisterDescription") }],
          confirm: true,
          cancelLabel: text("common.cancel"),
        },
        plan.expiresAt,
        abort.signal,
      );
      if (abort.signal.aborted || context.selection.current() !== installId) {
        throw new BlockActionError("unavailable", text("managed.noInstall"));
      }
      await relayManaged(context, installId, "host.reregister", { planId: plan.planId });
      await refresh();
    });

  const openBackups = () =>
    run(async (installId) => {
      await relayManaged(context, installId, "host.open-managed-backups", {});
    });

  return {
    store,
    refresh,
    reregister,
    openBackups,
    close: () => abort.abort(),
  };
}
