import { toast } from "../components/ui/Toast";
import { signIn, startSignIn, withSignIn } from "../auth";
import { api } from "../api";
import { t } from "../i18n/t";
import { beforeAccountCommand, invoke } from "../ipc/core";
import { subscribe } from "../ipc/event";
import { createLinkController, type AuthOutcome } from "./accountLink";

// The program's one account-link controller, shared by the account-link page
// and the compact card of the Path of Exile pages.

/** The signed-in program account (also while offline), else null. */
export function linkIdentity(): string | null {
  const s = signIn.getState();
  if (!s.isAuthenticated || !s.user || (s.sessionStatus !== "authenticated" && s.sessionStatus !== "offline")) return null;
  return String(s.user.id);
}

export const linkController = createLinkController({
  invoke: (cmd, args) => invoke(cmd, args ?? {}),
  subscribe: (event, handler) => subscribe(event, handler),
  identity: linkIdentity,
  withSignIn: (action) => withSignIn(action),
  now: () => Date.now(),
  onConnected: () => toast({ title: t("link.poe.done.toast") ?? "" }),
  recheckCredential,
  onSignInExpired: () => toast({ title: t("link.err.signIn") ?? "", variant: "destructive" }),
});

/**
 * The silent re-check of a credential failure recorded under the back end's
 * session `revision`: only while the back end's published sign-in is that
 * revision's and the local account and token generation still match it.
 */
async function recheckCredential(revision: number): Promise<AuthOutcome | null> {
  await beforeAccountCommand();
  const handoff = await startSignIn().catch(() => null);
  const published = handoff?.published();
  const session = published?.value.session;
  if (!published || !session || published.revision !== revision) return null;
  const local = signIn.getState().user?.id;
  const generation = published.value.stamp.tokenGeneration;
  const current = () => signIn.getState().user?.id === session.accountId && api.getTokenGeneration() === generation;
  if (local !== session.accountId || !current()) return null;
  try {
    await signIn.getState().silentLogin({ ifCurrent: current });
    return "valid";
  } catch {
    const status = signIn.getState().sessionStatus;
    if (status === "offline") return "unavailable";
    return status === "anonymous" ? "invalid" : "unavailable";
  }
}

/** Starts the controller for a surface and reloads it whenever the signed-in account changes. */
export function startLinkSurface(): () => void {
  const stop = linkController.start();
  let identity = linkIdentity();
  const unsubscribe = signIn.subscribe(() => {
    const now = linkIdentity();
    if (now === identity) return;
    identity = now;
    void linkController.reload();
  });
  return () => {
    unsubscribe();
    stop();
  };
}
