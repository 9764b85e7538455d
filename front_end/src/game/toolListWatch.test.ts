import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, notBuilt, removeFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { recordedManifest, toolStoreOverBridge } from "../test/toolStoreKit";
import { TOOL_LIST_TICK_MS, watchToolList } from "./toolListWatch";

// When the window reads the tool list and the account-link flag, with the
// bridge answering the tool list as the back end would.

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(() => removeFakeBridge());

function setup(now: { value: number }) {
  const tools = toolStoreOverBridge({ now: () => now.value });
  let flagReads = 0;
  let focus: () => void = () => {};
  let tick: () => void = () => {};
  const start = () =>
    watchToolList({
      tools,
      readFlags: async () => {
        flagReads += 1;
      },
      flagsRead: () => flagReads > 0,
      onFocus: (h) => ((focus = h), () => {}),
      onVisible: () => () => {},
      setInterval: (fn, ms) => {
        expect(ms).toBe(TOOL_LIST_TICK_MS);
        tick = fn;
        return 1;
      },
      clearInterval: () => {},
    });
  return { tools, start, flagReads: () => flagReads, focus: () => focus(), tick: () => tick() };
}

describe("tool list and account-link flag", () => {
  it("reads the flag after the list, whether the list answers or not", async () => {
    const cases: Array<[string, () => unknown, number]> = [
      ["list answers", () => recordedManifest([]), 1],
      ["list not built", notBuilt("ext_tools_manifest"), 1],
    ];
    for (const [name, answer, reads] of cases) {
      bridge = installFakeBridge();
      bridge.handlers.set("ext_tools_manifest", answer);
      const w = setup({ value: 0 });
      w.start();
      await settle();
      await settle();
      expect([bridge.callsOf("ext_tools_manifest").length, w.flagReads()], name).toEqual([1, reads]);
    }
  });

  it("reads the list when it is old and the flag again on focus and when the list changes", async () => {
    const now = { value: 0 };
    bridge.handlers.set("ext_tools_manifest", () => recordedManifest([]));
    const w = setup(now);
    w.start();
    await settle();
    await settle();
    expect(w.flagReads()).toBe(1);
    now.value = 60_000;
    w.focus();
    await settle();
    // A fresh list is not read again; the flag is.
    expect([bridge.callsOf("ext_tools_manifest").length, w.flagReads()]).toEqual([1, 2]);
    now.value = 31 * 60_000;
    w.tick();
    await settle();
    await settle();
    // An old list is read again, and its new fetch time reads the flag.
    expect([bridge.callsOf("ext_tools_manifest").length, w.flagReads()]).toEqual([2, 3]);
  });
});
