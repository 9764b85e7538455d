import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import RuntimeNoticeView, { asRuntimeNotice, NOTICE_DURATION_MS } from "./RuntimeNoticeView";
import { installFakeBridge, removeFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { windowRootPerTest } from "../test/windowRoot";
import { answerRecorded, recordedAnswer, recordedError, recordedPayload } from "../test/wire";

let bridge: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge();
  bridge.handlers.set("shell:event_listen", () => recordedAnswer("shell:event_listen", "listening"));
});

afterEach(() => {
  removeFakeBridge();
  vi.useRealTimers();
});
const view = windowRootPerTest();

async function mount(): Promise<void> {
  await view.render(<RuntimeNoticeView />);
}

/** A notice as the back end sends it, with the test's values. */
const notice = (edit: Record<string, unknown>) => ({ ...recordedPayload<Record<string, unknown>>("runtime-notice", "withoutIcon"), ...edit });

/** Pushes a "runtime-notice" event the way the shell does. */
async function push(payload: unknown): Promise<void> {
  const listen = bridge.callsOf("shell:event_listen")[0] as { handler: number };
  await act(async () => {
    bridge.runCallback(listen.handler, { event: "runtime-notice", id: 1, payload });
    await settle();
  });
}

describe("runtime notice view", () => {
  it("reads the pending notice after subscribing and confirms it", async () => {
    bridge.handlers.set("runtime_notice_read", answerRecorded("runtime_notice_read", "pending", (n: Record<string, unknown>) => ({ ...n, token: 7, name: "Trellan Map", icon: null })));
    await mount();
    const order = bridge.calls.map((c) => c.cmd);
    expect(order.indexOf("shell:event_listen")).toBeLessThan(order.indexOf("runtime_notice_read"));
    expect(document.documentElement.getAttribute("data-runtime-notice")).toBe("true");
    expect(bridge.callsOf("runtime_notice_ready")).toEqual([{ token: 7 }]);
    expect(view.container.querySelector(".runtime-notice__title")?.textContent).toBe("Trellan Map这次没装好");
    expect(view.container.querySelector(".runtime-notice")?.getAttribute("role")).toBe("status");

    // An older token after the read is ignored.
    await push(notice({ token: 5, name: "Old", icon: null }));
    expect(bridge.callsOf("runtime_notice_ready")).toEqual([{ token: 7 }]);
    expect(view.container.textContent).toContain("Trellan Map");
  });

  it("closes each notice after ten seconds, a newer one restarting the timer", async () => {
    await mount();
    await push(notice({ token: 1, name: "One", icon: "data:image/png;base64,AAAA" }));
    expect(view.container.querySelector("img.runtime-notice__icon")?.getAttribute("src")).toBe("data:image/png;base64,AAAA");
    await act(async () => {
      vi.advanceTimersByTime(NOTICE_DURATION_MS - 1000);
    });
    await push(notice({ token: 2, name: "Two", icon: null }));
    await act(async () => {
      vi.advanceTimersByTime(NOTICE_DURATION_MS - 1);
    });
    expect(bridge.callsOf("runtime_notice_close")).toEqual([]);
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    expect(bridge.callsOf("runtime_notice_close")).toEqual([{ token: 2 }]);
  });

  it("the close button closes the shown notice at once; failures are ignored", async () => {
    bridge.handlers.set("runtime_notice_ready", () => {
      throw recordedError<string>("runtime_notice_ready", "wrongCaller");
    });
    await mount();
    await push(notice({ token: 3, name: "Three", icon: null }));
    const button = view.container.querySelector<HTMLButtonElement>(".runtime-notice__close")!;
    expect(button.getAttribute("aria-label")).toBe("关闭");
    expect(button.tabIndex).toBe(-1);
    await act(async () => {
      button.click();
      await settle();
    });
    expect(bridge.callsOf("runtime_notice_close")).toEqual([{ token: 3 }]);
  });

  it("unmounting drops the subscription and the page attribute", async () => {
    await mount();
    view.unmount();
    await act(async () => {
      await settle();
    });
    expect(bridge.callsOf("shell:event_unlisten")).toHaveLength(1);
    expect(document.documentElement.hasAttribute("data-runtime-notice")).toBe(false);
  });

  it.each([
    [{ token: 1, name: "a", icon: "x" }, { token: 1, name: "a", icon: "x" }],
    [{ token: 1, name: "a" }, { token: 1, name: "a", icon: null }],
    [{ token: -1, name: "a" }, null],
    [{ token: 1.5, name: "a" }, null],
    [{ token: 1 }, null],
    [null, null],
  ])("reads %j as %j", (raw, expected) => {
    expect(asRuntimeNotice(raw)).toEqual(expected);
  });
});
