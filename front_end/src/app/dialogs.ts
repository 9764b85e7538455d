import { create } from "zustand";

interface OpenState {
  open: boolean;
  setOpen: (open: boolean) => void;
}

function openStore() {
  return create<OpenState>((set) => ({ open: false, setOpen: (open) => set({ open }) }));
}

/** The settings dialog: opened by the sidebar, closed by the dialog itself. */
export const useSettingsDialog = openStore();

/** The sign-in dialog: opened by the account chip. */
export const useSignInDialog = openStore();
