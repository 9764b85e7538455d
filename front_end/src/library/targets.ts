import type { GameKey } from "../app/games";
import { effectiveSource, folderKey, optionLabels, platformName, type Candidate, type CandidateSource, type Lead } from "./candidates";
import { isTaiwanRegion, type Region } from "./regions";

// The install target of a game page region: which of seven situations the
// page is in, the options it offers, and how confident it is.

export interface CheckedCandidate extends Candidate {
  check: { valid: boolean; reason?: string };
  /** The region the folder resolves to; null when it cannot be told; "tw" for the unsupported marker. */
  region: number | null | "tw";
}

export interface TargetFlow {
  regionId: number;
  regionName: string;
  busyTask: boolean;
  detecting: boolean;
  /** The chosen folder. */
  path: string | null;
  candidates: CheckedCandidate[];
}

export interface TargetOption {
  id: string;
  label: string;
  placeLabel: string;
  hint: string | null;
  regionVerified: boolean;
  path: string;
  reason?: string;
}

export type TargetView =
  | { kind: "waitBusy"; busyRegionName: string }
  | { kind: "searching" }
  | { kind: "one"; option: TargetOption; options: TargetOption[] }
  | { kind: "invalid"; option: TargetOption; reason: string; options: TargetOption[] }
  | { kind: "many"; options: TargetOption[] }
  | { kind: "none"; unverified: TargetOption[] }
  | { kind: "lead"; leads: Array<Pick<Lead, "id" | "label" | "reason" | "pickFrom" | "source" | "evidence">>; invalid: TargetOption[] };

export type TargetProblem =
  | { kind: "gameRunning" }
  | { kind: "otherRegion"; regionId: number | null; regionName: string; platformName: string | null }
  | { kind: "invalidDir"; reason: string }
  | { kind: "noDir" };

export type TargetStatus = { tier: "confident" } | { tier: "unverified"; canConfirm: boolean } | { tier: "problem"; problem: TargetProblem };

/** The region named with this text, else the one of this id, else none. */
function regionNamed(regions: readonly Region[], part: string, id: number): number | null {
  return (regions.find((r) => r.name.includes(part)) ?? regions.find((r) => r.id === id))?.id ?? null;
}

/**
 * A game's own reading of where an install belongs, for games whose
 * regions carry no key a finder hint could name. Throne and Liberty's
 * regions are told by name: a Steam install is the international one
 * ("国际…", else id 1), a VK Play install or a "ru" hint the Russian one
 * ("俄…", else id 2).
 */
const GAME_REGION_RULES: Partial<Record<GameKey, (hint: string | undefined, source: CandidateSource, regions: readonly Region[]) => number | null>> = {
  throneAndLiberty: (hint, source, regions) =>
    source === "steam" ? regionNamed(regions, "国际", 1) : source === "vkplay" || hint === "ru" ? regionNamed(regions, "俄", 2) : null,
};

/**
 * The region a finder hint and source place an install or lead in by the
 * game's own rule, or null when the game has none or it places nothing.
 */
export function gameRuleRegion(game: GameKey | undefined, hint: string | undefined, source: CandidateSource, regions: readonly Region[]): number | null {
  const rule = game === undefined ? undefined : GAME_REGION_RULES[game];
  return rule ? rule(hint, source, regions) : null;
}

/**
 * The region a candidate resolves to without a localization catalogue: the
 * region whose key or client matches the candidate's hint or platform, the
 * game's own rule where its regions carry no keys, or the game's only
 * region; a Taiwanese hint is the unsupported marker.
 */
export function resolveRegion(candidate: Candidate, regions: readonly Region[], game?: GameKey): number | null | "tw" {
  const key = candidate.regionHint?.key;
  if (key === "tw") return "tw";
  if (key !== undefined) {
    const byKey = regions.find((r) => r.key === key || r.client === key);
    if (byKey) return isTaiwanRegion(byKey) ? "tw" : byKey.id;
  }
  const source = effectiveSource(candidate);
  const byRule = gameRuleRegion(game, key, source, regions);
  if (byRule !== null) return byRule;
  const byClient = regions.filter((r) => r.client !== undefined && r.client === source);
  if (byClient.length === 1) return byClient[0]!.id;
  return regions.length === 1 ? regions[0]!.id : null;
}

export function buildTargetView(
  flow: TargetFlow,
  page: { regionId: number; regionName: string },
  regions: readonly Region[],
  leads: readonly Lead[],
  gameRunning: boolean,
): { view: TargetView; status: TargetStatus | null } {
  if (flow.regionId !== page.regionId) {
    return { view: flow.busyTask ? { kind: "waitBusy", busyRegionName: flow.regionName } : { kind: "searching" }, status: null };
  }
  if (flow.detecting) return { view: { kind: "searching" }, status: null };

  const valid = flow.candidates.filter((c) => c.check.valid);
  const compatible = valid.filter((c) => c.region === page.regionId);
  const unverified = valid.filter((c) => c.region === null);
  const chosenKey = flow.path === null ? null : folderKey(flow.path);
  const chosen = chosenKey === null ? undefined : flow.candidates.find((c) => folderKey(c.path) === chosenKey);
  let conflict: { regionId: number | null; regionName: string; platformName: string | null } | null = null;

  const listed = [...compatible.map((c) => ({ c, verified: true })), ...unverified.map((c) => ({ c, verified: false }))];
  if (chosen && !listed.some((o) => o.c === chosen)) {
    if (chosen.region !== null && chosen.region !== page.regionId) {
      const other = chosen.region === "tw" ? null : regions.find((r) => r.id === chosen.region) ?? null;
      conflict = { regionId: other?.id ?? null, regionName: other?.name ?? "台服", platformName: platformName(chosen) };
    } else {
      listed.unshift({ c: chosen, verified: chosen.region === page.regionId });
    }
  }

  const labels = optionLabels(listed.map((o) => ({ path: o.c.path, platform: platformName(o.c), regionName: page.regionName, verified: o.verified })));
  const options: TargetOption[] = listed.map((o, i) => ({
    id: folderKey(o.c.path),
    ...labels[i]!,
    regionVerified: o.verified,
    path: o.c.path,
    ...(o.c.check.valid ? {} : { reason: o.c.check.reason ?? "checkFailed" }),
  }));
  const chosenOption = chosen ? options.find((o) => o.id === folderKey(chosen.path)) : undefined;

  let view: TargetView;
  if (chosenOption && chosen!.check.valid) view = { kind: "one", option: chosenOption, options };
  else if (chosenOption) view = { kind: "invalid", option: chosenOption, reason: chosen!.check.reason ?? "checkFailed", options };
  else if (compatible.length > 1 || (chosen !== undefined && options.length > 0)) view = { kind: "many", options };
  else view = { kind: "none", unverified: options.filter((o) => !o.regionVerified) };

  if (view.kind === "none" && view.unverified.length === 0) {
    const ours = (hint: { key?: string } | null) => {
      if (!hint || hint.key === undefined) return true;
      return regions.find((r) => r.key === hint.key || r.client === hint.key)?.id === page.regionId;
    };
    const usefulLeads = leads.filter((l) => l.reason !== "targetMissing" && ours(l.regionHint));
    const invalid = flow.candidates.filter((c) => !c.check.valid && (c.region === null || c.region === page.regionId));
    if (usefulLeads.length > 0 || invalid.length > 0) {
      const invalidLabels = optionLabels(invalid.map((c) => ({ path: c.path, platform: platformName(c), regionName: page.regionName, verified: false })));
      view = {
        kind: "lead",
        leads: usefulLeads.map((l) => ({ id: l.id, label: l.label, reason: l.reason, pickFrom: l.pickFrom, source: l.source, evidence: l.evidence })),
        invalid: invalid.map((c, i) => ({ id: folderKey(c.path), ...invalidLabels[i]!, regionVerified: false, path: c.path, reason: c.check.reason ?? "checkFailed" })),
      };
    }
  }

  let status: TargetStatus;
  const confident = !conflict && view.kind === "one" && view.option.regionVerified;
  // A running game hides only a doubtful target: a confident folder stays the
  // game's folder, so its page can show that the game runs.
  if (gameRunning && !confident) status = { tier: "problem", problem: { kind: "gameRunning" } };
  else if (conflict) status = { tier: "problem", problem: { kind: "otherRegion", ...conflict } };
  else if (view.kind === "invalid") status = { tier: "problem", problem: { kind: "invalidDir", reason: view.reason } };
  else if (view.kind === "one") status = view.option.regionVerified ? { tier: "confident" } : { tier: "unverified", canConfirm: true };
  else if (view.kind === "many" || (view.kind === "none" && view.unverified.length > 0)) status = { tier: "unverified", canConfirm: false };
  else status = { tier: "problem", problem: { kind: "noDir" } };
  return { view, status };
}

/**
 * The folder a page region works with: the one the player chose, else,
 * when the search found exactly one usable folder of this region, that
 * one, chosen for the player as the flow does after a search.
 */
export function workingFolder(chosen: string | null, candidates: readonly CheckedCandidate[], regionId: number): string | null {
  if (chosen !== null) return chosen;
  const ours = candidates.filter((c) => c.check.valid && c.region === regionId);
  return ours.length === 1 ? ours[0]!.path : null;
}

export interface DiagnosticLine {
  label: string;
  value: string;
}

const FOUND_VIA = ["steam", "vkplay", "epic", "purple", "wegame", "registry", "process", "defaultPath", "shortcut", "record"];

/** The dictionary key of the way a folder was found; any other source was chosen by hand. */
export function viaKey(source: string): string {
  return FOUND_VIA.includes(source) ? `details.via.${source}` : "details.via.manual";
}

export interface DiagnosticsInput {
  chosen: CheckedCandidate | null;
  /** How the chosen folder's region was decided: "record", "inferred", "asked" or "user". */
  regionVia: "record" | "inferred" | "asked" | "user";
  regionName: string | null;
  candidates: readonly CheckedCandidate[];
  regionId: number;
  leads: readonly Lead[];
  /** Lead labels and invalid-candidate labels as shown. */
  leadText: (lead: Lead) => string;
  invalidText: (candidate: CheckedCandidate) => string;
  t: (key: string, params?: Record<string, string | number>) => string;
}

/** The lines players hand to support, in their fixed order. */
export function targetDiagnostics(d: DiagnosticsInput): DiagnosticLine[] {
  const lines: DiagnosticLine[] = [];
  const bracket = (main: string, extra: string) => (main ? `${main}（${extra}）` : extra);
  if (d.chosen) {
    lines.push({ label: d.t("details.path"), value: d.chosen.path });
    lines.push({ label: d.t("details.source"), value: bracket(platformName(d.chosen) ?? "", d.t(viaKey(effectiveSource(d.chosen)))) });
    if (d.regionName) {
      const how = [d.t(`details.regionVia.${d.regionVia}`), d.chosen.regionHint?.basis].filter((x): x is string => !!x).join("：");
      lines.push({ label: d.t("details.region"), value: bracket(d.regionName, how) });
    }
  }
  const valid = d.candidates.filter((c) => c.check.valid);
  lines.push({
    label: d.t("details.candidates"),
    value: d.t("details.candidates.count", {
      ok: valid.filter((c) => c.region === d.regionId).length,
      unverified: valid.filter((c) => c.region === null).length,
      other: valid.filter((c) => c.region !== null && c.region !== d.regionId).length,
    }),
  });
  for (const e of d.chosen?.evidence ?? []) lines.push({ label: e.label, value: e.value });
  for (const lead of d.leads) lines.push({ label: "线索", value: [d.leadText(lead), ...lead.evidence.map((e) => e.value)].join(" · ") });
  for (const c of d.candidates.filter((x) => !x.check.valid)) lines.push({ label: "没通过校验", value: `${d.invalidText(c)} · ${c.path}` });
  return lines;
}

/** All lines as one text, "label：value" a line, for copying. */
export function diagnosticsText(lines: readonly DiagnosticLine[]): string {
  return lines.map((l) => `${l.label}：${l.value}`).join("\n");
}
