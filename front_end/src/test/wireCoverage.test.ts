import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { PENDING_COMMANDS, PENDING_EVENTS, PENDING_WHOLE_FORMS } from "./wirePending";
import { catalogMod, catalogView, modsFailure, modsReport, modsRow } from "./modsWire";
import { answerDeparture, errorDeparture, payloadDeparture, recordedAnswer, recordedCommands, recordedError, recordedEvents, recordedPayload, unlikeTheBackEnd } from "./wire";

// Every command the front end calls has recorded forms from the back end,
// or is named in wirePending.ts, the list of those still to record, which
// only ever shrinks: a name there that has a record, or that no source
// calls any more, fails here too.

const ROOT = join(__dirname, "..", "..", "..");

function sourcesUnder(folder: string): string[] {
  const out: string[] = [];
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) out.push(...sourcesUnder(path));
    else if (/\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name) && !path.includes(`${join("src", "test")}`)) out.push(path);
  }
  return out;
}

// The back end's command names: the wiring table and the shell's reserved commands.
function backEndCommands(): Set<string> {
  const names = new Set<string>();
  const wiring = readFileSync(join(ROOT, "src/shell/core/command_wiring.cpp"), "utf8");
  for (const match of wiring.matchAll(/\{"([a-z0-9_]+)", O::[a-z_]+\}/g)) names.add(match[1]);
  for (const file of ["src/shell/gtk/shell_commands.cpp", "src/program/update/compose.cpp"]) {
    for (const match of readFileSync(join(ROOT, file), "utf8").matchAll(/"(shell:[a-z_]+)"/g)) names.add(match[1]);
  }
  return names;
}

// The commands named in the front end's sources: a literal that is a
// command's name, or a name built as `${prefix}_rest` (each command ending
// in "_rest").
function commandsTheFrontEndCalls(): Set<string> {
  const known = backEndCommands();
  const used = new Set<string>();
  for (const file of sourcesUnder(join(ROOT, "front_end/src"))) {
    const text = readFileSync(file, "utf8");
    for (const match of text.matchAll(/"([a-z0-9_:]+)"/g)) if (known.has(match[1])) used.add(match[1]);
    for (const match of text.matchAll(/`\$\{[^}]+\}(_[a-z0-9_]+)`/g)) {
      for (const name of known) if (name.endsWith(match[1])) used.add(name);
    }
  }
  return used;
}

// The events the front end listens to: the name given to a listen,
// subscribe or onEvent call, and every "area://event" name (the areas'
// events, often handed to a listener through a table of handlers).
function eventsTheFrontEndHears(): Set<string> {
  const heard = new Set<string>();
  for (const file of sourcesUnder(join(ROOT, "front_end/src"))) {
    const text = readFileSync(file, "utf8");
    for (const match of text.matchAll(/\b(?:subscribe|listen|onEvent)(?:<[^>()]*>)?\(\s*"([^"]+)"/g)) heard.add(match[1]);
    for (const match of text.matchAll(/"([a-z0-9]+:\/\/[a-z0-9-]+)"/g)) heard.add(match[1]);
  }
  return heard;
}

// The first recorded manifest with its first tool changed.
function withFirstTool(change: Record<string, unknown>): unknown {
  const manifest = recordedAnswer<{ tools: Array<Record<string, unknown>> }>("ext_tools_manifest", "loaded");
  manifest.tools[0] = { ...manifest.tools[0], ...change };
  return manifest;
}

describe("recorded wire forms", () => {
  it("hold every command the front end calls, and the pending list only names what is still to record", () => {
    const used = commandsTheFrontEndCalls();
    const recorded = recordedCommands();
    expect([...used].filter((name) => !recorded.has(name) && !PENDING_COMMANDS.has(name)).sort(), "called without recorded forms").toEqual([]);
    expect([...PENDING_COMMANDS].filter((name) => recorded.has(name)).sort(), "pending but recorded").toEqual([]);
    expect([...PENDING_COMMANDS].filter((name) => !used.has(name)).sort(), "pending but never called").toEqual([]);
    expect([...PENDING_EVENTS].filter((name) => recordedEvents().has(name)).sort(), "pending events recorded").toEqual([]);
    const unrecorded = (owner: string) => {
      const [kind, name] = [owner.slice(0, owner.indexOf(":")), owner.slice(owner.indexOf(":") + 1)];
      return kind === "payload" ? !recordedEvents().has(name) : !(kind === "answer" || kind === "error") || !recordedCommands().has(name);
    };
    expect([...PENDING_WHOLE_FORMS].filter(unrecorded), "whole forms pending without a record").toEqual([]);
  });

  it("hold every event the front end listens to", () => {
    const heard = eventsTheFrontEndHears();
    expect(heard.size, "the sources' listeners were found").toBeGreaterThan(20);
    expect([...heard].filter((name) => !recordedEvents().has(name) && !PENDING_EVENTS.has(name)).sort(), "heard without recorded forms").toEqual([]);
    expect([...PENDING_EVENTS].filter((name) => !heard.has(name)).sort(), "pending but never heard").toEqual([]);
  });

  it("tell a key or a type the back end never writes from a value that only differs", () => {
    const cases: Array<[string, unknown, string | null]> = [
      ["a recorded case", { kind: "running" }, null],
      ["other values of the recorded types", { kind: "exitedEarly", exitCode: 9 }, null],
      ["a key of its own", { kind: "running", status: "running" }, "status is a key the back end never writes"],
      ["another type", { kind: "spawnFailed", osCode: "2" }, "osCode is string where the back end writes"],
      ["not an object", true, "the value is boolean where the back end writes object"],
      ["two cases' keys at once", { kind: "exitedEarly", exitCode: 3, osCode: 2 }, "are those of no one recorded case"],
      ["a key its case always writes left out", { kind: "spawnFailed" }, "osCode is absent where the back end writes it"],
      ["a key of one kind under another kind", { kind: "running", exitCode: 3 }, "exitCode is a key the back end writes only beside other keys"],
      ["a word the back end never writes", { kind: "exploded" }, 'kind is "exploded", a word the back end never writes there'],
    ];
    for (const [name, answer, found] of cases) {
      const departed = answerDeparture("ext_tool_launch", answer);
      if (found === null) expect.soft(departed, name).toBeNull();
      else expect.soft(departed, name).toContain(found);
    }
    expect(errorDeparture("ext_tool_install", { kind: "busy", message: "x" }), "a rejection's key").toContain("message is a key the back end never writes");
    expect(errorDeparture("ext_tool_install", "工具正在安装"), "a text").toBeNull();
  });

  it("hold a fake to one recorded case, and each of its objects to what the back end always writes there", () => {
    const cases: Array<[string, () => string | null, string | null]> = [
      ["a type one case writes and the kind's case does not", () => errorDeparture("ext_tool_install", { kind: "installIncomplete", code: null }), "code is null where the back end writes number beside these keys"],
      ["the kind's other case", () => errorDeparture("ext_tool_install", { kind: "installFailed", code: null, raw: "killed" }), null],
      ["a partial fake", () => errorDeparture("ext_tool_install", { kind: "diskFull", need: 5 }), "drive is absent where the back end writes it"],
      ["a state word the back end never writes", () => payloadDeparture("game-runtime-state", { ...recordedPayload<Record<string, unknown>>("game-runtime-state", "placed"), state: "melted" }), 'state is "melted", a word the back end never writes there'],
      ["a recorded payload", () => payloadDeparture("game-runtime-state", recordedPayload("game-runtime-state", "placed")), null],
      ["a word inside an array's items", () => answerDeparture("ext_tools_manifest", withFirstTool({ kind: "strange" })), 'tools[].kind is "strange", a word the back end never writes there'],
      ["an item that leaves out a key every item has", () => answerDeparture("ext_tools_manifest", withFirstTool({ id: undefined })), "tools[].id is absent where the back end always writes it"],
    ];
    for (const [name, departed, found] of cases) {
      if (found === null) expect.soft(departed(), name).toBeNull();
      else expect.soft(departed(), name).toContain(found);
    }
  });

  it("hold the managed and download blocks' answers and refusals whole, as every other form", () => {
    const recordedRefusal = recordedError<Record<string, unknown>>("block_preview_managed", "busyRecoveryPending");
    const row = recordedAnswer<{ tasks: Array<Record<string, unknown>> }>("block_preview_download", "downloading").tasks[0];
    const cases: Array<[string, () => string | null, string]> = [
      ["a task row that leaves out what every row carries", () => answerDeparture("block_preview_managed", { tasks: [{ status: "failed", error: { code: "failed", reason: "files_in_use" } }] }), "tasks[].installId is absent where the back end always writes it"],
      ["a plan's view without its blockers", () => answerDeparture("block_preview_managed", { kind: "confirm", intent: "disable", view: { expiresAt: "2027-01-01T00:00:00Z", summary: { modChanges: [] } }, repairs: [] }), "view.blockers is absent where the back end always writes it"],
      ["a refusal's reason no case records", () => errorDeparture("block_preview_managed", { ...recordedRefusal, reason: "disk_on_fire" }), 'reason is "disk_on_fire", a word the back end never writes there'],
      ["a download row's status no case records", () => answerDeparture("block_preview_download", { tasks: [{ ...row, status: "exploding" }] }), 'tasks[].status is "exploding", a word the back end never writes there'],
    ];
    for (const [name, departed, found] of cases) expect.soft(departed(), name).toContain(found);
  });

  it("hold the mods commands' JSON texts to what the back end writes in them, words included", () => {
    const { at: _at, ...failureWithoutTime } = modsFailure({ reason: "conflict" });
    const { game: _game, ...modWithoutGame } = catalogMod("tide-core");
    const { hasUpdate: _hasUpdate, ...rowWithoutUpdate } = modsRow("tide-core");
    const cases: Array<[string, () => string, string | null]> = [
      ["a report built from the recorded cases", () => modsReport([modsRow("tide-core")], { lastFailure: modsFailure({ opId: "9" }) }), null],
      ["a catalogue built from the recorded cases", () => catalogView([catalogMod("tide-core")]), null],
      ["a failure without its time", () => modsReport([], { lastFailure: failureWithoutTime }), "lastFailure.at is absent where the back end always writes it"],
      ["a row without its update flag", () => modsReport([rowWithoutUpdate]), "rows[].hasUpdate is absent where the back end always writes it"],
      ["a catalogue entry without its game", () => catalogView([modWithoutGame]), "catalog.mods[].game is absent where the back end always writes it"],
      ["a catalogue entry's key the back end never writes", () => catalogView([catalogMod("tide-core", { title: "x" })]), "catalog.mods[].title is a key the back end never writes"],
      ["a catalogue entry with every key the back end may give it", () => catalogView([catalogMod("tide-core", { description: "更亮", upstream: { licenseUrl: "https://mods.example.org/l", licenseId: "MIT", projectId: "p", fileId: "f" } })]), null],
      ["every state and reason a row may carry", () => modsReport([modsRow("a", { state: "notInstalled" }), modsRow("b", { state: "unsupportedBuild" }), modsRow("c", { state: "blocked", reason: "needsLanternhallUpdate" }), modsRow("d", { state: "blocked", reason: "failed" })]), null],
      ["a failure's reasons of its own", () => modsReport([], { lastFailure: modsFailure({ reason: "consent" }) }) + modsReport([], { lastFailure: modsFailure({ reason: "failed" }) }), null],
      ["a row's state the back end never writes", () => modsReport([modsRow("tide-core", { state: "melted" })]), 'rows[].state is "melted", a word the back end never writes there'],
      ["a row's reason the back end never writes", () => modsReport([modsRow("tide-core", { state: "blocked", reason: "bored" })]), 'rows[].reason is "bored", a word the back end never writes there'],
      ["a failure's reason the back end never writes", () => modsReport([], { lastFailure: modsFailure({ reason: "gameExploded" }) }), 'lastFailure.reason is "gameExploded", a word the back end never writes there'],
    ];
    for (const [name, build, found] of cases) {
      if (found === null) expect.soft(build, name).not.toThrow();
      else expect.soft(build, name).toThrow(found);
    }
  });

  it("pass by only a fake marked as unlike the back end's forms, with its reason", () => {
    const odd = () => ({ kind: "exploded" });
    expect(answerDeparture("ext_tool_launch", odd()), "unmarked").toContain("a word the back end never writes");
    expect(answerDeparture("ext_tool_launch", unlikeTheBackEnd("a kind of a later release", odd())), "marked").toBeNull();
    expect(() => unlikeTheBackEnd(" ", odd()), "marked without a reason").toThrow("says why");
  });

  it("hold each record's answers to its own form", () => {
    for (const [name, record] of recordedCommands()) {
      for (const answer of Object.values(record.answers ?? {})) expect(answerDeparture(name, answer), name).toBeNull();
      for (const error of Object.values(record.errors ?? {})) expect(errorDeparture(name, error), name).toBeNull();
    }
  });
});
