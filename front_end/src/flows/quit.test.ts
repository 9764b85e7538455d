import { describe, expect, it } from "vitest";
import { heldToRecords, recordedAnswer, recordedError, unlikeTheBackEnd } from "../test/wire";
import { createQuitFlow, type QuitStatus } from "./quit";

// The status as the back end answers it, with the test's changes.
const status = (edit: QuitStatus = {}): QuitStatus => ({ ...recordedAnswer<QuitStatus>("quit_status", "idle"), ...edit });

function setup(statuses: Array<QuitStatus | Error>, options: { lock?: boolean; quitFails?: boolean } = {}) {
  const calls: string[] = [];
  const suspended: boolean[] = [];
  let toasts = 0;
  const flow = createQuitFlow({
    invoke: <T>(cmd: string, args?: Record<string, unknown>) =>
      heldToRecords<T>(cmd, () => {
        calls.push(cmd);
        if (cmd === "quit_status") {
          const next = statuses.shift() ?? status();
          return (next instanceof Error ? Promise.reject(next) : Promise.resolve(next)) as Promise<T>;
        }
        if (cmd === "quit_app") {
          if (options.quitFails) return Promise.reject(new Error(recordedError<string>("quit_app", "refused")));
          return Promise.resolve(recordedAnswer<T>("quit_app", "quitting"));
        }
        if (cmd === "show_main_window") return Promise.resolve(recordedAnswer<T>("show_main_window", "shown"));
        return Promise.resolve(null as T);
      }, args ?? {}),
    gameTaskLockHeld: () => options.lock === true,
    setAutomationSuspended: (s) => suspended.push(s),
    toastStateFailed: () => (toasts += 1),
  });
  return { flow, calls, suspended, toasts: () => toasts };
}

describe("quit flow", () => {
  it("quits at once when nothing runs, and opens the dialog otherwise", async () => {
    const cases: Array<[string, QuitStatus, boolean, string[], boolean]> = [
      ["idle", status(), false, [], false],
      ["tools running", status({ runningTools: ["工具甲", "工具乙"] }), true, ["工具甲", "工具乙"], false],
      ["runtime work", status({ runtimeWorkBusy: true }), true, [], true],
      ["busy without runtime field", unlikeTheBackEnd("a status without the runtime's field, which the back end always writes", { busy: true }), true, [], true],
    ];
    for (const [name, status, dialog, names, busy] of cases) {
      const s = setup([status]);
      await s.flow.requestQuit();
      const state = s.flow.store.getState();
      expect(state.open, name).toBe(dialog);
      expect(state.names, name).toEqual(names);
      expect(state.nativeBusy, name).toBe(busy);
      expect(state.checking, name).toBe(false);
      expect(s.calls, name).toEqual(dialog ? ["quit_status", "show_main_window"] : ["quit_status", "quit_app"]);
    }
  });

  it("opens the busy dialog while the game task lock is held, and its confirm only closes it", async () => {
    const s = setup([status()], { lock: true });
    await s.flow.requestQuit();
    expect(s.flow.store.getState().open).toBe(true);
    expect(s.flow.isBusy()).toBe(true);
    expect(await s.flow.quit()).toBe(false);
    expect(s.flow.store.getState().open).toBe(false);
    expect(s.calls).not.toContain("quit_app");
  });

  it("asks again when quitting fails, and reports a failed check", async () => {
    const again = setup([status(), status({ runningTools: ["工具"] })], { quitFails: true });
    await again.flow.requestQuit();
    expect(again.calls).toEqual(["quit_status", "quit_app", "quit_status", "show_main_window"]);
    expect(again.flow.store.getState()).toMatchObject({ open: true, quitting: false });
    expect(again.suspended).toEqual([true, false]);

    const failed = setup([new Error("down")]);
    await failed.flow.requestQuit();
    expect(failed.calls).toEqual(["quit_status", "show_main_window"]);
    expect(failed.toasts()).toBe(1);
  });

  it("ignores a second request while one is checking, and installers waiting open a dialog without buttons", async () => {
    const s = setup([status()]);
    const first = s.flow.requestQuit();
    await s.flow.requestQuit();
    await first;
    expect(s.calls.filter((c) => c === "quit_status").length).toBe(1);
    s.flow.installersWaiting(["工具甲"]);
    expect(s.flow.store.getState()).toMatchObject({ open: true, quitting: true, waitingTools: ["工具甲"] });
    s.flow.cancel();
    expect(s.flow.store.getState().open).toBe(true);
  });

  it("asks the back end again at the confirm, and refuses it while native work is busy", async () => {
    const cases: Array<{ name: string; atConfirm: QuitStatus | Error; quits: boolean; busy: boolean; toasts: number }> = [
      { name: "still idle", atConfirm: status({ runningTools: ["工具"] }), quits: true, busy: false, toasts: 0 },
      { name: "runtime work began", atConfirm: recordedAnswer<QuitStatus>("quit_status", "busy"), quits: false, busy: true, toasts: 0 },
      { name: "the check failed", atConfirm: new Error("down"), quits: false, busy: false, toasts: 1 },
    ];
    for (const { name, atConfirm, quits, busy, toasts } of cases) {
      // The dialog opens for a running tool, nothing busy.
      const s = setup([status({ runningTools: ["工具"] }), atConfirm]);
      await s.flow.requestQuit();
      expect(s.flow.store.getState(), name).toMatchObject({ open: true, nativeBusy: false });
      expect(await s.flow.quit(), name).toBe(quits);
      expect(s.calls.includes("quit_app"), name).toBe(quits);
      expect(s.flow.store.getState().nativeBusy, name).toBe(busy);
      expect(s.flow.isBusy(), name).toBe(busy);
      expect(s.toasts(), name).toBe(toasts);
      if (!quits) expect(s.flow.store.getState().open, name).toBe(true);
    }
  });
});
