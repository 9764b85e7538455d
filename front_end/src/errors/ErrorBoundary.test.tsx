import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ErrorBoundary } from "./ErrorBoundary";
import { installErrorCapture } from "./capture";
import { FakeBridge, installFakeBridge, removeFakeBridge, settle } from "../test/fakeBridge";
import { windowRootPerTest } from "../test/windowRoot";

let ipc: FakeBridge;
let uninstall: () => void;

beforeEach(() => {
  ipc = installFakeBridge();
  uninstall = installErrorCapture(window);
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  uninstall();
  removeFakeBridge();
});
const view = windowRootPerTest();

let failing = true;
const thrown = new Error("page broke");
function Page() {
  if (failing) throw thrown;
  return <p>page</p>;
}

describe("ErrorBoundary", () => {
  it("reports a rendering failure once, with the game, and shows its notice", async () => {
    failing = true;
    await view.render(
      <ErrorBoundary game={{ key: "pbz", region: "2" }}>
        <Page />
      </ErrorBoundary>,
      0,
    );
    // Whatever the framework also reports to the window must not count twice.
    window.dispatchEvent(new ErrorEvent("error", { error: thrown, message: thrown.message }));
    await settle();
    const reports = (ipc.callsOf("report_capture") as Array<{ report: Record<string, unknown> }>).map((a) => a.report);
    expect(reports).toHaveLength(1);
    expect(reports[0]).toMatchObject({ kind: "jsError", message: "page broke", game: { key: "pbz", region: "2" } });
    expect(String(reports[0]!.where)).toContain("Page");
    expect(view.container.querySelector('[role="alert"]')?.textContent).toContain("这个页面出了点问题，请重新打开。");
  });

  it("renders the page again from its retry button", async () => {
    failing = true;
    await view.render(
      <ErrorBoundary>
        <Page />
      </ErrorBoundary>,
      0,
    );
    const retry = view.container.querySelector("button");
    expect(retry?.textContent).toBe("重新打开");
    failing = false;
    await act(async () => retry!.click());
    expect(view.container.textContent).toBe("page");
  });
});
