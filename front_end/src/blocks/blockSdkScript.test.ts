// The block SDK that the shell injects into block frames (src/shell/core/block_sdk.js),
// run against a frame window of our own with real message ports.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const SDK = readFileSync(resolve(__dirname, "../../../src/shell/core/block_sdk.js"), "utf8");
const HOST = "ridod://localhost";

interface Ridod {
  can(name: string): boolean;
  call(name: string, args?: unknown): Promise<unknown>;
  on(name: string, handler: unknown): () => void;
}

interface Frame {
  win: EventTarget & { ridod: Ridod; parent: unknown };
  parent: { postMessage: (msg: unknown, origin: string) => void };
  posted: Array<{ msg: unknown; origin: string }>;
}

function loadFrame(): Frame {
  const posted: Frame["posted"] = [];
  const parent = { postMessage: (msg: unknown, origin: string) => posted.push({ msg, origin }) };
  const win = new EventTarget() as Frame["win"];
  win.parent = parent;
  new Function("window", "document", "performance", SDK)(win, document, performance);
  return { win, parent, posted };
}

function bindMessage(frame: Frame, fields: Record<string, unknown> = {}, ports?: MessagePort[], origin = HOST) {
  const channel = new MessageChannel();
  const event = new Event("message");
  Object.defineProperties(event, {
    data: { value: { type: "ridod:bind", version: "1.2.0", capabilities: ["game.launch", "hub.read", "game.changed"], ...fields } },
    origin: { value: origin },
    source: { value: frame.parent },
    ports: { value: ports ?? [channel.port1] },
  });
  frame.win.dispatchEvent(event);
  return channel.port2;
}

/** The next message the page posts on its port. */
function nextMessage(port: MessagePort): Promise<Record<string, unknown>> {
  return new Promise((done) => {
    port.onmessage = (e) => done(e.data as Record<string, unknown>);
  });
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
});

afterEach(() => {
  vi.useRealTimers();
  document.documentElement.removeAttribute("style");
  document.documentElement.removeAttribute("data-theme");
});

describe("block SDK", () => {
  it("announces itself to the host origin and binds to a valid bind message", async () => {
    const frame = loadFrame();
    expect(frame.posted).toHaveLength(1);
    expect(frame.posted[0]!.origin).toBe(HOST);
    expect(frame.posted[0]!.msg).toMatchObject({ type: "ridod:ready", acceptsTheme: true });
    expect(Object.isFrozen(frame.win.ridod)).toBe(true);
    expect(() => {
      (frame.win as unknown as { ridod: unknown }).ridod = {};
    }).toThrow();

    let readyEvents = 0;
    frame.win.addEventListener("ridod-ready", () => (readyEvents += 1));
    const host = bindMessage(frame, { reportTiming: true });
    expect(readyEvents).toBe(1);
    expect(frame.win.ridod.can("hub.read")).toBe(true);
    expect(frame.win.ridod.can("save.list")).toBe(false);
    expect(await nextMessage(host)).toMatchObject({ type: "bind-received" });

    const answer = frame.win.ridod.call("hub.read", { a: 1 });
    const sent = await nextMessage(host);
    expect(sent).toEqual({ type: "call", id: 1, name: "hub.read", args: { a: 1 } });
    host.postMessage({ type: "result", id: 1, value: "done" });
    await expect(answer).resolves.toBe("done");
    host.close();
  });

  it.each([
    ["another major version", { version: "2.0.0" }, undefined, HOST],
    ["two ports", {}, [new MessageChannel().port1, new MessageChannel().port1], HOST],
    ["another origin", {}, undefined, "https://evil.invalid"],
  ])("ignores a bind with %s and retires after 30 s", async (_what, fields, ports, origin) => {
    const frame = loadFrame();
    bindMessage(frame, fields, ports as MessagePort[] | undefined, origin);
    const call = frame.win.ridod.call("hub.read");
    vi.advanceTimersByTime(30_000);
    await expect(call).rejects.toEqual({ code: "unavailable", message: "The block connection is unavailable" });
  });

  it("limits pending calls and times out calls the host does not time itself", async () => {
    const frame = loadFrame();
    const host = bindMessage(frame);
    host.onmessage = () => {};
    const calls = Array.from({ length: 16 }, () => frame.win.ridod.call("game.launch"));
    await Promise.resolve();
    await Promise.resolve();
    await expect(frame.win.ridod.call("game.launch")).rejects.toMatchObject({ code: "unavailable" });
    const timed = frame.win.ridod.call("hub.read");
    vi.advanceTimersByTime(5_000);
    await expect(timed).rejects.toMatchObject({ code: "unavailable" });
    // Host-timed calls are still waiting.
    let settled = 0;
    for (const c of calls) c.then(() => (settled += 1), () => (settled += 1));
    vi.advanceTimersByTime(60_000);
    await Promise.resolve();
    expect(settled).toBe(0);
    host.close();
    // Arguments that cannot be posted (here in a frame with room for calls).
    const fresh = loadFrame();
    const freshHost = bindMessage(fresh);
    await expect(fresh.win.ridod.call("hub.read", { f: () => 1 })).rejects.toEqual({
      code: "invalid_params",
      message: "Arguments must be serializable",
    });
    freshHost.close();
  });

  it("applies only root font sizes and themes it accepts", () => {
    const frame = loadFrame();
    const style = document.documentElement.style;
    bindMessage(frame, { rootFontSize: "13px" });
    expect(style.getPropertyValue("--ridod-root-font-size")).toBe("");
    const again = loadFrame();
    bindMessage(again, {
      rootFontSize: "16.5px",
      theme: { mode: "dark", revision: 2, variables: { "--ridod-bg": "#000", "--other": "x", "--ridod-n": 3 } },
    });
    expect(style.getPropertyValue("--ridod-root-font-size")).toBe("16.5px");
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(style.getPropertyValue("--ridod-bg")).toBe("#000");
    expect(style.getPropertyValue("--other")).toBe("");
    expect(style.getPropertyValue("--ridod-n")).toBe("");
  });

  it("guards subscriptions to the game state", () => {
    const frame = loadFrame();
    expect(() => frame.win.ridod.on("game.changed", "not a function")).toThrow();
    const unbound = frame.win.ridod.on("game.changed", () => {});
    expect(typeof unbound).toBe("function");
    const other = loadFrame();
    bindMessage(other, { capabilities: ["hub.read"] });
    let thrown: unknown;
    try {
      other.win.ridod.on("game.changed", () => {});
    } catch (error) {
      thrown = error;
    }
    expect(thrown).toEqual({ code: "not_permitted", message: "The game permission is required" });
    // Unknown event names give an unsubscribe that does nothing.
    expect(() => other.win.ridod.on("made.up", () => {})()).not.toThrow();
  });
});
