import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { PENDING_COMMANDS, PENDING_EVENTS } from "./wirePending";
import { answerDeparture, errorDeparture, recordedCommands, recordedEvents } from "./wire";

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

describe("recorded wire forms", () => {
  it("hold every command the front end calls, and the pending list only names what is still to record", () => {
    const used = commandsTheFrontEndCalls();
    const recorded = recordedCommands();
    expect([...used].filter((name) => !recorded.has(name) && !PENDING_COMMANDS.has(name)).sort(), "called without recorded forms").toEqual([]);
    expect([...PENDING_COMMANDS].filter((name) => recorded.has(name)).sort(), "pending but recorded").toEqual([]);
    expect([...PENDING_COMMANDS].filter((name) => !used.has(name)).sort(), "pending but never called").toEqual([]);
    expect([...PENDING_EVENTS].filter((name) => recordedEvents().has(name)).sort(), "pending events recorded").toEqual([]);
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
      ["a key of its own", { status: "running" }, "status is a key the back end never writes"],
      ["another type", { kind: "spawnFailed", osCode: "2" }, "osCode is string where the back end writes"],
      ["not an object", true, "the value is boolean where the back end writes object"],
      ["two cases' keys at once", { kind: "exitedEarly", exitCode: 3, osCode: 2 }, "are those of no one recorded case"],
    ];
    for (const [name, answer, found] of cases) {
      const departed = answerDeparture("ext_tool_launch", answer);
      if (found === null) expect(departed, name).toBeNull();
      else expect(departed, name).toContain(found);
    }
    expect(errorDeparture("ext_tool_install", { kind: "busy", message: "x" }), "a rejection's key").toContain("message is a key the back end never writes");
    expect(errorDeparture("ext_tool_install", "工具正在安装"), "a text").toBeNull();
  });

  it("hold each record's answers to its own form", () => {
    for (const [name, record] of recordedCommands()) {
      for (const answer of Object.values(record.answers ?? {})) expect(answerDeparture(name, answer), name).toBeNull();
      for (const error of Object.values(record.errors ?? {})) expect(errorDeparture(name, error), name).toBeNull();
    }
  });
});
