import { describe, expect, it } from "vitest";
import { cardView, compareVersions, compatibility, installErrorNote, installProgressText, removalText, runtimeLine, type CardInputs, type RemovalText, type RuntimeLine } from "./toolCards";
import type { RuntimeRecord } from "./launch";
import { classifyInstallFailure, readTool, type InstallTask, type Removal, type RemovalStep, type Tool } from "./tools";
import { recordedError } from "../test/wire";

const tool = (over: Record<string, unknown> = {}): Tool =>
  readTool({ id: "t", game: "gta6", name: "T", listed: true, install: { package: { size: 10, version: "1.2.0" } }, ...over })!;

describe("tool versions", () => {
  it("compares as semantic versions", () => {
    const cases: Array<[string, string, number | null]> = [
      ["1.2.0", "v1.2.0", 0],
      ["1.10.0", "1.9.9", 1],
      ["1.0.0", "1.0.0-beta", 1],
      ["1.0.0-2", "1.0.0-10", -1],
      ["1.0.0-1", "1.0.0-alpha", -1],
      ["1.0.0-alpha", "1.0.0-beta", -1],
      ["1.0.0-alpha.1", "1.0.0-alpha", 1],
      ["1.0", "1.0.0", null],
    ];
    for (const [a, b, want] of cases) expect(compareVersions(a, b), `${a} vs ${b}`).toBe(want);
  });

  it("tells when the program or the tool is too old", () => {
    const cases: Array<[Record<string, unknown>, string]> = [
      [{}, "ok"],
      [{ contract: { min: 2 } }, "needsLanternhallUpdate"],
      [{ minLanternhall: "2.11.0" }, "needsLanternhallUpdate"],
      [{ minLanternhall: "v2.10.4" }, "ok"],
      [{ contract: { max: 0 } }, "toolTooOld"],
    ];
    for (const [over, want] of cases) expect(compatibility(tool(over), "2.10.4"), JSON.stringify(over)).toBe(want);
  });
});

describe("tool card", () => {
  const probe = (install: "installed" | "notInstalled" | "unknown", version: string | null = "1.0.0", needsReinstall = false) => ({ id: "t", install, version, needsReinstall });
  it("derives status, main button and note from probe and run", () => {
    const base: CardInputs = { tool: tool(), probe: undefined, run: undefined, latest: null, programVersion: "2.10.4" };
    const cases: Array<[string, Partial<CardInputs>, Partial<ReturnType<typeof cardView>>]> = [
      ["probe unknown", { probe: probe("unknown") }, { main: "install", status: null }],
      ["no probe", {}, { main: "install", status: null }],
      ["reinstall", { probe: probe("installed", "1.0.0", true) }, { main: "reinstall", status: { key: "tool.ext.state.reinstall" }, note: "missing" }],
      ["not installed", { probe: probe("notInstalled", null) }, { main: "install", status: { key: "tool.ext.state.notInstalled" } }],
      ["failed spawn", { probe: probe("installed"), run: { status: "failed", error: { kind: "spawnFailed", osCode: 2 }, token: 1, action: "open", running: false } }, { main: "retry", note: "failedSpawn", noteCode: 2 }],
      ["opening with update", { probe: probe("installed"), run: { status: "launching", error: null, token: 1, action: "open", running: false } }, { main: "opening", update: "disabled" }],
      ["running with update", { probe: probe("installed"), run: { status: "idle", error: null, token: 1, action: "open", running: true } }, { main: "open", update: "enabled", running: true }],
      ["update", { probe: probe("installed") }, { main: "open", status: { key: "tool.ext.updateAvailable", params: { latest: "1.2.0" } } }],
      ["latest", { probe: probe("installed", "1.2.0") }, { main: "open", status: { key: "tool.ext.state.latest" }, update: "none" }],
      ["delisted", { tool: tool({ listed: false }), probe: probe("installed") }, { main: "open", status: { key: "tool.ext.state.delisted" }, note: "delisted", update: "none" }],
      ["program too old", { tool: tool({ minLanternhall: "3.0.0" }), probe: probe("installed") }, { status: null, note: "needsLanternhall" }],
    ];
    for (const [name, over, want] of cases) expect(cardView({ ...base, ...over }), name).toMatchObject(want);
  });

  it("writes the install progress line by stage", () => {
    const task = (over: Partial<InstallTask>): InstallTask => ({ stage: "download", done: 50, total: 200, updatingTo: null, error: null, launchPreparation: false, pauseRequested: false, ...over });
    const cases: Array<[Partial<InstallTask>, unknown]> = [
      [{}, { key: "tool.ext.state.downloading", params: { pct: 25 } }],
      [{ stage: "verify" }, { key: "tool.ext.state.downloading", params: { pct: 100 } }],
      [{ updatingTo: "1.2.0" }, { key: "tool.ext.state.updatingProgress", params: { latest: "1.2.0", pct: 25 } }],
      [{ stage: "paused", total: null }, { key: "tool.ext.state.paused", params: { pct: 0 } }],
      [{ stage: "install" }, { key: "tool.ext.state.installing" }],
      [{ stage: "install", updatingTo: "1.2.0" }, { key: "tool.ext.state.updating", params: { latest: "1.2.0" } }],
    ];
    for (const [over, want] of cases) expect(installProgressText(task(over), false, "1.2.0"), JSON.stringify(over)).toEqual(want);
  });
});

describe("tool removal text", () => {
  const step = (name: string, over: Partial<RemovalStep> = {}): RemovalStep => ({ step: name, success: true, skipped: false, warning: false, detail: null, ...over });
  it("says what the removal did, from its report", () => {
    const cases: Array<[string, Removal, RemovalText]> = [
      ["busy", { busy: true, report: [], error: null }, { keys: ["tool.remove.busy"], tone: "info", details: [], support: false }],
      ["done", { busy: false, report: [step("quit"), step("uninstall"), step("purge", { success: false, detail: "x" })], error: null }, { keys: ["tool.remove.done"], tone: "success", details: [], support: false }],
      ["files may remain", { busy: false, report: [step("uninstall"), step("gameFilesMayRemain", { warning: true, detail: "Steam" })], error: null }, { keys: ["tool.remove.gameFilesMayRemain"], tone: "info", details: ["gameFilesMayRemain: Steam"], support: false }],
      ["quit failed", { busy: false, report: [step("quit", { success: false, detail: "busy" }), step("uninstall"), step("gameFilesMayRemain", { warning: true })], error: null }, { keys: ["tool.remove.quitFailed", "tool.remove.gameFilesMayRemain"], tone: "info", details: ["quit: busy", "gameFilesMayRemain: "], support: false }],
      ["uninstall failed", { busy: false, report: [step("uninstall", { success: false, detail: "code 5" })], error: null }, { keys: ["tool.remove.failed"], tone: "warning", details: ["uninstall: code 5"], support: true }],
      ["game stopped", { busy: false, report: [step("gameStopped", { success: false, detail: "x" })], error: null }, { keys: ["tool.remove.gameStopped"], tone: "info", details: [], support: false }],
      ["command failed", { busy: false, report: [], error: "Command ext_tool_remove is not built yet" }, { keys: ["tool.remove.failed"], tone: "warning", details: ["Command ext_tool_remove is not built yet"], support: false }],
    ];
    for (const [name, removal, want] of cases) expect(removalText(removal), name).toEqual(want);
  });
});

describe("game runtime line of a tool card", () => {
  it("follows the runtime record of the folder", () => {
    const rec = (state: RuntimeRecord["state"], reason?: string, more: Record<string, unknown> = {}): RuntimeRecord => ({ state, detail: reason === undefined ? null : { reason, ...more } });
    const cases: Array<[string, RuntimeRecord, boolean, Partial<RuntimeLine>]> = [
      ["placed, game runs", rec("placed"), true, { state: "tool.ext.running", explain: null, canOpen: true }],
      ["placed, game closed", rec("placed"), false, { state: "hub.tool.needsGame", canOpen: true }],
      ["waiting for the game", rec("waiting", "gameRunning"), true, { state: "runtime.waiting.gameRunning", canOpen: false }],
      ["waiting for consent", rec("waiting", "consent"), false, { state: "runtime.waiting.consent" }],
      ["waiting", rec("waiting", "other"), false, { state: "runtime.waiting.preparing" }],
      ["repairing", rec("repairing"), false, { state: "runtime.repairing", explain: null }],
      ["build unknown", rec("adapting", "buildUnknown"), false, { state: "runtime.adapting.buildUnknown", explain: ["runtime.explain.buildUnknown"] }],
      ["build not listed", rec("adapting", "x"), false, { state: "runtime.adapting.buildNotListed", explain: ["runtime.explain.buildNotListed"] }],
      ["foreign dwmapi", rec("blocked", "foreignDwmapi", { message: "dwmapi.dll" }), false, { state: "runtime.blocked", explain: ["runtime.explain.foreignDwmapi"], detailsTitle: "runtime.files", details: [{ key: null, text: "dwmapi.dll" }] }],
      ["blocked", rec("blocked", "x"), false, { explain: ["runtime.explain.foreignRuntime"] }],
      ["disk full", rec("failed", "diskFull", { message: "no space", osCode: 112 }), false, { state: "runtime.failed", explain: ["runtime.explain.diskFull", "runtime.retryAt"], detailsTitle: "status.error.details", details: [{ key: null, text: "no space" }, { key: "runtime.osCode", params: { code: 112 } }] }],
      ["failed", rec("failed", "odd"), false, { explain: ["runtime.explain.other", "runtime.retryAt"], canOpen: false }],
    ];
    for (const [name, record, running, want] of cases) expect(runtimeLine(record, running), name).toMatchObject(want);
  });
});

describe("install error note", () => {
  it("names each failure class with its own text and details", () => {
    const size = (bytes: number) => `${bytes} B`;
    const failed = (error: InstallTask["error"]): InstallTask => ({ stage: "failed", done: 0, total: null, updatingTo: null, error, launchPreparation: false, pauseRequested: false });
    const cases: Array<[InstallTask["error"], unknown]> = [
      [{ kind: "download", raw: "timeout" }, { key: "tool.ext.failed.download", details: [{ text: "timeout" }] }],
      [{ kind: "diskFull", drive: "C:", need: 10, free: 2 }, { key: "tool.ext.diskFull", params: { drive: "C:", need: "10 B", free: "2 B" }, details: [] }],
      [{ kind: "hashMismatch" }, { key: "tool.ext.failed.verify", details: [{ key: "tool.ext.detail.verify" }] }],
      [{ kind: "badSignature", raw: "x" }, { key: "tool.ext.failed.verify", details: [{ key: "tool.ext.detail.verify" }] }],
      [{ kind: "installFailed", code: 5, raw: "denied" }, { key: "tool.ext.failed.install", params: { name: "地图" }, details: [{ key: "tool.ext.detail.install", params: { code: 5 } }, { text: "denied" }] }],
      [{ kind: "installFailed", code: null, raw: "" }, { key: "tool.ext.failed.install", params: { name: "地图" }, details: [{ key: "tool.ext.detail.install", params: { code: "—" } }] }],
      [{ kind: "installIncomplete", code: 3010 }, { key: "tool.ext.failed.install", params: { name: "地图" }, details: [{ key: "tool.ext.detail.install", params: { code: 3010 } }] }],
      [{ kind: "consentSync", raw: "offline" }, { key: "tool.ext.noPackage", details: [{ text: "offline" }] }],
      [{ kind: "unavailable" }, { key: "tool.ext.noPackage", details: [{ text: "unavailable" }] }],
    ];
    for (const [error, want] of cases) expect(installErrorNote(failed(error), "地图", size), error?.kind).toEqual(want);
    expect(installErrorNote({ ...failed({ kind: "hashMismatch" }), stage: "download" }, "地图", size)).toBeNull();
  });

  it("says a tool that is not installed and has no package cannot be installed now, with a task or without", () => {
    const size = (bytes: number) => `${bytes} B`;
    const failed: InstallTask = { stage: "failed", done: 0, total: null, updatingTo: null, error: { kind: "download", raw: "timeout" }, launchPreparation: false, pauseRequested: false };
    const cases: Array<[string, InstallTask | undefined, { installed: boolean; hasPackage: boolean }, unknown]> = [
      ["no package, nothing run", undefined, { installed: false, hasPackage: false }, { key: "tool.ext.noPackage", details: [] }],
      ["no package, a failed run", failed, { installed: false, hasPackage: false }, { key: "tool.ext.noPackage", details: [] }],
      ["installed without a package", undefined, { installed: true, hasPackage: false }, null],
      ["a package, nothing run", undefined, { installed: false, hasPackage: true }, null],
      ["a package, a failed run", failed, { installed: false, hasPackage: true }, { key: "tool.ext.failed.download", details: [{ text: "timeout" }] }],
    ];
    for (const [label, task, offer, want] of cases) expect(installErrorNote(task, "地图", size, offer), label).toEqual(want);
  });

  it("shows an install the back end refused as busy as busy, never as a failed download with the record as text", () => {
    const error = classifyInstallFailure(recordedError("ext_tool_install", "busy"));
    expect(error).toEqual({ kind: "busy" });
    const task: InstallTask = { stage: "failed", done: 0, total: null, updatingTo: null, error: error as InstallTask["error"], launchPreparation: false, pauseRequested: false };
    expect(installErrorNote(task, "地图", (bytes) => `${bytes} B`)).toEqual({ key: "tool.ext.noPackage", details: [{ text: "busy" }] });
  });
});
