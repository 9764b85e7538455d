// The tool relay's state records and the map tool's progress over a
// stand-in back end: a listener hears what is held at once and each change
// once, the states are read every 3 seconds while someone listens and
// shortly after install progress of one of the page's tools, and opening
// the map tool reports its stages until the opening ends.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeBridge, installFakeBridge, removeFakeBridge, settle } from "../../test/fakeBridge";
import { heardEvent, recordedAnswer, recordedPayload } from "../../test/wire";
import { buildToolRelay, type MapToolProgress } from "./tools";

// A tool's state as the back end's tool block writes it, in another
// installation state.
const toolState = (install: string) => ({ ...recordedAnswer<Record<string, unknown>>("block_preview_tool", "state"), install });

let ipc: FakeBridge;
let states: Record<string, unknown>;
beforeEach(() => {
  ipc = installFakeBridge();
  states = { "trellan-map": toolState("notInstalled"), cleaner: toolState("installed") };
  ipc.handlers.set("block_preview_tool", (args) => {
    const request = args.request as { name: string; args: { toolId: string } };
    if (request.name === "tool.state") return states[request.args.toolId];
    return recordedAnswer("block_preview_tool", "installed");
  });
});
afterEach(() => removeFakeBridge());

/** A relay of the two tools on hand-driven timers, with the install events the test sends. */
function rig() {
  const timers = new Map<number, { fn: () => void; repeat: boolean }>();
  let next = 0;
  const add = (fn: () => void, repeat: boolean) => (timers.set(++next, { fn, repeat }), next);
  let installed: ((payload: unknown) => void) | null = null;
  const progress: Array<MapToolProgress | null> = [];
  const relay = buildToolRelay({
    identity: { generation: 4, pageSha256: "c".repeat(64) },
    toolIds: ["trellan-map", "cleaner"],
    stillCurrent: () => Promise.resolve(true),
    onMapProgress: (p) => progress.push(p),
    listen: (event, handler) => {
      expect(heardEvent(event)).toBe("ext-tool-install");
      installed = handler;
      return () => (installed = null);
    },
    setTimer: (fn) => add(fn, false),
    clearTimer: (handle) => timers.delete(handle as number),
    setRepeat: (fn) => add(fn, true),
    clearRepeat: (handle) => timers.delete(handle as number),
    online: () => true,
  });
  const fire = async (repeat: boolean) => {
    for (const [id, timer] of [...timers]) {
      if (timer.repeat !== repeat) continue;
      if (!repeat) timers.delete(id);
      timer.fn();
    }
    await settle();
    await settle();
  };
  return {
    relay,
    progress,
    pending: () => [...timers.values()].map((t) => (t.repeat ? "poll" : "settle")).sort(),
    install: (payload: unknown) => installed?.(payload),
    poll: () => fire(true),
    settleInstall: () => fire(false),
    reads: () => ipc.callsOf("block_preview_tool").filter((a) => (a as { request: { name: string } }).request.name === "tool.state").length,
  };
}

const signal = new AbortController().signal;

describe("tool state records", () => {
  it("tells a listener what is held, then each change once, while it listens", async () => {
    const r = rig();
    await r.relay.actions["tool.state"]!({ toolId: "cleaner" }, signal);
    const heard: unknown[] = [];
    const stop = r.relay.events["tool.changed"]!((value) => heard.push(value));
    expect(heard[0]).toEqual({ toolId: "cleaner", state: toolState("installed"), revision: 0 });
    await settle();
    await settle();
    // The first listener reads every tool: the map tool is new, the cleaner unchanged.
    expect(heard).toEqual([
      { toolId: "cleaner", state: toolState("installed"), revision: 0 },
      { toolId: "trellan-map", state: toolState("notInstalled"), revision: 0 },
    ]);
    expect(r.pending()).toEqual(["poll"]);
    states["trellan-map"] = toolState("installed");
    await r.poll();
    expect(heard.at(-1)).toEqual({ toolId: "trellan-map", state: toolState("installed"), revision: 1 });
    await r.poll();
    expect(heard).toHaveLength(3);
    stop();
    expect(r.pending()).toEqual([]);
    r.relay.stop();
  });

  it("reads all tools once shortly after install progress of one of them", async () => {
    const r = rig();
    const stop = r.relay.events["tool.changed"]!(() => undefined);
    await settle();
    const before = r.reads();
    r.install(recordedPayload("ext-tool-install", "download"));
    r.install(recordedPayload("ext-tool-install", "verify"));
    r.install({ ...recordedPayload<Record<string, unknown>>("ext-tool-install", "install"), id: "other-tool" });
    expect(r.pending()).toEqual(["poll", "settle"]);
    await r.settleInstall();
    expect(r.reads() - before).toBe(2);
    stop();
    r.relay.stop();
  });
});

describe("the map tool's opening", () => {
  it("reports its stages from the install progress until the opening ends", async () => {
    const r = rig();
    let finish: (value: unknown) => void = () => undefined;
    ipc.handlers.set("block_preview_tool", () => new Promise((resolve) => (finish = resolve)));
    const opening = r.relay.actions["tool.open"]!({ toolId: "trellan-map" }, signal);
    expect(r.progress).toEqual([{ stage: "preparing", done: 0, total: 0 }]);
    for (const name of ["download", "verify", "install"]) r.install(recordedPayload("ext-tool-install", name));
    expect(r.progress.slice(1)).toEqual([
      { stage: "download", done: 1048576, total: 20971520 },
      { stage: "verify", done: 20971520, total: 20971520 },
      { stage: "install", done: 0, total: 0 },
    ]);
    finish(recordedAnswer("block_preview_tool", "running"));
    await opening;
    expect(r.progress.at(-1)).toBeNull();
    // Another tool's opening, or install progress with no opening, shows nothing.
    const before = r.progress.length;
    r.install(recordedPayload("ext-tool-install", "download"));
    ipc.handlers.set("block_preview_tool", () => recordedAnswer("block_preview_tool", "running"));
    await r.relay.actions["tool.open"]!({ toolId: "cleaner" }, signal);
    expect(r.progress).toHaveLength(before);
    r.relay.stop();
  });
});
