import { describe, expect, it } from "vitest";
import { flush, ManualClock } from "../auth/testKit";
import { heldToRecords, keptInvoke, recordedAnswer, recordedError } from "../test/wire";
import { createLaunchController, launchButton, launchView, readRuntimeRecord, watchRunning, type LaunchInputs } from "./launch";

const base: LaunchInputs = { folder: null, lead: null, blockedByTask: false, gameRunning: false, status: "idle" };

describe("launch view", () => {
  it("launches the folder, else a lead, and shows the button's state", () => {
    const cases: Array<[Partial<LaunchInputs>, unknown, unknown]> = [
      [{}, null, { kind: "hidden" }],
      [{ folder: { path: "D:\\g", platform: "Steam", canLaunch: false } }, null, { kind: "hidden" }],
      [{ folder: { path: "D:\\g", platform: "Steam", canLaunch: true } }, { kind: "folder", installPath: "D:\\g" }, { kind: "launch", disabled: false, tooltip: "via" }],
      [{ lead: { id: "l", platform: null } }, { kind: "lead", leadId: "l" }, { kind: "launch", disabled: false, tooltip: null }],
      [{ lead: { id: "l", platform: null }, blockedByTask: true }, { kind: "lead", leadId: "l" }, { kind: "launch", disabled: true, tooltip: "busy" }],
      [{ lead: { id: "l", platform: null }, gameRunning: true }, { kind: "lead", leadId: "l" }, { kind: "running" }],
      [{ lead: { id: "l", platform: null }, status: "launching" }, { kind: "lead", leadId: "l" }, { kind: "launching" }],
    ];
    for (const [inputs, target, button] of cases) {
      const built = launchView({ ...base, ...inputs });
      expect(built.target).toEqual(target);
      expect(launchButton(built.view)).toEqual(button);
    }
  });
});

describe("launch controller", () => {
  function setup(answer: () => Promise<unknown>) {
    const clock = new ManualClock();
    const calls: Array<[string, unknown]> = [];
    let used = 0;
    const controller = createLaunchController({
      invoke: keptInvoke(<T>(cmd: string, args: Record<string, unknown>) => {
        calls.push([cmd, args]);
        return answer() as Promise<T>;
      }),
      setTimer: clock.setTimer,
      markUsed: () => (used += 1),
    });
    return { clock, calls, controller, used: () => used };
  }

  it("stays launching for 3 s after a start, and ignores a second launch meanwhile", async () => {
    const s = setup(async () => recordedAnswer("launch_game", "launched"));
    const first = s.controller.launch("poe1", { kind: "folder", installPath: "D:\\g" });
    void s.controller.launch("poe1", { kind: "folder", installPath: "D:\\g" });
    await first;
    expect(s.calls).toEqual([["launch_game", { gameKey: "poe1", installPath: "D:\\g" }]]);
    expect(s.controller.store.getState().status).toBe("launching");
    expect(s.used()).toBe(1);
    expect(s.clock.pending()).toEqual([3000]);
    s.clock.runNext();
    expect(s.controller.store.getState().status).toBe("idle");
  });

  it("tells the tools automation first that the game launches, then refreshes the tools list, then launches", async () => {
    const clock = new ManualClock();
    const order: string[] = [];
    const controller = createLaunchController({
      invoke: keptInvoke(async (cmd: string) => {
        order.push(cmd);
        return null as never;
      }),
      setTimer: clock.setTimer,
      markUsed: () => undefined,
      beginLaunch: (game) => order.push(`beginLaunch ${game}`),
      beforeLaunch: async () => void order.push("refresh tools"),
    });
    await controller.launch("poe1", { kind: "folder", installPath: "D:\\g" });
    expect(order).toEqual(["beginLaunch poe1", "refresh tools", "launch_game"]);
  });

  it("fails with the back end's text, and a lead goes through its own command", async () => {
    const refusal = recordedError<string>("launch_game_lead", "noTarget");
    const s = setup(() => Promise.reject(refusal));
    await s.controller.launch("poe1", { kind: "lead", leadId: "l1" });
    expect(s.calls).toEqual([["launch_game_lead", { gameKey: "poe1", leadId: "l1" }]]);
    expect(s.controller.store.getState()).toEqual({ status: "failed", error: refusal });
    expect(s.used()).toBe(0);
    s.controller.dismissFailure();
    expect(s.controller.store.getState().status).toBe("idle");
  });
});

describe("running watch", () => {
  it("asks every 3 s, reports changes only, and counts a failure as not running", async () => {
    const clock = new ManualClock();
    const [running, idle] = [recordedAnswer("game_running", "running"), recordedAnswer("game_running", "notRunning")];
    const answers: Array<() => Promise<unknown>> = [async () => idle, async () => running, async () => running, () => Promise.reject(new Error("x"))];
    const seen: boolean[] = [];
    const stop = watchRunning(
      { invoke: <T>(cmd: string) => heldToRecords<T>(cmd, answers.shift() ?? (async () => false)), setTimer: clock.setTimer, clearTimer: clock.clearTimer },
      "poe1",
      "D:\\g",
      (r) => seen.push(r),
    );
    await flush();
    for (let i = 0; i < 3; i += 1) {
      expect(clock.pending()).toEqual([3000]);
      clock.runNext();
      await flush();
    }
    expect(seen).toEqual([false, true, false]);
    stop();
    expect(clock.pending()).toEqual([]);
  });

  it("tells when the game stops, never for a first answer of not running", async () => {
    const cases: Array<[string, boolean[], number]> = [
      ["never running", [false, false, false], 0],
      ["starts and stops", [false, true, false], 1],
      ["running at first, then stops twice", [true, false, true, false], 2],
    ];
    for (const [name, sequence, expected] of cases) {
      const clock = new ManualClock();
      const answers = [...sequence];
      let stops = 0;
      const stop = watchRunning(
        { invoke: <T>(cmd: string) => heldToRecords<T>(cmd, () => answers.shift() ?? false), setTimer: clock.setTimer, clearTimer: clock.clearTimer },
        "aion2",
        "D:\\g",
        () => {},
        () => (stops += 1),
      );
      await flush();
      for (let i = 1; i < sequence.length; i += 1) {
        clock.runNext();
        await flush();
      }
      stop();
      expect(stops, name).toBe(expected);
    }
  });
});

describe("runtime records", () => {
  it("reads only the known states", () => {
    expect(readRuntimeRecord({ state: "waiting", detail: { reason: "gameRunning", osCode: 32 } })).toEqual({ state: "waiting", detail: { reason: "gameRunning", osCode: 32 } });
    expect(readRuntimeRecord({ state: "done" })).toBeNull();
    expect(readRuntimeRecord(null)).toBeNull();
  });
});
