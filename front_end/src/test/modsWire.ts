import { filledFrom, formDeparture, recordedAnswer, recordedCommands } from "./wire";

// Fakes of the community-mod commands' answers taken from the back end's
// recorded forms (tests/wire). The status report, an operation's report and
// the catalogue's view travel as JSON text, which the fake bridge can only
// hold against "a string": these helpers build the text from a recorded
// answer and refuse, when they build it, a report or view with a key the
// back end never writes, a key it always writes left out, a value of
// another type, or a word it never writes under a key of words (a row's
// state or reason, a failure's reason). A fake that names only what its test
// reads takes the rest from a recorded case (`modsRow`, `modsFailure`,
// `catalogMod`, `catalogImage`); the back end leaves an empty list of
// dependencies, conflicts or a failure's related mods out.

function parsedAnswers(cmd: string): unknown[] {
  const answers = recordedCommands().get(cmd)?.answers ?? {};
  return Object.values(answers).map((text) => JSON.parse(text as string) as unknown);
}

function checked(cmd: string, value: unknown): string {
  const found = formDeparture(parsedAnswers(cmd), value);
  if (found) throw new Error(`a fake answer of ${cmd} in no form the back end writes: ${found}`);
  return JSON.stringify(value);
}

type Fields = Record<string, unknown>;

/**
 * A status row as the back end writes it: the recorded row of an active
 * adapted mod, here outside the catalogue (no `name`), with `over` applied.
 */
export function modsRow(modId: string, over: Fields = {}): Fields {
  const report = JSON.parse(recordedAnswer<string>("mods_status", "rows")) as { rows: Fields[] };
  const { name: _name, ...active } = report.rows.find((row) => row.state === "active") as Fields;
  return { ...active, modId, installedVersion: "1.0.0", hasUpdate: false, ...over };
}

/** The JSON text of a status or operation report with these rows and keys. */
export function modsReport(rows: unknown[], extra: Fields = {}): string {
  const empty = JSON.parse(recordedAnswer<string>("mods_status", "empty")) as Fields;
  return checked("mods_status", { ...empty, rows, ...extra });
}

/** The JSON text of the catalogue's view with these items and keys. */
export function catalogView(mods: unknown[], extra: Fields = {}): string {
  const view = JSON.parse(recordedAnswer<string>("mods_catalog_load", "network")) as { catalog: Fields } & Fields;
  return checked("mods_catalog_load", { ...view, catalog: { ...view.catalog, mods }, ...extra });
}

/**
 * The last failure of a report as the back end writes it: the recorded
 * failure with a reason, its time beside it, with `over` laid on it. The
 * back end leaves out an empty list of related mods, so the recorded one's
 * go unless `over` names some.
 */
export function modsFailure(over: Fields = {}): Fields {
  const report = JSON.parse(recordedAnswer<string>("mods_status", "lastFailure")) as { lastFailure: Fields };
  const { relatedModIds: _related, ...failure } = report.lastFailure;
  return { ...failure, ...over };
}

/**
 * A catalogue entry as the back end writes it: the recorded entry of the
 * loaded catalogue that names no minimum program version, here named
 * `id` (as the recorded entries, whose names are their ids) and without
 * pictures, so out of the featured strip, with `over` laid on it object by
 * object (a fake's `upstream` keeps the recorded keys it does not name).
 */
export function catalogMod(id: string, over: Fields = {}): Fields {
  const view = JSON.parse(recordedAnswer<string>("mods_catalog_load", "network")) as { catalog: { mods: Fields[] } };
  const plain = view.catalog.mods.find((mod) => mod.minLanternhall === undefined) as Fields;
  return filledFrom(plain, { id, name: id, images: [], ...over });
}

/** A picture of a catalogue entry as the back end lists it, with this digest and `over`. */
export function catalogImage(sha256: string, over: Fields = {}): Fields {
  const view = JSON.parse(recordedAnswer<string>("mods_catalog_load", "network")) as { catalog: { mods: Array<{ images: Fields[] }> } };
  return { ...view.catalog.mods[0]!.images[0]!, sha256, ...over };
}
