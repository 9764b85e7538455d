import { useStore } from "zustand";
import { t } from "../i18n/t";
import type { ManagedRegistration } from "./relays/managedRegistration";

/** The line under a block page about its installation's damaged registration. */
export function BlockManagedLine({ registration }: { registration: ManagedRegistration }) {
  const state = useStore(registration.store);
  if (!state.shown && !state.failed) return null;
  return (
    <div className="block-host-lines">
      {state.shown ? (
        <p className="block-host-line" role="status" data-block-line="registration">
          {t("managed.registrationDamaged")}{" "}
          <button type="button" className="link-button" disabled={state.busy} onClick={() => void registration.reregister()}>
            {t("managed.reregister")}
          </button>
          {state.backups ? (
            <>
              {" "}
              <button type="button" className="link-button" disabled={state.busy} onClick={() => void registration.openBackups()}>
                {t("managed.openBackups")}
              </button>
            </>
          ) : null}
        </p>
      ) : null}
      {state.failed ? (
        <p className="block-host-line block-host-line--failed" role="alert" data-block-line="action-failed">
          {t("game.block.actionFailed")}
        </p>
      ) : null}
    </div>
  );
}
