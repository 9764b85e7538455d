import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { emit, emitTo, listen, onEvent, once, subscribe } from "./event";
import { FakeBridge, installFakeBridge, removeFakeBridge, settle } from "../test/fakeBridge";
import { recordedPayload } from "../test/wire";

let ipc: FakeBridge;
let nextEventId: number;

beforeEach(() => {
  ipc = installFakeBridge();
  nextEventId = 40;
  ipc.handlers.set("shell:event_listen", () => nextEventId++);
});
afterEach(() => removeFakeBridge());

/** Delivers an event the way the shell does: to the handler named at listen time. */
function deliver(event: string, payload: unknown): void {
  for (const args of ipc.callsOf("shell:event_listen") as Array<{ event: string; handler: number }>) {
    if (args.event === event) ipc.runCallback(args.handler, { event, id: 0, payload });
  }
}

describe("listen", () => {
  it.each([
    { options: undefined, target: { kind: "Any" } },
    { options: { target: "runtime-notice" }, target: { kind: "AnyLabel", label: "runtime-notice" } },
    { options: { target: { kind: "AnyLabel" as const, label: "main" } }, target: { kind: "AnyLabel", label: "main" } },
  ])("sends the target $target.kind", async ({ options, target }) => {
    await listen("game-process", () => {}, options);
    const sent = ipc.callsOf("shell:event_listen")[0] as Record<string, unknown>;
    expect(sent).toEqual({ event: "game-process", target, handler: expect.any(Number) });
  });

  it("hands events to the handler until unlistened, then tells the shell", async () => {
    const got: unknown[] = [];
    const unlisten = await listen<{ pid: number }>("game-process", (e) => got.push(e.payload.pid));
    const process = (pid: number) => ({ ...recordedPayload<object>("game-process", "started"), pid });
    deliver("game-process", process(1));
    deliver("game-process", process(2));
    const { handler } = ipc.callsOf("shell:event_listen")[0] as { handler: number };
    await unlisten();
    deliver("game-process", process(3));
    expect(got).toEqual([1, 2]);
    expect(ipc.callbacks.has(handler)).toBe(false);
    expect(ipc.callsOf("shell:event_unlisten")).toEqual([{ event: "game-process", eventId: 40 }]);
  });

  it("drops the local handler when the shell refuses the subscription", async () => {
    ipc.handlers.set("shell:event_listen", () => {
      throw "Command shell:event_listen not allowed by ACL";
    });
    await expect(listen("game-process", () => {})).rejects.toBe("Command shell:event_listen not allowed by ACL");
    expect(ipc.callbacks.size).toBe(0);
  });
});

describe("once", () => {
  it("handles only the first event and ends the subscription", async () => {
    const got: unknown[] = [];
    const first = recordedPayload("app://open-request", "login");
    await once("app://open-request", (e) => got.push(e.payload));
    deliver("app://open-request", first);
    deliver("app://open-request", recordedPayload("app://open-request", "accountLink"));
    await settle();
    expect(got).toEqual([first]);
    expect(ipc.callsOf("shell:event_unlisten")).toEqual([{ event: "app://open-request", eventId: 40 }]);
  });
});

describe("emit", () => {
  it("sends events through the shell's reserved commands", async () => {
    await emit("records-rebuilt", { n: 1 });
    await emitTo("runtime-notice", "runtime-notice", true);
    await emitTo({ kind: "Any" }, "ping");
    expect(ipc.calls).toEqual([
      { cmd: "shell:event_emit", args: { event: "records-rebuilt", payload: { n: 1 } } },
      { cmd: "shell:event_emit_to", args: { target: { kind: "AnyLabel", label: "runtime-notice" }, event: "runtime-notice", payload: true } },
      { cmd: "shell:event_emit_to", args: { target: { kind: "Any" }, event: "ping", payload: null } },
    ]);
  });
});

describe("onEvent", () => {
  it("gives the payload only and unsubscribes once however often it is called", async () => {
    const got: unknown[] = [];
    const off = await onEvent("tray://quit-requested", (p) => got.push(p));
    const quit = recordedPayload("tray://quit-requested", "quit");
    deliver("tray://quit-requested", quit);
    off();
    off();
    await settle();
    expect(got).toEqual([quit]);
    expect(ipc.callsOf("shell:event_unlisten")).toHaveLength(1);
  });

  it("ignores a failed unlisten", async () => {
    ipc.handlers.set("shell:event_unlisten", () => {
      throw "gone";
    });
    const off = await onEvent("game-process", () => {});
    off();
    await settle();
    expect(ipc.callsOf("shell:event_unlisten")).toHaveLength(1);
  });
});

describe("subscribe", () => {
  it("unsubscribes as soon as the subscription resolves when torn down first", async () => {
    let answer!: (id: number) => void;
    ipc.handlers.set("shell:event_listen", () => new Promise<number>((resolve) => (answer = resolve)));
    const got: unknown[] = [];
    const stop = subscribe("lifecycle-installers-waiting", (p) => got.push(p));
    stop();
    deliver("lifecycle-installers-waiting", recordedPayload("lifecycle-installers-waiting", "update"));
    answer(7);
    await settle();
    expect(got).toEqual([]);
    expect(ipc.callsOf("shell:event_unlisten")).toEqual([{ event: "lifecycle-installers-waiting", eventId: 7 }]);
  });

  it("ignores a subscription the shell refuses", async () => {
    ipc.handlers.set("shell:event_listen", () => {
      throw "refused";
    });
    const stop = subscribe("game-process", () => {});
    await settle();
    stop();
    expect(ipc.callsOf("shell:event_unlisten")).toHaveLength(0);
  });
});
