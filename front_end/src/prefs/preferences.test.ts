import { describe, expect, it } from "vitest";
import { MemoryStorage } from "../auth/testKit";
import { keptInvoke, recordedAnswer } from "../test/wire";
import { createToolPrefs } from "../game/toolPrefs";
import { createCachePanel, createCloudSaveSwitch, createReportsSetting, createThemeStore, createTrayWriter, readToolLifecycle, THEME_KEY, TOOL_LIFECYCLE_KEY, type ToolLifecycle } from "./preferences";

type Usage = { packs: number; art: number };

describe("theme", () => {
  it("applies the actual theme and keeps the choice", () => {
    const storage = new MemoryStorage();
    const applied: string[] = [];
    const theme = createThemeStore({ storage, systemPrefersDark: () => false, apply: (a) => applied.push(a) });
    expect(theme.store.getState()).toEqual({ theme: "dark", systemTheme: "light", actualTheme: "dark" });
    theme.setTheme("system");
    theme.systemChanged(true);
    theme.setTheme("light");
    theme.systemChanged(false);
    expect(applied).toEqual(["dark", "light", "dark", "light"]);
    const again = createThemeStore({ storage, systemPrefersDark: () => true, apply: () => {} });
    expect(again.store.getState().theme).toBe("light");
    storage.setItem(THEME_KEY, "{broken");
    expect(createThemeStore({ storage, systemPrefersDark: () => true, apply: () => {} }).store.getState().theme).toBe("dark");
  });
});

describe("tool lifecycle preferences", () => {
  it("normalise flags and digests", () => {
    const digest = "A".repeat(64);
    const loaded = readToolLifecycle(
      JSON.stringify({ initialized: "yes", tray: false, tools: { t: { autoOpen: 0, attemptedUpdates: [digest, digest.toLowerCase(), "b".repeat(63), 5] }, u: {} } }),
    );
    expect(loaded).toEqual({
      initialized: false,
      tray: false,
      autoPrepare: true,
      tools: { t: { autoOpen: true, autoPrepared: false, attemptedUpdates: ["a".repeat(64)] }, u: { autoOpen: true, autoPrepared: false } },
    });
    expect(readToolLifecycle("[1]")).toEqual({ initialized: false, tray: true, autoPrepare: true, tools: {} });
  });

  it("keep every switch set off through their stored text, whichever writer wrote last", async () => {
    // As the page keeps them: one stored text, each writer reading it anew.
    const storage = new MemoryStorage();
    const read = () => readToolLifecycle(storage.getItem(TOOL_LIFECYCLE_KEY));
    const write = (next: ToolLifecycle) => storage.setItem(TOOL_LIFECYCLE_KEY, JSON.stringify(next));
    const prefs = createToolPrefs({ read, write });
    const tray = createTrayWriter({
      invoke: keptInvoke(async <T>(cmd: string, args?: Record<string, unknown>) =>
        recordedAnswer<T>(cmd, cmd === "autostart_get" || args?.on === true ? "on" : "off"),
      ),
      read,
      write,
    });
    prefs.setAutoPrepare(false);
    prefs.setAutoOpen("trellan-map", false);
    const laterWriters: Array<[string, () => unknown]> = [
      ["nothing", () => undefined],
      ["the tray switch", () => tray.write(false)],
      ["a preparation claim", () => prefs.claimPreparation("trellan-doctor")],
      ["an update claim", () => prefs.claimUpdate("trellan-map", "c".repeat(64))],
      ["another tool's switch", () => prefs.setAutoOpen("trellan-doctor", true)],
    ];
    for (const [name, later] of laterWriters) {
      await later();
      // The next start reads the stored text afresh.
      const next = readToolLifecycle(storage.getItem(TOOL_LIFECYCLE_KEY));
      expect(next.autoPrepare, name).toBe(false);
      expect(next.tools["trellan-map"]?.autoOpen, name).toBe(false);
      expect(createToolPrefs({ read, write }).get().autoPrepare, name).toBe(false);
    }
    prefs.setAutoPrepare(true);
    expect(readToolLifecycle(storage.getItem(TOOL_LIFECYCLE_KEY)).autoPrepare).toBe(true);
  });
});

describe("tray switch", () => {
  function setup(present: boolean, fail = false) {
    const calls: Array<[string, unknown]> = [];
    let prefs: ToolLifecycle = readToolLifecycle(null);
    const writer = createTrayWriter({
      invoke: keptInvoke(async <T>(cmd: string, args?: Record<string, unknown>) => {
        calls.push([cmd, args]);
        if (cmd === "autostart_get") return recordedAnswer<T>("autostart_get", present ? "on" : "off");
        if (fail) throw new Error("拒绝");
        present = args?.on === true;
        return recordedAnswer<T>("autostart_set", present ? "on" : "off");
      }),
      read: () => prefs,
      write: (next) => (prefs = next),
    });
    return { calls, writer, prefs: () => prefs };
  }

  it("always writes on, and writes off only when the entry exists", async () => {
    const cases: Array<[boolean, boolean, string[]]> = [
      [true, true, ["autostart_get", "autostart_set"]],
      [false, true, ["autostart_get", "autostart_set"]],
      [true, false, ["autostart_get", "autostart_set"]],
      [false, false, ["autostart_get"]],
    ];
    for (const [present, wanted, calls] of cases) {
      const s = setup(present);
      await s.writer.write(wanted);
      expect(s.calls.map(([c]) => c)).toEqual(calls);
      expect(s.prefs()).toMatchObject({ initialized: true, tray: wanted });
      expect(s.writer.store.getState()).toMatchObject({ busy: false, error: null });
    }
  });

  it("keeps the back end's value and the error after a failed write", async () => {
    const s = setup(true, true);
    await expect(s.writer.write(false)).rejects.toThrow("拒绝");
    expect(s.prefs().tray).toBe(true);
    expect(s.writer.store.getState()).toMatchObject({ busy: false, error: "拒绝" });
  });
});

describe("error reports setting", () => {
  it("lets an availability event during the first read win", async () => {
    let answer: (v: unknown) => void = () => {};
    const setting = createReportsSetting(<T>() => new Promise<T>((resolve) => (answer = resolve as (v: unknown) => void)));
    const reading = setting.read();
    setting.availabilityChanged(true);
    answer({ ...recordedAnswer<object>("reports_settings_get", "unavailable"), enabled: false });
    await reading;
    expect(setting.store.getState()).toMatchObject({ available: true, enabled: false, loaded: true });
  });

  it("reads again after a failed change and retries the wanted value", async () => {
    const calls: string[] = [];
    let fail = true;
    const setting = createReportsSetting(keptInvoke(async <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push(`${cmd}:${JSON.stringify(args ?? null)}`);
      if (cmd === "reports_settings_set" && fail) throw new Error("x");
      // The back end's answers: the setting as it now stands.
      if (cmd === "reports_settings_set") return recordedAnswer<T>(cmd, args?.enabled === false ? "off" : "on");
      return recordedAnswer<T>("reports_settings_get", "available");
    }));
    await setting.change(false);
    expect(setting.store.getState()).toMatchObject({ error: true, enabled: true, busy: false });
    fail = false;
    await setting.retry();
    expect(setting.store.getState()).toMatchObject({ error: false, enabled: false });
    expect(calls).toEqual(['reports_settings_set:{"enabled":false}', "reports_settings_get:null", 'reports_settings_set:{"enabled":false}']);
  });
});

describe("cache panel", () => {
  it("shows the usage, clears and reads again, refusing while busy", async () => {
    let locked = true;
    let usage = recordedAnswer<Usage>("cache_usage", "empty");
    const calls: string[] = [];
    const panel = createCachePanel(keptInvoke(async <T>(cmd: string) => {
      calls.push(cmd);
      if (cmd === "cache_usage") return usage as T;
      usage = recordedAnswer<Usage>("cache_usage", "empty");
      return { ...recordedAnswer<object>("clear_cache", "freed"), freed: 3 * 1048576, skipped: 3 } as T;
    }), () => locked);
    await panel.open();
    expect(panel.store.getState().usage).toEqual({ state: "ready", packs: 0, art: 0 });
    usage = { ...recordedAnswer<Usage>("cache_usage", "used"), packs: 100, art: 5 };
    await panel.clear();
    expect(calls).toEqual(["cache_usage"]);
    locked = false;
    await panel.clear();
    expect(panel.store.getState().clear).toEqual({ state: "done", freed: 3 * 1048576, skipped: 3 });
    expect(calls).toEqual(["cache_usage", "clear_cache", "cache_usage"]);
  });

  it("voids an older usage answer", async () => {
    const answers: Array<(v: unknown) => void> = [];
    const panel = createCachePanel(<T>() => new Promise<T>((resolve) => answers.push(resolve as (v: unknown) => void)), () => false);
    const first = panel.open();
    const second = panel.open();
    answers[1]!({ ...recordedAnswer<Usage>("cache_usage", "used"), packs: 2, art: 2 });
    answers[0]!({ ...recordedAnswer<Usage>("cache_usage", "used"), packs: 1, art: 1 });
    await Promise.all([first, second]);
    expect(panel.store.getState().usage).toEqual({ state: "ready", packs: 2, art: 2 });
  });
});

describe("cloud-save switch", () => {
  it("shows, hides or keeps the row by the read's answer", async () => {
    const notBuilt = new Error("Command cloud_save_settings_get is not built yet");
    const cases: Array<[string, boolean, unknown, Partial<import("./preferences").CloudSaveState>]> = [
      ["not available", true, recordedAnswer("cloud_save_settings_get", "notOffered"), { visible: false, automatic: null, error: null }],
      ["on", false, recordedAnswer("cloud_save_settings_get", "defaults"), { visible: true, automatic: true, error: null }],
      ["off", false, recordedAnswer("cloud_save_settings_get", "off"), { visible: true, automatic: false, error: null }],
      ["first read fails", false, notBuilt, { visible: false, automatic: null, error: "read" }],
      ["later read fails", true, notBuilt, { visible: true, automatic: null, error: "read" }],
    ];
    for (const [name, shownBefore, answer, expected] of cases) {
      const sw = createCloudSaveSwitch(async <T>() => {
        if (answer instanceof Error) throw answer;
        return answer as T;
      });
      sw.store.setState({ visible: shownBefore, automatic: shownBefore ? true : null });
      await sw.read();
      expect(sw.store.getState(), name).toMatchObject(expected);
    }
  });

  it("drops a read in flight when cloud saves become unavailable, and reads again when they return", async () => {
    const answers: Array<(v: unknown) => void> = [];
    const sw = createCloudSaveSwitch(<T>() => new Promise<T>((resolve) => answers.push(resolve as (v: unknown) => void)));
    const reading = sw.read();
    await sw.availabilityChanged(false);
    answers[0]!(recordedAnswer("cloud_save_settings_get", "defaults"));
    await reading;
    expect(sw.store.getState()).toMatchObject({ visible: false, automatic: null });
    const again = sw.availabilityChanged(true);
    answers[1]!(recordedAnswer("cloud_save_settings_get", "off"));
    await again;
    expect(sw.store.getState()).toMatchObject({ visible: true, automatic: false });
  });

  it("shows the written value, or the write error with the old value", async () => {
    let fail = false;
    const calls: string[] = [];
    const sw = createCloudSaveSwitch(keptInvoke(async <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push(`${cmd}:${JSON.stringify(args ?? null)}`);
      if (fail) throw new Error("x");
      const stored = recordedAnswer<{ automaticCloudBackup: boolean }>(cmd === "cloud_save_settings_set" ? "cloud_save_settings_set" : "cloud_save_settings_get", cmd === "cloud_save_settings_set" ? "stored" : "off");
      return { ...stored, automaticCloudBackup: cmd === "cloud_save_settings_set" ? args?.enabled === true : false } as T;
    }));
    await sw.change(true);
    expect(calls).toEqual([]);
    await sw.read();
    await sw.change(true);
    expect(sw.store.getState()).toMatchObject({ automatic: true, writing: false, error: null });
    fail = true;
    await sw.change(false);
    expect(sw.store.getState()).toMatchObject({ automatic: true, writing: false, error: "write" });
    expect(calls).toEqual(["cloud_save_settings_get:null", 'cloud_save_settings_set:{"enabled":true}', 'cloud_save_settings_set:{"enabled":false}']);
  });
});
