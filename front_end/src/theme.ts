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
    // Native controls (a select and its list, scroll bars) are drawn for the same palette.
    document.documentElement.style.colorScheme = theme;
    set({ resolved: theme });
  },
}));

/**
 * Puts a theme into effect: the document's attribute and class that the
 * palette follows, and the store the pictures drawn per theme (the
 * wordmark) read, so that both always agree.
 */
export function applyTheme(actual: ResolvedTheme): void {
  document.documentElement.setAttribute("data-theme", actual);
  useThemeStore.getState().setResolved(actual);
}
