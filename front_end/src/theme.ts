import { create } from "zustand";

export type ResolvedTheme = "light" | "dark";

interface ThemeState {
  resolved: ResolvedTheme;
  setResolved: (theme: ResolvedTheme) => void;
}

function current(): ResolvedTheme {
  return typeof document !== "undefined" && document.documentElement.classList.contains("dark") ? "dark" : "light";
}

/** The theme in effect; the dark palette applies under the class "dark" on the document element. */
export const useThemeStore = create<ThemeState>((set) => ({
  resolved: current(),
  setResolved: (theme) => {
    document.documentElement.classList.toggle("dark", theme === "dark");
    set({ resolved: theme });
  },
}));
