import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { parseFeatureFlags, refresh, useFeatureFlags, whenRead } from "./featureFlags";
import { FakeBridge, installFakeBridge, removeFakeBridge } from "../test/fakeBridge";
import { recordedAnswerWith } from "../test/wire";

let ipc: FakeBridge;
beforeEach(() => {
  ipc = installFakeBridge();
  useFeatureFlags.setState({ flags: { feedback: false, errorReports: false, accountLink: false }, enabled: false, readComplete: false });
});
afterEach(() => {
  vi.useRealTimers();
  removeFakeBridge();
});

describe("feature flags", () => {
  it.each([
    [{ feedback: true, errorReports: true, accountLink: true }, { feedback: true, errorReports: true, accountLink: true }],
    [{ feedback: "true", errorReports: 1, accountLink: true }, { feedback: false, errorReports: false, accountLink: true }],
    [[true], { feedback: false, errorReports: false, accountLink: false }],
    [null, { feedback: false, errorReports: false, accountLink: false }],
    ["yes", { feedback: false, errorReports: false, accountLink: false }],
  ])("reads %j as %j", (answer, flags) => {
    expect(parseFeatureFlags(answer)).toEqual(flags);
  });

  it("counts a failed read as all off", async () => {
    ipc.handlers.set("feature_flags", () => {
      throw "boom";
    });
    await refresh();
    expect(useFeatureFlags.getState()).toMatchObject({ enabled: false, readComplete: true });
  });

  it("lets only the latest read count", async () => {
    const pending: Array<(v: unknown) => void> = [];
    ipc.handlers.set("feature_flags", () => new Promise((resolve) => pending.push(resolve)));
    const first = refresh();
    const second = refresh();
    pending[1]!(recordedAnswerWith("feature_flags", "flags", { accountLink: false }));
    await second;
    pending[0]!(recordedAnswerWith("feature_flags", "flags", { accountLink: true }));
    await first;
    expect(useFeatureFlags.getState().enabled).toBe(false);
  });

  it("whenRead answers at once after a read, else at the first read's end", async () => {
    ipc.handlers.set("feature_flags", () => recordedAnswerWith("feature_flags", "flags", { accountLink: true }));
    const heard: boolean[] = [];
    whenRead(10000, (v) => heard.push(v));
    expect(heard).toEqual([]);
    await refresh();
    expect(heard).toEqual([true]);
    whenRead(10000, (v) => heard.push(v));
    expect(heard).toEqual([true, true]);
  });

  it("whenRead gives false after its time-out when no read ends", () => {
    vi.useFakeTimers();
    const heard: boolean[] = [];
    whenRead(10000, (v) => heard.push(v));
    vi.advanceTimersByTime(9999);
    expect(heard).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(heard).toEqual([false]);
    useFeatureFlags.setState({ enabled: true, readComplete: true });
    expect(heard).toEqual([false]);
  });
});
