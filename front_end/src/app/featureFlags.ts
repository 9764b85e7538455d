import { create } from "zustand";
import { invoke } from "../ipc/core";

export interface FeatureFlags {
  feedback: boolean;
  errorReports: boolean;
  accountLink: boolean;
}

const ALL_OFF: FeatureFlags = { feedback: false, errorReports: false, accountLink: false };

/** A flag is on only when the answer holds exactly true; anything but an object is all off. */
export function parseFeatureFlags(answer: unknown): FeatureFlags {
  if (typeof answer !== "object" || answer === null || Array.isArray(answer)) return ALL_OFF;
  const record = answer as Record<string, unknown>;
  return { feedback: record.feedback === true, errorReports: record.errorReports === true, accountLink: record.accountLink === true };
}

interface FlagState {
  flags: FeatureFlags;
  /** The account-link flag. */
  enabled: boolean;
  readComplete: boolean;
}

export const useFeatureFlags = create<FlagState>(() => ({ flags: ALL_OFF, enabled: false, readComplete: false }));

let readCounter = 0;

/** Reads the flags again; only the latest read counts, and a failed read is all off. */
export async function refresh(): Promise<void> {
  readCounter += 1;
  const mine = readCounter;
  let flags: FeatureFlags;
  try {
    flags = parseFeatureFlags(await invoke("feature_flags"));
  } catch {
    flags = ALL_OFF;
  }
  if (mine !== readCounter) return;
  useFeatureFlags.setState({ flags, enabled: flags.accountLink, readComplete: true });
}

/**
 * Calls back with the account-link flag at once when a read has completed,
 * else at the end of the first read or with false after `timeoutMs`,
 * whichever comes first.
 */
export function whenRead(timeoutMs: number, callback: (enabled: boolean) => void): () => void {
  const state = useFeatureFlags.getState();
  if (state.readComplete) {
    callback(state.enabled);
    return () => {};
  }
  let done = false;
  const finish = (value: boolean) => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    unsubscribe();
    callback(value);
  };
  const timer = setTimeout(() => finish(false), timeoutMs);
  const unsubscribe = useFeatureFlags.subscribe((s) => {
    if (s.readComplete) finish(s.enabled);
  });
  return () => {
    done = true;
    clearTimeout(timer);
    unsubscribe();
  };
}
