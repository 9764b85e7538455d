import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke } from "../ipc/core";
import { installFakeBridge, notBuilt, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { AUTO_REMOVE_TRIES, startAutoRemoval } from "./toolAutoRemove";
import { toolStoreOverBridge } from "../test/toolStoreKit";
import { recordedAnswer } from "../test/wire";
import { type ToolStore } from "./tools";

// Removal of delisted game mods after a manifest refresh, on fake timers,
// with the bridge answering as the back end would.

type RecordedTool = Record<string, unknown> & { install: Record<string, unknown> };
type RecordedManifest = { tools: RecordedTool[] } & Record<string, unknown>;
type RecordedSteps = { steps: Array<Record<string, unknown>> };

// The catalogue's answer as the back end writes it: its first tool installs
// a game mod, its second none.
const recorded = () => recordedAnswer<RecordedManifest>("ext_tools_manifest", "loaded");
const [gameModTool, plainTool] = recorded().tools as [RecordedTool, RecordedTool];
const manifestOf = (tools: RecordedTool[]) => ({ ...recorded(), resumeTools: [], tools });
const DELISTED_MANIFEST = manifestOf([
  { ...gameModTool, id: "old-mod", game: "pbz", name: "Old mod", listed: false, install: { ...gameModTool.install, package: undefined, purgeOnUninstall: undefined } },
  { ...gameModTool, id: "live-mod", game: "pbz", name: "Live mod", listed: true },
  { ...plainTool, id: "old-app", game: "pbz", name: "Old app", kind: "runtime", listed: false },
]);
const busy = (reason: string) => () => {
  const answer = recordedAnswer<RecordedSteps>("ext_tool_remove", "automaticSkipped");
  answer.steps[0]!.detail = reason;
  return answer;
};
const removed = () => recordedAnswer("ext_tool_remove", "removed");
const uninstallFailed = () => recordedAnswer("ext_tool_remove", "uninstallFailed");

let bridge: FakeBridge;
let tools: ToolStore;
let stop: () => void;

function begin(probe: (id: string) => unknown): void {
  bridge.handlers.set("ext_tools_manifest", () => DELISTED_MANIFEST);
  bridge.handlers.set("ext_tools_probe", (args) => (args.ids as string[]).map((id) => probe(id)));
  tools = toolStoreOverBridge({ now: () => Date.now(), withSignIn: async () => false, setTimer: (fn, ms) => setTimeout(fn, ms) });
  stop = startAutoRemoval({ tools, invoke: (cmd, args) => invoke(cmd, args), wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)) });
}
type RecordedProbe = Record<string, unknown>;
const probeAs = (id: string, edit: RecordedProbe) => ({ ...recordedAnswer<RecordedProbe[]>("ext_tools_probe", "probes")[0], id, ...edit });
const installed = (id: string) => probeAs(id, { install: "installed", version: "1.0.0", needsReinstall: false });
const skips = () => bridge.callsOf("ext_tool_auto_remove_skip");

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge();
});
afterEach(() => {
  stop();
  vi.useRealTimers();
  removeFakeBridge();
});

describe("automatic removal of delisted game mods", () => {
  it("retries a busy back end every 500 ms, up to 20 times", async () => {
    // [name, answers in turn, calls after 1 ms, after 999 ms, after 1000 ms, after a minute, logged skips]
    const cases: Array<[string, Array<() => unknown>, number[], unknown[]]> = [
      ["removed at once", [removed], [1, 1, 1, 1], []],
      ["busy twice, then removed", [busy("operationBusy"), busy("jobBusy"), removed], [1, 2, 3, 3], []],
      ["game runs: given up", [busy("gameRunning")], [1, 1, 1, 1], []],
      ["tried before by the back end", [busy("alreadyTried")], [1, 1, 1, 1], []],
      ["failed", [uninstallFailed], [1, 1, 1, 1], []],
      ["always busy", [busy("operationBusy")], [1, 2, 3, AUTO_REMOVE_TRIES], [{ id: "old-mod", reason: "retryExhausted" }]],
    ];
    for (const [name, answers, calls, logged] of cases) {
      bridge = installFakeBridge();
      begin(installed);
      let n = 0;
      bridge.handlers.set("ext_tool_remove", () => answers[Math.min(n++, answers.length - 1)]!());
      await tools.init();
      const seen: number[] = [];
      for (const step of [1, 998, 1, 59_000]) {
        await vi.advanceTimersByTimeAsync(step);
        seen.push(bridge.callsOf("ext_tool_remove").length);
      }
      expect(seen, name).toEqual(calls);
      expect(skips(), name).toEqual(logged);
      stop();
    }
  });

  it("never asks the back end to purge a removed mod's data, even where the tool allows it", async () => {
    bridge.handlers.set("ext_tools_manifest", () => manifestOf([{ ...gameModTool, id: "old-mod", game: "pbz", name: "Old mod", listed: false }]));
    bridge.handlers.set("ext_tools_probe", (args) => (args.ids as string[]).map((id) => installed(id)));
    tools = toolStoreOverBridge({ now: () => Date.now(), withSignIn: async () => false, setTimer: (fn, ms) => setTimeout(fn, ms) });
    stop = startAutoRemoval({ tools, invoke: (cmd, args) => invoke(cmd, args), wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)) });
    bridge.handlers.set("ext_tool_remove", removed);
    await tools.init();
    await vi.runAllTimersAsync();
    expect(bridge.callsOf("ext_tool_remove")).toEqual([{ id: "old-mod", purge: false, automatic: true }]);
  });

  it("tries each delisted game mod once per run, and logs why it skipped one", async () => {
    begin(installed);
    bridge.handlers.set("ext_tool_remove", busy("gameRunning"));
    await tools.init();
    await vi.runAllTimersAsync();
    await tools.init();
    await tools.init();
    await vi.runAllTimersAsync();
    // Listed mods and tools that are no game mods are never removed.
    expect(bridge.callsOf("ext_tool_remove")).toEqual([{ id: "old-mod", purge: false, automatic: true }]);
    expect(skips()).toEqual([{ id: "old-mod", reason: "alreadyTried" }]);
  });

  it("skips a tool whose probe failed or that is not installed", async () => {
    const cases: Array<[string, (id: string) => unknown, string]> = [
      ["probe unknown", (id) => probeAs(id, { install: "unknown", version: null }), "probeFailed"],
      ["not installed", (id) => probeAs(id, { install: "notInstalled", version: null }), "notEligible"],
    ];
    for (const [name, probe, reason] of cases) {
      bridge = installFakeBridge();
      begin(probe);
      await tools.init();
      await vi.runAllTimersAsync();
      expect(bridge.callsOf("ext_tool_remove"), name).toEqual([]);
      expect(skips(), name).toEqual([{ id: "old-mod", reason }]);
      stop();
    }
    // A needed reinstall still counts as installed.
    bridge = installFakeBridge();
    begin((id) => probeAs(id, { install: "notInstalled", version: null, needsReinstall: true }));
    bridge.handlers.set("ext_tool_remove", removed);
    await tools.init();
    await vi.runAllTimersAsync();
    expect(bridge.callsOf("ext_tool_remove")).toHaveLength(1);
  });

  it("does nothing when the manifest cannot be read", async () => {
    begin(installed);
    bridge.handlers.set("ext_tools_manifest", notBuilt("ext_tools_manifest"));
    await tools.init();
    await vi.runAllTimersAsync();
    expect([bridge.callsOf("ext_tool_remove"), skips()]).toEqual([[], []]);
  });
});
