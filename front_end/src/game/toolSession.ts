// The maker's tools learn who is signed in from a file the back end writes
// (`ext_session_write`). The front end tells it when a user signs in (only
// when that user differs from the last one told) and when the user signs
// out; the passing states (checking, offline) say nothing, so a short
// outage does not sign the tools out. Calls go one after another in the
// order of the changes; a failed call is not retried.

export type SessionStatus = "anonymous" | "checking" | "authenticated" | "offline";

export interface ToolSessionDeps {
  invoke: <T>(cmd: string, args: Record<string, unknown>) => Promise<T>;
  /** The sign-in state now: its status and the user's id (null without a user). */
  read: () => { status: SessionStatus; userId: number | null };
  subscribe: (changed: () => void) => () => void;
}

/** Starts telling the tools about sign-ins and sign-outs; returns the stop. */
export function startToolSession(deps: ToolSessionDeps): () => void {
  let told: string | null = null;
  let lastStatus: SessionStatus | null = null;
  let chain: Promise<void> = Promise.resolve();
  const send = (args: Record<string, unknown>) => {
    chain = chain.then(() => deps.invoke("ext_session_write", args).then(() => undefined, () => undefined));
  };
  const changed = () => {
    const { status, userId } = deps.read();
    const becameOtherStatus = status !== lastStatus;
    lastStatus = status;
    if (status === "authenticated" && userId !== null) {
      const sub = String(userId);
      if (sub === told) return;
      send({ signedIn: true, sub, onlyIfChanged: told === null });
      told = sub;
    } else if (status === "anonymous" && becameOtherStatus) {
      told = null;
      send({ signedIn: false, sub: null, onlyIfChanged: true });
    }
  };
  changed();
  return deps.subscribe(changed);
}
