import { heldAnswer } from "./wire";

// The game finder's answers as the back end writes them, for the readers'
// tests: each item a test gives keeps its own values, and what the finder
// always writes beside them (the evidence, the source, a lead's label, a
// region hint's basis) is filled in with the reader's own defaults, so
// that what the test asserts stays what it gave.

type Item = Record<string, unknown>;

function withBasis(item: Item): Item {
  const hint = item.regionHint as Item | undefined;
  return hint ? { ...item, regionHint: { basis: "", ...hint } } : item;
}

/** The answer of "find_game_installs" with these installs, held to its recorded forms. */
export function foundInstalls(items: Item[]): unknown {
  return heldAnswer("find_game_installs", items.map((item) => withBasis({ evidence: [], source: "manual", ...item })));
}

/** The answer of "find_game_leads" with these leads, held to its recorded forms. */
export function foundLeads(items: Item[]): unknown {
  return heldAnswer("find_game_leads", items.map((item) => withBasis({ evidence: [], source: "shortcut", label: "", ...item })));
}
