// The back end's install candidates and leads (`find_game_installs`,
// `find_game_leads`) as the game library and the game page read them.

import type { WireAnswer } from "../ipc/wireForms";

export const KNOWN_SOURCES = ["steam", "vkplay", "shortcut", "epic", "registry", "purple", "wegame", "process", "defaultPath"] as const;
export type CandidateSource = (typeof KNOWN_SOURCES)[number] | "manual" | "record";

export interface Evidence {
  label: string;
  value: string;
}

export interface Candidate {
  path: string;
  label: string;
  source: CandidateSource;
  evidence: Evidence[];
  regionHint: { key?: string; basis?: string } | null;
  platformName: string | null;
  launch: { kind: string } | null;
  exe: string | null;
  note: string | null;
}

export type LeadReason = "launcherOnly" | "noGameFiles" | "targetMissing";

export interface Lead {
  id: string;
  source: CandidateSource;
  reason: LeadReason;
  label: string;
  evidence: Evidence[];
  regionHint: { key?: string } | null;
  pickFrom: string | null;
  canLaunch: boolean;
}

function readEvidence(raw: unknown): Evidence[] {
  if (!Array.isArray(raw)) return [];
  return raw
    .filter((e): e is Record<string, unknown> => typeof e === "object" && e !== null)
    .filter((e) => typeof e.label === "string" && typeof e.value === "string")
    .map((e) => ({ label: e.label as string, value: e.value as string }));
}

function readHint(raw: unknown): { key?: string; basis?: string } | null {
  if (typeof raw !== "object" || raw === null) return null;
  const { key, basis } = raw as { key?: unknown; basis?: unknown };
  return { ...(typeof key === "string" ? { key } : {}), ...(typeof basis === "string" && basis !== "" ? { basis } : {}) };
}

const known = (s: unknown): s is (typeof KNOWN_SOURCES)[number] => typeof s === "string" && (KNOWN_SOURCES as readonly string[]).includes(s);
const textOr = (v: unknown, fallback: string | null) => (typeof v === "string" ? v : fallback);

/** The candidates of one game; entries without a path are dropped, unknown sources count as "manual". */
export function readCandidates(data: unknown): Candidate[] {
  if (!Array.isArray(data)) return [];
  return data
    .filter((c): c is Record<string, unknown> => typeof c === "object" && c !== null && typeof (c as { path?: unknown }).path === "string")
    .map((c) => ({
      path: c.path as string,
      label: textOr(c.label, "") ?? "",
      source: known(c.source) ? c.source : "manual",
      evidence: readEvidence(c.evidence),
      regionHint: readHint(c.regionHint),
      platformName: textOr(c.platformName, null),
      launch: typeof c.launch === "object" && c.launch !== null && typeof (c.launch as { kind?: unknown }).kind === "string" ? { kind: (c.launch as { kind: string }).kind } : null,
      exe: textOr(c.exe, null),
      note: textOr(c.note, null),
    }));
}

const LEAD_REASONS: readonly LeadReason[] = ["launcherOnly", "noGameFiles", "targetMissing"];

// A lead as the back end writes it, each key still to be checked.
type RawLead = { [K in keyof WireAnswer<"find_game_leads">[number]]?: unknown };

/**
 * The leads of one game; unknown sources count as "shortcut"; an unknown
 * reason drops the lead. A lead can be launched when the back end gave a
 * launch for it: it writes `launch` only when there is one.
 */
export function readLeads(data: unknown): Lead[] {
  if (!Array.isArray(data)) return [];
  return data
    .filter((l): l is RawLead => typeof l === "object" && l !== null)
    .filter((l) => typeof l.id === "string" && (LEAD_REASONS as readonly unknown[]).includes(l.reason))
    .map((l) => ({
      id: l.id as string,
      source: known(l.source) ? l.source : "shortcut",
      reason: l.reason as LeadReason,
      label: textOr(l.label, "") ?? "",
      evidence: readEvidence(l.evidence),
      regionHint: readHint(l.regionHint),
      pickFrom: textOr(l.pickFrom, null),
      canLaunch: typeof l.launch === "object" && l.launch !== null,
    }));
}

const PLATFORM_BY_SOURCE: Partial<Record<CandidateSource, string>> = {
  steam: "Steam",
  vkplay: "VK Play",
  epic: "Epic",
  purple: "PURPLE",
  wegame: "WeGame",
};

const STEAM_LIBRARY = /(^|[\\/])steamapps[\\/]common[\\/][^\\/]+/i;
const RECOUNTED: readonly CandidateSource[] = ["record", "manual", "shortcut", "registry", "process", "defaultPath"];

/** The source a candidate counts as: a folder inside a Steam library is Steam whoever found it. */
export function effectiveSource(candidate: Pick<Candidate, "source" | "path">): CandidateSource {
  if (RECOUNTED.includes(candidate.source) && STEAM_LIBRARY.test(candidate.path)) return "steam";
  return candidate.source;
}

export function platformName(candidate: Pick<Candidate, "source" | "path" | "platformName">): string | null {
  return candidate.platformName ?? PLATFORM_BY_SOURCE[effectiveSource(candidate)] ?? null;
}

/** The folder compared as one: backslashes, no trailing backslash, lower case. */
export function folderKey(path: string): string {
  return path.replace(/\//g, "\\").replace(/\\+$/, "").toLowerCase();
}

export const LEAD_PRIORITY: readonly string[] = ["invalidDir", "noGameFiles", "launcherOnly", "targetMissing"];

/** The most important lead reason of a region. */
export function topLeadReason(reasons: readonly string[]): string | null {
  for (const reason of LEAD_PRIORITY) if (reasons.includes(reason)) return reason;
  return null;
}

export interface OptionLabelInput {
  path: string;
  platform: string | null;
  regionName: string;
  verified: boolean;
}

function segments(path: string): string[] {
  return path.split(/[\\/]+/).filter((s) => s !== "");
}

/**
 * Option labels: the folder's last segment, made distinct by the drive
 * letter ("D 盘") or the last two segments when several options share the
 * platform and region; the region name only for verified options.
 */
export function optionLabels(options: readonly OptionLabelInput[]): Array<{ label: string; placeLabel: string; hint: string | null }> {
  return options.map((option, index) => {
    const parts = segments(option.path);
    let name = parts.at(-1) ?? option.path;
    let hint: string | null = null;
    const peers = options.filter((o) => o.platform === option.platform && o.regionName === option.regionName);
    if (peers.length > 1) {
      const drive = /^([a-zA-Z]):/.exec(option.path)?.[1]?.toUpperCase() ?? null;
      const drives = peers.map((p) => /^([a-zA-Z]):/.exec(p.path)?.[1]?.toUpperCase() ?? null);
      if (drive !== null && drives.filter((d) => d === drive).length === 1) name = `${drive} 盘`;
      else name = parts.slice(-2).join("\\");
      hint = parts.at(-2) ?? null;
    }
    const platform = option.platform && !option.regionName.includes(option.platform) ? option.platform : null;
    const label = [platform, option.verified ? option.regionName : null, name].filter((x): x is string => !!x).join(" · ");
    const placeLabel = [option.platform, name].filter((x): x is string => !!x).join(" · ");
    void index;
    return { label, placeLabel, hint };
  });
}

/** The name of a shortcut from a lead's evidence: the last segment of the "快捷方式" value without ".lnk" or ".url". */
export function shortcutName(evidence: readonly Evidence[]): string | null {
  const value = evidence.find((e) => e.label === "快捷方式")?.value;
  if (value === undefined) return null;
  const last = segments(value).at(-1) ?? "";
  return last.replace(/\.(lnk|url)$/i, "") || null;
}

const LABELLED_LEAD_SOURCES: readonly CandidateSource[] = ["shortcut", "vkplay", "purple", "registry"];

/** How a lead is labelled: a dictionary key with its name, or the lead's own label. */
export function leadLabel(lead: Pick<Lead, "source" | "reason" | "label" | "evidence">): { key: string; name: string | null } | { text: string } {
  if (lead.source === "vkplay" && lead.reason === "noGameFiles") return { key: "target.lead.label.vkplayRecord", name: null };
  if (!LABELLED_LEAD_SOURCES.includes(lead.source)) return { text: lead.label };
  const name = shortcutName(lead.evidence);
  if (lead.source === "shortcut" && name === null) return { text: lead.label };
  return { key: `target.lead.label.${lead.source}`, name };
}

/** An invalid candidate: "快捷方式「name」" with shortcut evidence, else its folder's last segment. */
export function invalidCandidateLabel(candidate: Pick<Candidate, "path" | "evidence">): { key: string; name: string } | { text: string } {
  const name = shortcutName(candidate.evidence);
  return name !== null ? { key: "target.lead.label.shortcut", name } : { text: segments(candidate.path).at(-1) ?? candidate.path };
}
