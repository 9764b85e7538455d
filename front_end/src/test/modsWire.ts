import { formDeparture, recordedAnswer, recordedCommands } from "./wire";

// Fakes of the community-mod commands' answers taken from the back end's
// recorded forms (tests/wire). The status report, an operation's report and
// the catalogue's view travel as JSON text, which the fake bridge can only
// hold against "a string": these helpers build the text from a recorded
// answer and refuse, when they build it, a report or view with a key the
// back end never writes or a value of another type.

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
