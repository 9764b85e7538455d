// The way back for a tool operation that the back end refused with
// "not_logged_in": sign the player in, have them accept the current user
// agreement, and try the operation once more, unless the page or the
// account changed on the way.
import type { SignInStore } from "../auth/signInStore";
import { BlockActionError } from "./bridgeHost";
import type { SignInWait } from "./signInWait";

export interface AgreementDeps {
  store: SignInStore;
  /** Whether the current agreement is accepted. */
  accepted: () => boolean;
  /** Makes sure the back end holds the accepted agreement. */
  synchronise: () => Promise<void>;
}

/**
 * The agreement step: at once when the current agreement is accepted; busy
 * while the sign-in dialog is open; otherwise the agreement prompt, and
 * "cancelled" when it closes without acceptance.
 */
export function runAgreementStep(deps: AgreementDeps): Promise<void> {
  if (deps.accepted()) return Promise.resolve();
  if (deps.store.getState().signinModalVisible) {
    return Promise.reject(new BlockActionError("busy", "An account prompt is already open"));
  }
  return new Promise<void>((resolve, reject) => {
    const completedBefore = deps.store.getState().consentStepCompleted;
    let stop: () => void = () => undefined;
    const look = () => {
      const state = deps.store.getState();
      if (state.signinModalVisible) return;
      stop();
      if (state.consentStepCompleted > completedBefore && deps.accepted()) resolve();
      else reject(new BlockActionError("cancelled", "The player dismissed the agreement"));
    };
    stop = deps.store.subscribe(look);
    deps.store.getState().openConsentStep();
  });
}

export interface ToolSignInDeps {
  signInWait: SignInWait;
  accountView: () => { playerKey: string | null; accountRevision: number };
  /** The page is still the mounted one. */
  isCurrent: () => boolean;
  agreement: AgreementDeps;
}

/** Runs `operation`; after a "not_logged_in" refusal signs in, agrees, and runs it once more. */
export async function withToolSignIn<T>(deps: ToolSignInDeps, signal: AbortSignal, operation: () => Promise<T>): Promise<T> {
  try {
    return await operation();
  } catch (error) {
    if (!(error instanceof BlockActionError) || error.code !== "not_logged_in") throw error;
  }
  const gone = () => signal.aborted || !deps.isCurrent();
  if (gone()) throw new BlockActionError("unavailable", "The block is unavailable");
  const before = deps.accountView();
  await deps.signInWait.wait();
  const after = deps.accountView();
  if (before.playerKey !== null && after.playerKey !== before.playerKey) {
    throw new BlockActionError("cancelled", "The account changed");
  }
  await runAgreementStep(deps.agreement);
  await deps.agreement.synchronise();
  if (gone() || deps.accountView().accountRevision !== after.accountRevision) {
    throw new BlockActionError("cancelled", "The block or account changed");
  }
  return operation();
}
