import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { recordedAnswer } from "../test/wire";
import { invoke } from "../ipc/core";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { startToolSession, type SessionStatus } from "./toolSession";

// What the tools are told about the signed-in user, through the call layer
// and a bridge that answers as the back end would.

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(() => removeFakeBridge());

async function drainSession(): Promise<void> {
  for (let i = 0; i < 30; i += 1) await Promise.resolve();
}

function sessionOf(steps: Array<[SessionStatus, number | null]>) {
  let now: [SessionStatus, number | null] = steps[0]!;
  const listeners = new Set<() => void>();
  const stop = startToolSession({
    invoke: (cmd, args) => invoke(cmd, args),
    read: () => ({ status: now[0], userId: now[1] }),
    subscribe: (changed) => {
      listeners.add(changed);
      return () => void listeners.delete(changed);
    },
  });
  for (const step of steps.slice(1)) {
    now = step;
    listeners.forEach((changed) => changed());
  }
  return stop;
}

describe("tool-side session", () => {
  it("tells the tools about sign-ins of a new user and sign-outs only", async () => {
    const IN = (sub: string, onlyIfChanged: boolean) => ({ signedIn: true, sub, onlyIfChanged });
    const OUT = { signedIn: false, sub: null, onlyIfChanged: true };
    const cases: Array<[string, Array<[SessionStatus, number | null]>, unknown[]]> = [
      ["restored at start", [["checking", null], ["authenticated", 7]], [IN("7", true)]],
      ["outage of the same user", [["authenticated", 7], ["offline", 7], ["authenticated", 7], ["checking", 7], ["authenticated", 7]], [IN("7", true)]],
      ["another user", [["authenticated", 7], ["authenticated", 8]], [IN("7", true), IN("8", false)]],
      ["sign-out and back", [["authenticated", 7], ["anonymous", null], ["anonymous", null], ["authenticated", 7]], [IN("7", true), OUT, IN("7", true)]],
      ["signed out at start", [["anonymous", null], ["checking", null]], [OUT]],
      ["authenticated without a user", [["authenticated", null]], []],
    ];
    for (const [name, steps, want] of cases) {
      bridge.calls = [];
      const stop = sessionOf(steps);
      await drainSession();
      expect(bridge.callsOf("ext_session_write"), name).toEqual(want);
      stop();
    }
  });

  it("sends one call after the other and goes on after a failure", async () => {
    const finishers: Array<() => void> = [];
    let first = true;
    bridge.handlers.set("ext_session_write", () => {
      if (first) {
        first = false;
        return Promise.reject("Command ext_session_write is not built yet");
      }
      return new Promise((resolve) => finishers.push(() => resolve(recordedAnswer("ext_session_write", "written"))));
    });
    sessionOf([["authenticated", 1], ["authenticated", 2], ["anonymous", null]]);
    await drainSession();
    expect(bridge.callsOf("ext_session_write").map((c) => (c as { sub: unknown }).sub)).toEqual(["1", "2"]);
    finishers.shift()!();
    await drainSession();
    expect(bridge.callsOf("ext_session_write").map((c) => (c as { sub: unknown }).sub)).toEqual(["1", "2", null]);
  });
});
