import { t } from "../i18n/t";
import { openableAddress } from "../ipc/shell";
import { LEGACY_COLLECTOR, reasonText, type Job, type ModError, type ModRow } from "./modsController";

// What the mods area draws from a row, its job and its error: the status
// line, whether its switch and install button work, and the catalogue's
// featured strip, grid pages and sizes.

export type Tone = "normal" | "danger" | "warning";
export interface Line {
  text: string;
  tone: Tone;
}

const text = (key: string, params?: Record<string, unknown>) => t(key, params) ?? key;
const RUNTIME_BLOCKING: ReadonlySet<string> = new Set(["foreignRuntime", "foreignDwmapi"]);
const WORKING: ReadonlySet<string> = new Set(["starting", "downloading", "verifying", "installing", "removing", "changing"]);
const FAILED: ReadonlySet<string> = new Set(["failed", "partial", "recovering"]);

export const isWorking = (job: Job | undefined): boolean => job !== undefined && WORKING.has(job.phase);
export const isFailure = (job: Job | undefined): boolean => job !== undefined && FAILED.has(job.phase);
export const legacyConflict = (row: ModRow | null, error?: ModError): boolean =>
  (row?.reason === "conflict" && row.relatedModIds.includes(LEGACY_COLLECTOR)) || (error?.reason === "conflict" && error.relatedModIds.includes(LEGACY_COLLECTOR));

function jobLine(job: Job): string | null {
  switch (job.phase) {
    case "starting":
      return text("mods.downloading");
    case "downloading":
      return job.percent === undefined ? text("mods.downloading") : text("tool.ext.state.downloading", { pct: job.percent });
    case "verifying":
      return text("mods.verifying");
    case "removing":
      return text("tool.remove.busy");
    case "changing":
      return text("mods.applying");
    case "installing":
      return text("tool.ext.state.installing");
    default:
      return null;
  }
}

/** The status line of a mod; null for an active mod with nothing to say. */
export function statusLine(row: ModRow | null, job: Job | undefined, error: ModError | undefined, nameOf: (id: string) => string | null, availableVersion?: string): Line | null {
  if (job && isWorking(job)) return { text: jobLine(job)!, tone: "normal" };
  if (legacyConflict(row, error)) return { text: text("mods.reason.legacyCollector"), tone: "danger" };
  if (error?.reason === "consent") return { text: text("mods.consent.failure"), tone: "danger" };
  const reason = row?.reason ?? null;
  if (reason && reason !== "failed" && reason !== "gameRunning") {
    if (reason === "buildNotListed") return { text: text("runtime.section.adapting"), tone: "warning" };
    if (RUNTIME_BLOCKING.has(reason)) return { text: text("mods.blocked"), tone: "danger" };
    return { text: reasonText(reason, row!.relatedModIds, nameOf), tone: reason === "unverified" ? "warning" : "danger" };
  }
  if (job?.phase === "recovering") return { text: text("mods.rollback.pending"), tone: "danger" };
  if (job?.phase === "failed") return { text: text("mods.failed"), tone: "danger" };
  if (job?.phase === "partial") return { text: text("mods.partial"), tone: "danger" };
  if (job?.phase === "queued") return { text: text("mods.pending.install"), tone: "normal" };
  if (row?.pendingAction && reason !== "gameRunning") return { text: text(`mods.pending.${row.pendingAction}`), tone: "normal" };
  if (reason === "gameRunning" || row?.state === "pending") return { text: text("mods.reason.gameRunning"), tone: "normal" };
  if (error) return { text: reasonText(error.reason, error.relatedModIds, nameOf), tone: "danger" };
  if (row?.hasUpdate) return { text: text("tool.ext.updateAvailable", { latest: availableVersion ?? "" }), tone: "normal" };
  switch (row?.state ?? "notInstalled") {
    case "notInstalled":
      return { text: text("tool.ext.state.notInstalled"), tone: "normal" };
    case "disabled":
      return { text: text("mods.disabled"), tone: "normal" };
    case "active":
      return null;
    case "unsupportedBuild":
      return { text: text("mods.reason.unverified"), tone: "warning" };
    case "blocked":
      return { text: text("mods.blocked"), tone: "danger" };
    default:
      return { text: text("mods.unknown"), tone: "normal" };
  }
}

/**
 * Whether a row's own reason keeps a mod from being installed at all: one
 * that asks for a newer program is refused until the program is updated,
 * so its install button waits beside that reason.
 */
export function installRefusedByRow(row: Pick<ModRow, "reason" | "compatibility"> | null): boolean {
  return row !== null && (row.compatibility === "incompatible" || row.reason === "needsLanternhallUpdate");
}

export interface SwitchInputs {
  busy: boolean;
  ready: boolean;
  consent: boolean;
  row: ModRow;
  job: Job | undefined;
  error: ModError | undefined;
}

/** Whether the enable switch of an installed mod is off limits. */
export function switchDisabled({ busy, ready, consent, row, job, error }: SwitchInputs): boolean {
  const on = row.desiredEnabled;
  return (
    busy ||
    !ready ||
    (!consent && !on) ||
    (job !== undefined && !isFailure(job)) ||
    (row.reason === "consent" && !on) ||
    row.compatibility === "incompatible" ||
    legacyConflict(row, error) ||
    row.reason === "needsLanternhallUpdate" ||
    row.reason === "notIntegrated"
  );
}

export interface CatalogItem {
  id: string;
  name: string;
  summary: string;
  description: string;
  category: string;
  version: string;
  featured: number | null;
  images: { sha256: string; width: number; height: number }[];
  authors: string[];
  provider: string;
  pageUrl: string;
  licenseUrl: string;
  updatedAt: string;
  mirrored: boolean;
  originalUrl: string;
  dependencies: { kind: string; modId: string }[];
  conflicts: string[];
  size: number | null;
}

const obj = (v: unknown): Record<string, unknown> => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const s = (v: unknown): string => (typeof v === "string" ? v : "");
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

/** A catalogue item as the area uses it; null without an id. */
export function readCatalogItem(raw: Record<string, unknown>): CatalogItem | null {
  const id = s(raw.id);
  if (!id) return null;
  const upstream = obj(raw.upstream);
  const distribution = obj(raw.distribution);
  const authors = upstream.authors;
  return {
    id,
    name: s(raw.name) || id,
    summary: s(raw.summary),
    description: s(raw.description),
    category: s(raw.category) || "mod",
    version: s(raw.version),
    featured: typeof raw.featured === "number" ? raw.featured : null,
    images: list(raw.images)
      .map(obj)
      .filter((i) => typeof i.sha256 === "string")
      .map((i) => ({ sha256: s(i.sha256), width: Number(i.width) || 0, height: Number(i.height) || 0 })),
    authors: Array.isArray(authors) ? authors.filter((a): a is string => typeof a === "string") : s(authors) ? [s(authors)] : [],
    provider: s(upstream.provider),
    pageUrl: s(upstream.pageUrl),
    licenseUrl: s(upstream.licenseUrl),
    updatedAt: s(upstream.updatedAt),
    mirrored: distribution.mode === "mirror",
    originalUrl: s(distribution.originalUrl),
    dependencies: list(raw.dependencies)
      .map(obj)
      .filter((d) => typeof d.modId === "string")
      .map((d) => ({ kind: s(d.kind), modId: s(d.modId) })),
    conflicts: list(raw.conflicts)
      .map(obj)
      .map((c) => s(c.modId))
      .filter((c) => c !== ""),
    size: typeof obj(raw.deliveryArtifact).size === "number" ? (obj(raw.deliveryArtifact).size as number) : null,
  };
}

/** Up to five ranked items with an image that are not installed, by rank. */
export function featuredItems(items: readonly CatalogItem[], installed: ReadonlySet<string>): CatalogItem[] {
  return items
    .filter((i) => i.featured !== null && i.images.length > 0 && !installed.has(i.id))
    .sort((a, b) => a.featured! - b.featured!)
    .slice(0, 5);
}

/** The grid's order: newest update first, ties in catalogue order. */
export function gridOrder(items: readonly CatalogItem[]): CatalogItem[] {
  return items
    .map((item, index) => ({ item, index }))
    .sort((a, b) => (a.item.updatedAt === b.item.updatedAt ? a.index - b.index : a.item.updatedAt < b.item.updatedAt ? 1 : -1))
    .map((e) => e.item);
}

export const GRID_ROWS = 4;
/** Columns that fit a width: one per 236 pixels of width plus 16. */
export const gridColumns = (width: number): number => Math.max(1, Math.floor((width + 16) / 236));

/** One page of the grid and the page count (at least one). */
export function gridPage<T>(items: readonly T[], columns: number, page: number): { items: T[]; total: number; current: number } {
  const size = Math.max(1, columns) * GRID_ROWS;
  const total = Math.max(1, Math.ceil(items.length / size));
  const current = Math.min(Math.max(1, page), total);
  return { items: items.slice((current - 1) * size, current * size), total, current };
}

/** A download size: from 1 MB with one decimal, below in whole KB, rounded up. */
export function sizeText(bytes: number): string {
  const mb = 1024 * 1024;
  if (bytes >= mb) return `${(Math.ceil((bytes / mb) * 10) / 10).toFixed(1)} MB`;
  return `${Math.ceil(bytes / 1024)} KB`;
}

/** Whether a source or licence address may go to the system's browser: secure, short, without blanks or credentials. */
export function openableSourceAddress(address: string): boolean {
  if (address.length === 0 || address.length > 2048 || /\s/.test(address) || openableAddress(address, ["https:"]) === null) return false;
  const url = new URL(address);
  return url.username === "" && url.password === "";
}
