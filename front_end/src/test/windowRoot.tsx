import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect } from "vitest";
import { settle } from "./fakeBridge";

// React warns about updates outside act() unless the file says it runs them
// inside act(); every file that renders through this helper does.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface WindowRoot {
  /** The element the tree is rendered into; in the document during a test. */
  readonly container: HTMLDivElement;
  /** Renders the node inside act (the first call makes the root), then lets queued reactions run `rounds` times. */
  render(node: ReactNode, rounds?: number): Promise<void>;
  /** Renders the node inside a synchronous act, for tests on fake timers or that look right away. */
  renderNow(node: ReactNode): void;
  /** Unmounts the tree now; the end of the test does it otherwise. */
  unmount(): void;
  /** The first button of the tree whose text holds `text`. */
  buttonNamed(text: string): HTMLButtonElement | undefined;
  /** Clicks the button named `text` (the test fails when there is none) inside act, then lets queued reactions run `rounds` times. */
  click(text: string, rounds?: number): Promise<void>;
}

/**
 * A container in the document and a React root over it for each test of the
 * file: made before each test; after it the tree is unmounted and the
 * document emptied. Call it after the file's own beforeEach and afterEach:
 * hooks after a test run in the reverse order of their declaration, so the
 * tree is then unmounted while what it leans on (the fake bridge, the
 * timers) is still in place.
 */
export function windowRootPerTest(): WindowRoot {
  let container: HTMLDivElement | null = null;
  let root: Root | null = null;
  beforeEach(() => {
    container = document.createElement("div");
    document.body.appendChild(container);
  });
  afterEach(() => {
    view.unmount();
    container = null;
    document.body.innerHTML = "";
  });
  const rootOf = (): Root => (root ??= createRoot(view.container));
  const view: WindowRoot = {
    get container() {
      if (container === null) throw new Error("the window root exists only during a test");
      return container;
    },
    async render(node, rounds = 1) {
      const r = rootOf();
      await act(async () => {
        r.render(node);
        for (let i = 0; i < rounds; i += 1) await settle();
      });
    },
    renderNow(node) {
      const r = rootOf();
      act(() => r.render(node));
    },
    unmount() {
      const r = root;
      root = null;
      if (r) act(() => r.unmount());
    },
    buttonNamed(text) {
      return [...view.container.querySelectorAll("button")].find((b) => b.textContent?.includes(text));
    },
    async click(text, rounds = 1) {
      const button = view.buttonNamed(text);
      expect(button, text).toBeDefined();
      await act(async () => {
        button!.click();
        for (let i = 0; i < rounds; i += 1) await settle();
      });
    },
  };
  return view;
}
