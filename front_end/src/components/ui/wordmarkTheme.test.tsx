// The wordmark against the page's own theme preference: the settings change
// the theme through the preference store, and the wordmark reads the theme
// module's store, so the two must be wired to the same function or the
// lettering stays drawn for the other palette.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { theme } from "../../prefs";
import { useThemeStore } from "../../theme";
import { Wordmark } from "./Wordmark";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const mounted: Array<() => void> = [];

afterEach(() => {
  for (const unmount of mounted.splice(0)) unmount();
  document.body.innerHTML = "";
});

function mountWordmark(): HTMLImageElement {
  const container = document.createElement("div");
  document.body.appendChild(container);
  const root = createRoot(container);
  act(() => root.render(<Wordmark capHeight={20} />));
  mounted.push(() => act(() => root.unmount()));
  return container.querySelector("img")!;
}

describe("wordmark under the theme preference", () => {
  it("follows the theme the settings choose through the preference store", () => {
    act(() => theme.setTheme("light"));
    const img = mountWordmark();
    expect(img.getAttribute("src")).toBe("/brand/wordmark-light.svg");

    act(() => theme.setTheme("dark"));
    expect(theme.store.getState().actualTheme).toBe("dark");
    expect(useThemeStore.getState().resolved).toBe("dark");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    expect(img.getAttribute("src")).toBe("/brand/wordmark-dark.svg");

    act(() => theme.setTheme("light"));
    expect(useThemeStore.getState().resolved).toBe("light");
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    expect(img.getAttribute("src")).toBe("/brand/wordmark-light.svg");
  });

  it("follows the system palette when the preference is the system's", () => {
    act(() => theme.setTheme("light"));
    const img = mountWordmark();
    act(() => theme.setTheme("system"));
    act(() => theme.systemChanged(true));
    expect(useThemeStore.getState().resolved).toBe("dark");
    expect(img.getAttribute("src")).toBe("/brand/wordmark-dark.svg");
    act(() => theme.systemChanged(false));
    expect(useThemeStore.getState().resolved).toBe("light");
    expect(img.getAttribute("src")).toBe("/brand/wordmark-light.svg");
  });
});
