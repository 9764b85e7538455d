import { create } from "zustand";

export type SessionView =
  | { state: "checking" }
  | { state: "signedOut" }
  | { state: "reconnecting"; nickname: string; avatar: string | null; accountId: number | null }
  | { state: "signedIn"; nickname: string; avatar: string | null; accountId: number | null };

interface SessionState {
  view: SessionView;
  setView: (view: SessionView) => void;
}

/** What the title bar's account chip shows; the sign-in flow keeps it current. */
export const useSessionView = create<SessionState>((set) => ({
  view: { state: "signedOut" },
  setView: (view) => set({ view }),
}));
