import { toast } from "../components/ui/Toast";
import { signIn, withSignIn } from "../auth";
import { t } from "../i18n/t";
import { invoke } from "../ipc/core";
import { subscribe } from "../ipc/event";
import { createLinkController } from "./accountLink";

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
});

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
