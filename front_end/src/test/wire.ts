import { appendFileSync, existsSync, mkdirSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { PENDING_COMMANDS, PENDING_EVENTS, PENDING_WHOLE_FORMS } from "./wirePending";

// The back end's recorded wire forms (tests/wire/ of the tree), as the
// front end's tests read them.
//
// The back end's own tests write every answer, rejection and event payload
// the front end reads from the back end's own writers into tests/wire/, one
// file per command or event with named cases. The fake bridge answers from
// those cases (`recordedAnswer`, `answerRecorded`, `rejectRecorded`, and
// `recordedAnswerWith` or `filledFrom` for a fake that sets only what its
// test reads), and any answer a test's handler gives is held against them.
// A fake in a form the program never produces fails the test that gave it
// (src/test/wireSetup.ts): a key the back end never writes, a value of
// another type than it writes, a key it always writes left out, a word it
// never writes under a key of words (`kind`, `status`, `reason`, `state`,
// `step`), or a value that is no one recorded case (the keys and the top
// level's types of one case, and that case's `kind`). Values may differ
// from the recorded ones; the forms may not. Under a path the record names
// "open" (a page's request, a settings object, data of the page's own),
// anything goes. The few forms whose fakes are still being completed are
// named in wirePending.ts and held to the keys and types only.
//
// The calls the front end makes through the fake bridge are kept too: with
// RIDOD_WIRE_CALLS_DIR set (the test build sets it), each test file appends
// them there, and a back-end test hands each to the real program's reader
// of that command, so that an argument the back end refuses fails there.

export interface RecordedCommand {
  command: string;
  answers?: Record<string, unknown>;
  errors?: Record<string, unknown>;
  open?: string[];
}

export interface RecordedEvent {
  event: string;
  payloads?: Record<string, unknown>;
  open?: string[];
}

// Vitest gives each module its own folder as `__dirname`, as Node does.
const WIRE_FOLDER = join(__dirname, "..", "..", "..", "tests", "wire");

type Kind = "null" | "boolean" | "number" | "string" | "array" | "object";

interface Shape {
  kinds: Set<Kind>;
  keys: Map<string, Shape>;
  items: Shape | null;
  open: boolean;
  // How many objects were merged here, and of the strings their words:
  // the types below tell a key every object has from one some lack.
  objects: number;
  present: number;
  words: Set<string>;
}

function kindOf(value: unknown): Kind | "undefined" | "other" {
  if (value === null) return "null";
  if (value === undefined) return "undefined";
  if (Array.isArray(value)) return "array";
  switch (typeof value) {
    case "boolean":
      return "boolean";
    case "number":
      return "number";
    case "string":
      return "string";
    case "object":
      return "object";
    default:
      return "other";
  }
}

function emptyShape(): Shape {
  return { kinds: new Set(), keys: new Map(), items: null, open: false, objects: 0, present: 0, words: new Set() };
}

function mergeInto(shape: Shape, value: unknown, path: string, open: ReadonlySet<string>): void {
  if (open.has(path)) {
    shape.open = true;
    return;
  }
  const kind = kindOf(value);
  if (kind === "undefined" || kind === "other") return;
  shape.kinds.add(kind);
  if (kind === "string") shape.words.add(value as string);
  if (kind === "object") {
    shape.objects += 1;
    for (const [key, member] of Object.entries(value as Record<string, unknown>)) {
      const child = shape.keys.get(key) ?? emptyShape();
      shape.keys.set(key, child);
      child.present += 1;
      mergeInto(child, member, path === "" ? key : `${path}.${key}`, open);
    }
  } else if (kind === "array") {
    for (const item of value as unknown[]) {
      shape.items ??= emptyShape();
      mergeInto(shape.items, item, `${path}[]`, open);
    }
  }
}

function shapeOf(values: unknown[], open: string[] | undefined): Shape {
  const shape = emptyShape();
  const openPaths = new Set(open ?? []);
  for (const value of values) mergeInto(shape, value, "", openPaths);
  return shape;
}

// Keys named so hold a word of a closed set: a fake may give only a word
// the back end writes there, and the generated types make them unions.
const WORD_KEYS: ReadonlySet<string> = new Set(["kind", "status", "reason", "state", "step"]);

// How much of a recorded form a value is held to: every answer, rejection
// and payload, and the forms the mods' JSON texts carry, to all of it (no
// key the back end always writes left out, no word it never writes); a
// form still being completed to its keys and types only.
enum Held {
  whole,
  keysAndTypes,
}

/** The first place where `value` leaves the forms of `shape`, or null when it keeps to them. */
function departure(value: unknown, shape: Shape, path: string, held: Held = Held.whole): string | null {
  if (shape.open) return null;
  const kind = kindOf(value);
  const where = path === "" ? "the value" : path;
  if (kind === "undefined") return null;
  if (kind === "other") return `${where} is a ${typeof value}, which JSON cannot carry`;
  if (!shape.kinds.has(kind)) return `${where} is ${kind} where the back end writes ${[...shape.kinds].join(" or ") || "nothing"}`;
  if (kind === "object") {
    const object = value as Record<string, unknown>;
    for (const [key, child] of held === Held.keysAndTypes ? [] : shape.keys) {
      // A key every object the back end wrote here holds is one it always writes.
      if (child.present === shape.objects && !child.open && object[key] === undefined) return `${path === "" ? key : `${path}.${key}`} is absent where the back end always writes it`;
    }
    for (const [key, member] of Object.entries(object)) {
      if (member === undefined) continue;
      const child = shape.keys.get(key);
      const at = path === "" ? key : `${path}.${key}`;
      if (!child) return `${at} is a key the back end never writes`;
      if (held === Held.whole && WORD_KEYS.has(key) && typeof member === "string" && !child.open && !child.words.has(member)) {
        return `${at} is "${member}", a word the back end never writes there (it writes ${[...child.words].map((word) => `"${word}"`).join(", ")})`;
      }
      const found = departure(member, child, at, held);
      if (found) return found;
    }
  } else if (kind === "array") {
    for (const item of value as unknown[]) {
      if (!shape.items) return `${where} holds items where the back end's recorded forms have none`;
      const found = departure(item, shape.items, `${path}[]`, held);
      if (found) return found;
    }
  }
  return null;
}

function at(path: string, key: string): string {
  return path === "" ? key : `${path}.${key}`;
}

/** How `fake` differs from `written`, one object the back end wrote at `path`, or null when it has its keys and types. */
function objectDifference(fake: Record<string, unknown>, written: Record<string, unknown>, path: string, open: ReadonlySet<string>): string | null {
  for (const key of Object.keys(written)) {
    if (fake[key] === undefined) return `${at(path, key)} is absent where the back end writes it`;
  }
  for (const [key, member] of Object.entries(fake)) {
    if (member === undefined) continue;
    if (!(key in written)) return `${at(path, key)} is a key the back end writes only beside other keys`;
    if (open.has(at(path, key))) continue;
    const fakeKind = kindOf(member);
    const writtenKind = kindOf(written[key]);
    if (fakeKind !== writtenKind) return `${at(path, key)} is ${fakeKind} where the back end writes ${writtenKind} beside these keys`;
    // The answer's `kind` tells its cases apart: a fake of one kind has that
    // kind's keys.
    if (key === "kind" && fakeKind === "string" && member !== written[key]) return `${at(path, key)} is "${String(member)}" where the back end writes "${String(written[key])}" beside these keys`;
  }
  return null;
}

// How near a written object is to a fake, to name the one a fake most
// likely meant when it matches none: the same `kind`, then the most keys
// in common.
function nearness(fake: Record<string, unknown>, written: Record<string, unknown>): number {
  const shared = Object.keys(fake).filter((key) => fake[key] !== undefined && key in written).length;
  return (fake.kind !== undefined && fake.kind === written.kind ? 1000 : 0) + shared;
}

/**
 * Why `value` has the keys and value types of no one recorded case, or
 * null when it has those of one: a value may differ from every case, but
 * a fake that leaves out a key its case writes, or gives a key or a type
 * of another case, is an answer the back end never gives. Below the top,
 * what the back end writes at each place is held by `departure`.
 */
function oneCase(value: unknown, cases: unknown[], open: string[] | undefined): string | null {
  if (kindOf(value) !== "object") return null;
  const fake = value as Record<string, unknown>;
  let nearest: { found: string; near: number } | null = null;
  for (const recorded of cases) {
    if (kindOf(recorded) !== "object") continue;
    const found = objectDifference(fake, recorded as Record<string, unknown>, "", new Set(open ?? []));
    if (found === null) return null;
    const near = nearness(fake, recorded as Record<string, unknown>);
    if (!nearest || near > nearest.near) nearest = { found, near };
  }
  return nearest && `it is no one recorded case: ${nearest.found}`;
}

interface Loaded {
  commands: Map<string, RecordedCommand>;
  events: Map<string, RecordedEvent>;
}

let loaded: Loaded | null = null;

function readFolder<T>(folder: string): T[] {
  if (!existsSync(folder)) return [];
  return readdirSync(folder)
    .filter((name) => name.endsWith(".json"))
    .sort()
    .map((name) => JSON.parse(readFileSync(join(folder, name), "utf8")) as T);
}

function recorded(): Loaded {
  if (loaded) return loaded;
  const commands = new Map<string, RecordedCommand>();
  for (const record of readFolder<RecordedCommand>(join(WIRE_FOLDER, "commands"))) commands.set(record.command, record);
  const events = new Map<string, RecordedEvent>();
  for (const record of readFolder<RecordedEvent>(join(WIRE_FOLDER, "events"))) events.set(record.event, record);
  loaded = { commands, events };
  return loaded;
}

export function recordedCommands(): ReadonlyMap<string, RecordedCommand> {
  return recorded().commands;
}

export function recordedEvents(): ReadonlyMap<string, RecordedEvent> {
  return recorded().events;
}

function copy<T>(value: unknown): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

function caseOf(cases: Record<string, unknown> | undefined, owner: string, kind: string, name: string): unknown {
  if (!cases || !Object.prototype.hasOwnProperty.call(cases, name)) {
    throw new Error(`${owner} has no recorded ${kind} "${name}" in tests/wire (known: ${Object.keys(cases ?? {}).join(", ")})`);
  }
  return copy(cases[name]);
}

function commandRecord(cmd: string): RecordedCommand {
  const record = recorded().commands.get(cmd);
  if (!record) throw new Error(`${cmd} has no recorded forms in tests/wire/commands`);
  return record;
}

/** A copy of the answer the back end recorded as `name` for `cmd`. */
export function recordedAnswer<T = unknown>(cmd: string, name: string): T {
  return caseOf(commandRecord(cmd).answers, cmd, "answer", name) as T;
}

/** A copy of the rejection the back end recorded as `name` for `cmd`. */
export function recordedError<T = unknown>(cmd: string, name: string): T {
  return caseOf(commandRecord(cmd).errors, cmd, "error", name) as T;
}

/** A copy of the payload the back end recorded as `name` for `event`. */
export function recordedPayload<T = unknown>(event: string, name: string): T {
  const record = recorded().events.get(event);
  if (!record) throw new Error(`${event} has no recorded forms in tests/wire/events`);
  return caseOf(record.payloads, event, "payload", name) as T;
}

/**
 * A copy of the answer recorded as `name` for `cmd` with the named values
 * of `over` in its place: a fake that sets only what its test reads and
 * keeps the rest of the back end's form.
 */
export function recordedAnswerWith<T = Record<string, unknown>>(cmd: string, name: string, over: Record<string, unknown>): T {
  return { ...recordedAnswer<Record<string, unknown>>(cmd, name), ...over } as T;
}

/** The same for the payload recorded as `name` for `event`. */
export function recordedPayloadWith<T = Record<string, unknown>>(event: string, name: string, over: Record<string, unknown>): T {
  return { ...recordedPayload<Record<string, unknown>>(event, name), ...over } as T;
}

/** The same for the rejection recorded as `name` for `cmd`. */
export function recordedErrorWith<T = Record<string, unknown>>(cmd: string, name: string, over: Record<string, unknown>): T {
  return { ...recordedError<Record<string, unknown>>(cmd, name), ...over } as T;
}

/**
 * `over` laid on a copy of `recorded`, object by object: where both hold
 * an object under a key, the recorded one's keys stay beneath the fake's;
 * anything else of `over` takes the place of the recorded value.
 */
export function filledFrom<T = Record<string, unknown>>(recorded: unknown, over: Record<string, unknown>): T {
  const isObject = (value: unknown): value is Record<string, unknown> => kindOf(value) === "object";
  if (!isObject(recorded)) return copy<T>(over);
  const out: Record<string, unknown> = copy(recorded);
  for (const [key, value] of Object.entries(over)) out[key] = isObject(value) && isObject(out[key]) ? filledFrom(out[key], value) : value;
  return out as T;
}

/** A handler answering with the recorded answer, optionally changed by `edit`. */
export function answerRecorded<T = unknown>(cmd: string, name: string, edit?: (answer: T) => T | void): () => T {
  return () => {
    const answer = recordedAnswer<T>(cmd, name);
    return edit ? (edit(answer) ?? answer) : answer;
  };
}

/** A handler rejecting with the recorded rejection. */
export function rejectRecorded(cmd: string, name: string): () => never {
  return () => {
    throw recordedError(cmd, name);
  };
}

const shapes = new Map<string, Shape>();

function shapeFor(key: string, values: () => unknown[], open: string[] | undefined): Shape {
  let shape = shapes.get(key);
  if (!shape) {
    shape = shapeOf(values(), open);
    shapes.set(key, shape);
  }
  return shape;
}

/**
 * Why an object's keys are those of no one recorded case, or null when
 * they are: a value may differ from every case, but a fake that mixes the
 * keys of two cases is an answer the back end never gives.
 */
function mixedCases(value: unknown, cases: unknown[]): string | null {
  if (kindOf(value) !== "object" || cases.length === 0) return null;
  const keys = Object.entries(value as Record<string, unknown>).filter(([, member]) => member !== undefined).map(([key]) => key);
  const fits = (recorded: unknown) => kindOf(recorded) !== "object" || keys.every((key) => key in (recorded as Record<string, unknown>));
  if (cases.some(fits)) return null;
  return `its keys ${keys.join(", ")} are those of no one recorded case`;
}

const unlikeWritten = new WeakSet<object>();

/**
 * Marks a fake that is deliberately in a form the back end never writes,
 * for a test of a reader's own guard (an entry without its id, a word of a
 * later release): the checks pass it by. `why` says what it stands for, in
 * the test where it is given.
 */
export function unlikeTheBackEnd<T extends object>(why: string, value: T): T {
  if (why.trim() === "") throw new Error("a fake unlike the back end's forms says why");
  unlikeWritten.add(value);
  return value;
}

function recordedDeparture(owner: string, value: unknown, cases: Record<string, unknown> | undefined, open: string[] | undefined): string | null {
  if (typeof value === "object" && value !== null && unlikeWritten.has(value)) return null;
  const values = Object.values(cases ?? {});
  const shape = shapeFor(owner, () => values, open);
  if (shape.open) return departure(value, shape, "");
  if (PENDING_WHOLE_FORMS.has(owner)) return departure(value, shape, "", Held.keysAndTypes) ?? mixedCases(value, values);
  return departure(value, shape, "") ?? mixedCases(value, values) ?? oneCase(value, values, open);
}

/** Why an answer of `cmd` is in no recorded form, or null when it is in one. */
export function answerDeparture(cmd: string, value: unknown): string | null {
  const record = recorded().commands.get(cmd);
  if (!record) return null;
  const found = recordedDeparture(`answer:${cmd}`, value, record.answers, record.open);
  return found && `the answer of ${cmd} is in no form the back end records: ${found}`;
}

/**
 * Why a rejection of `cmd` is in no recorded form, or null when it is in
 * one. Every command may reject with a text (the dispatcher's own refusals
 * are texts); an Error thrown by a fake stands for such a text.
 */
export function errorDeparture(cmd: string, value: unknown): string | null {
  if (typeof value === "string" || value instanceof Error) return null;
  const record = recorded().commands.get(cmd);
  if (!record) return null;
  const found = recordedDeparture(`error:${cmd}`, value, record.errors, record.open);
  return found && `the rejection of ${cmd} is in no form the back end records: ${found}`;
}

/** Why a payload of `event` is in no recorded form, or null when it is in one. */
export function payloadDeparture(event: string, value: unknown): string | null {
  const record = recorded().events.get(event);
  if (!record) return null;
  const found = recordedDeparture(`payload:${event}`, value, record.payloads, record.open);
  return found && `the payload of ${event} is in no form the back end records: ${found}`;
}

/**
 * Why `value` keeps to none of the forms of `recorded` (values as the back
 * end wrote them), or null when it keeps to one: for what an answer carries
 * as JSON text, whose recorded form is only "string" to the checks above.
 */
export function formDeparture(recorded: unknown[], value: unknown): string | null {
  return departure(value, shapeOf(recorded, undefined), "", Held.whole);
}

/** Why a call of `cmd` cannot be faked from recorded forms, or null when it can. */
export function commandDeparture(cmd: string): string | null {
  if (recorded().commands.has(cmd) || PENDING_COMMANDS.has(cmd)) return null;
  return `${cmd} has no recorded forms in tests/wire/commands: the back end's tests record its answers first`;
}

/**
 * Why `event` cannot be listened to or delivered in a test, or null when it
 * can: its name is the one the back end's emitter records (tests/wire/events),
 * so a listener or a fake delivery under a name no emitter sends fails, as
 * the listener would hear nothing in the program.
 */
export function eventDeparture(event: string): string | null {
  if (recorded().events.has(event) || PENDING_EVENTS.has(event)) return null;
  return `${event} has no recorded forms in tests/wire/events: no emitter of the back end records it`;
}

/**
 * The name a test's own `subscribe` or `listen` seam is given, held to the
 * back end's recorded emitters as the fake bridge holds a listen: a flow
 * listening under a name no emitter sends fails the test that starts it.
 */
export function heardEvent(event: string): string {
  noteDeparture(eventDeparture(event));
  return event;
}

/**
 * What a fake of `cmd` answers, held to the recorded forms as the fake
 * bridge holds its fakes: for a relay tested through an invoke of its own.
 * The fake's answer is passed on and its rejection rethrown. Given the
 * call's arguments, the call is kept for the back end's readers too, as
 * the fake bridge keeps its calls.
 */
export async function heldToRecords<T = unknown>(cmd: string, fake: () => unknown, args?: unknown): Promise<T> {
  if (args !== undefined) {
    noteDeparture(commandDeparture(cmd));
    keepCall(cmd, JSON.parse(JSON.stringify(args)) as unknown);
  }
  try {
    const answer = await fake();
    noteDeparture(answerDeparture(cmd, answer));
    return answer as T;
  } catch (error) {
    noteDeparture(errorDeparture(cmd, error));
    throw error;
  }
}

/**
 * An invoke for code tested through an invoke of its own rather than the
 * fake bridge: each call is kept for the back end's readers, as the fake
 * bridge keeps its calls, and each answer or rejection of `answer` is held
 * to the recorded forms. Arguments travel through JSON, as on the wire.
 */
export function keptInvoke<F extends (cmd: string, ...args: never[]) => unknown>(answer: F): F {
  const invoke = (cmd: string, args?: unknown) =>
    heldToRecords(cmd, () => (answer as unknown as (cmd: string, args?: unknown) => unknown)(cmd, args), args ?? {});
  return invoke as unknown as F;
}

/**
 * An answer a test hands straight to a reader of it, held to the recorded
 * forms of `cmd` as the fake bridge holds the answers it gives.
 */
export function heldAnswer<T>(cmd: string, answer: T): T {
  noteDeparture(answerDeparture(cmd, answer));
  return answer;
}

/**
 * A payload a test hands to code through a listener of its own rather than
 * the fake bridge, held to the recorded forms of `event` as the fake bridge
 * holds the events it delivers.
 */
export function heldPayload<T>(event: string, payload: T): T {
  noteDeparture(payloadDeparture(event, payload));
  return payload;
}

// ---- what the tests found, and the calls they made

const departures: string[] = [];

export function noteDeparture(found: string | null): void {
  if (found) departures.push(found);
}

/** The departures noted since the last call, which are then forgotten. */
export function takeDepartures(): string[] {
  return departures.splice(0, departures.length);
}

const calls = new Map<string, { cmd: string; args: unknown }>();

/** Keeps a call the front end made, once for each distinct argument object. */
export function keepCall(cmd: string, args: unknown): void {
  if (!recorded().commands.has(cmd)) return;
  const key = `${cmd} ${JSON.stringify(args)}`;
  if (calls.size < 20_000 && !calls.has(key)) calls.set(key, { cmd, args });
}

/** Writes the kept calls into RIDOD_WIRE_CALLS_DIR, when it is set, and forgets them. */
export function writeKeptCalls(file = "calls"): void {
  const folder = process.env.RIDOD_WIRE_CALLS_DIR;
  if (!folder || calls.size === 0) {
    calls.clear();
    return;
  }
  mkdirSync(folder, { recursive: true });
  const name = `${file}.${process.pid}.${Date.now()}.${Math.random().toString(36).slice(2)}.jsonl`;
  const lines = [...calls.values()].map((call) => JSON.stringify(call)).join("\n");
  appendFileSync(join(folder, name), `${lines}\n`);
  calls.clear();
}

// ---- the front end's types of the recorded forms

// Of the word keys, those whose generated type is the union of the
// recorded words, so that a reader comparing one with a word the back end
// never writes does not compile.
const TYPED_WORD_KEYS: ReadonlySet<string> = new Set(["kind"]);

function typeText(shape: Shape, key: string, indent: string): string {
  if (shape.open) return "unknown";
  const parts: string[] = [];
  for (const kind of [...shape.kinds].sort()) {
    switch (kind) {
      case "null":
        parts.push("null");
        break;
      case "boolean":
      case "number":
        parts.push(kind);
        break;
      case "string":
        if (TYPED_WORD_KEYS.has(key)) parts.push(...[...shape.words].sort().map((word) => JSON.stringify(word)));
        else parts.push("string");
        break;
      case "array":
        parts.push(shape.items ? `Array<${typeText(shape.items, "", indent)}>` : "never[]");
        break;
      case "object": {
        const inner = `${indent}  `;
        const members = [...shape.keys.entries()]
          .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
          .map(([name, child]) => {
            const optional = child.present < shape.objects ? "?" : "";
            const quoted = /^[A-Za-z_$][A-Za-z0-9_$]*$/.test(name) ? name : JSON.stringify(name);
            return `${inner}${quoted}${optional}: ${typeText(child, name, inner)};`;
          });
        parts.push(members.length === 0 ? "Record<string, never>" : `{\n${members.join("\n")}\n${indent}}`);
        break;
      }
    }
  }
  return parts.length === 0 ? "never" : parts.join(" | ");
}

function recordedType(values: unknown[], open: string[] | undefined): string {
  return typeText(shapeOf(values, open), "", "  ");
}

/** The text of src/ipc/wireForms.ts: the types of every recorded form. */
export function wireFormsText(): string {
  const { commands, events } = recorded();
  const names = (map: ReadonlyMap<string, unknown>) => [...map.keys()].sort();
  const lines = [
    "// The forms the back end answers with, as its tests record them in",
    "// tests/wire; written by src/test/wireTypes.test.ts (RIDOD_WIRE_UPDATE=1),",
    "// never by hand. A reader typed by them does not compile when it reads a",
    "// key the back end never writes or compares a value of another type.",
    "/* eslint-disable */",
    "",
    "export interface WireAnswers {",
  ];
  for (const name of names(commands)) {
    const record = commands.get(name) as RecordedCommand;
    if (record.answers) lines.push(`  ${JSON.stringify(name)}: ${recordedType(Object.values(record.answers), record.open)};`);
  }
  lines.push("}", "", "export interface WireErrors {");
  for (const name of names(commands)) {
    const record = commands.get(name) as RecordedCommand;
    if (record.errors) lines.push(`  ${JSON.stringify(name)}: ${recordedType(Object.values(record.errors), record.open)};`);
  }
  lines.push("}", "", "export interface WirePayloads {");
  for (const name of names(events)) {
    const record = events.get(name) as RecordedEvent;
    if (record.payloads) lines.push(`  ${JSON.stringify(name)}: ${recordedType(Object.values(record.payloads), record.open)};`);
  }
  lines.push(
    "}",
    "",
    "export type WireAnswer<C extends keyof WireAnswers> = WireAnswers[C];",
    "export type WireError<C extends keyof WireErrors> = WireErrors[C];",
    "export type WirePayload<E extends keyof WirePayloads> = WirePayloads[E];",
    "",
  );
  return lines.join("\n");
}
