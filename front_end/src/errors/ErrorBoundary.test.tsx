import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ErrorBoundary } from "./ErrorBoundary";
import { installErrorCapture } from "./capture";
import { FakeBridge, installFakeBridge, removeFakeBridge, settle } from "../test/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let ipc: FakeBridge;
let container: HTMLDivElement;
let root: Root;
let uninstall: () => void;

beforeEach(() => {
  ipc = installFakeBridge();
  uninstall = installErrorCapture(window);
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  uninstall();
  removeFakeBridge();
});

let failing = true;
const thrown = new Error("page broke");
function Page() {
  if (failing) throw thrown;
  return <p>page</p>;
}

describe("ErrorBoundary", () => {
  it("reports a rendering failure once, with the game, and shows its notice", async () => {
    failing = true;
    await act(async () => {
      root.render(
        <ErrorBoundary game={{ key: "pbz", region: "2" }}>
          <Page />
        </ErrorBoundary>,
      );
    });
    // Whatever the framework also reports to the window must not count twice.
    window.dispatchEvent(new ErrorEvent("error", { error: thrown, message: thrown.message }));
    await settle();
    const reports = (ipc.callsOf("report_capture") as Array<{ report: Record<string, unknown> }>).map((a) => a.report);
    expect(reports).toHaveLength(1);
    expect(reports[0]).toMatchObject({ kind: "jsError", message: "page broke", game: { key: "pbz", region: "2" } });
    expect(String(reports[0]!.where)).toContain("Page");
    expect(container.querySelector('[role="alert"]')?.textContent).toContain("这个页面出了点问题，请重新打开。");
  });

  it("renders the page again from its retry button", async () => {
    failing = true;
    await act(async () => {
      root.render(
        <ErrorBoundary>
          <Page />
        </ErrorBoundary>,
      );
    });
    const retry = container.querySelector("button");
    expect(retry?.textContent).toBe("重新打开");
    failing = false;
    await act(async () => retry!.click());
    expect(container.textContent).toBe("page");
  });
});
