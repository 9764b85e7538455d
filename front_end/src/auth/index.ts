import { useStore } from "zustand";
import { api, tokenStorage } from "../api";
import { restoreKeptToken } from "../api/keptToken";
import { invoke, registerBeforeAccountCommand } from "../ipc/core";
import { onEvent } from "../ipc/event";
import { useSessionView, type SessionView } from "../app/session";
import { useSignInDialog } from "../app/dialogs";
import { createSignInStore, createWithSignIn, type SignInActions, type SignInState } from "./signInStore";
import { startSessionHandoff, type SessionHandoff } from "./sessionHandoff";

// The window's one sign-in store and the services around it, started once
// by the root view.

const timers = {
  setTimer: (fn: () => void, ms: number): unknown => window.setTimeout(fn, ms),
  clearTimer: (handle: unknown): void => window.clearTimeout(handle as number),
};

export const signIn = createSignInStore({
  api: api as unknown as Parameters<typeof createSignInStore>[0]["api"],
  storage: window.localStorage,
  now: () => Date.now(),
  random: () => Math.random(),
  ...timers,
  log: (message, error) => console.warn(message, error),
});

export const withSignIn = createWithSignIn(signIn, timers, api);

/** Calls `changed` when the player signs in or out, or another account signs in; its answer stops it. */
export function watchSignedIn(changed: () => void): () => void {
  const who = (s: SignInState) => (s.sessionStatus === "authenticated" ? (s.user?.id ?? null) : undefined);
  return signIn.subscribe((s, before) => {
    if (who(s) !== who(before)) changed();
  });
}

export function useSignIn<T>(selector: (state: SignInState & SignInActions) => T): T {
  return useStore(signIn, selector);
}

/** What the title bar's account chip shows for a sign-in state. */
export function sessionViewOf(state: SignInState): SessionView {
  const user = state.user;
  const who = { nickname: user?.nickname ?? "", avatar: user?.avatar || null, accountId: user?.id ?? null };
  switch (state.sessionStatus) {
    case "checking":
      return { state: "checking" };
    case "offline":
      return { state: "reconnecting", ...who };
    case "authenticated":
      return user ? { state: "signedIn", ...who } : { state: "signedOut" };
    default:
      return { state: "signedOut" };
  }
}

/** A random (version 4) UUID; the page's origin need not be a secure context. */
export function randomUuid(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6]! & 0x0f) | 0x40;
  bytes[8] = (bytes[8]! & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

let started: Promise<SessionHandoff> | null = null;

/**
 * Restores the kept token, settles the start-up status, starts the silent
 * sign-in and the hand-off, and keeps the account chip and the sign-in
 * dialog's open state in step with the store.
 */
export function startSignIn(): Promise<SessionHandoff> {
  if (started) return started;
  started = (async () => {
    useSessionView.getState().setView({ state: "checking" });
    const sync = () => {
      const state = signIn.getState();
      useSessionView.getState().setView(sessionViewOf(state));
      if (useSignInDialog.getState().open !== state.signinModalVisible) useSignInDialog.getState().setOpen(state.signinModalVisible);
    };
    useSignInDialog.subscribe((dialog) => {
      if (dialog.open !== signIn.getState().signinModalVisible) signIn.getState().setSigninModalVisible(dialog.open);
    });
    await restoreKeptToken(tokenStorage, window.localStorage);
    signIn.setState({ sessionStatus: api.isTokenValid() ? "checking" : "anonymous" });
    api.setUnauthorizedHandler(() => signIn.getState().logout());
    signIn.subscribe(sync);
    sync();
    const { handoff, ready } = startSessionHandoff({
      invoke: (cmd, args) => invoke(cmd, args),
      listen: (event, handler) => onEvent(event, handler),
      registerBeforeAccountCommand,
      api,
      store: signIn,
      uuid: randomUuid,
    });
    await ready.catch(() => undefined);
    if (signIn.getState().sessionStatus === "checking") signIn.getState().silentLogin().catch(() => {});
    return handoff;
  })();
  return started;
}
