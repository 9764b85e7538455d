import { folderKey } from "../library/candidates";
import { localizationCheckCommand } from "./folderCheck";

// The install folder as the localization sees it, and what the flow remembers
// about folders between runs.
//
// A folder is checked by the game's own back-end check before anything is
// written into it. Players often pick a subfolder of the game: Lost Ark's
// "EFGame" is cut back to its parent before the check, and Throne and Liberty
// ("TL") and Aion 2 ("aion2") try the parent when the folder itself does not
// pass. The folder that passed is the one the install writes into. A check
// that cannot be made (the command fails) counts as "checkFailed": the folder
// is not used, and the panel says the check could not be made.
//
// Remembered per game, in the web view's storage: which region a folder was
// bound to (the player confirmed it) and which plan the player chose for it,
// so the same plan is offered again the next time that folder is chosen.

export type FolderReason = "missingGameFiles" | "checkFailed";
export type FolderCheckResult = { valid: true; normalizedPath: string } | { valid: false; reason: FolderReason; normalizedPath: string };

type Invoke = <T>(command: string, args: Record<string, unknown>) => Promise<T>;

/** The subfolder whose parent is tried when the folder itself does not pass. */
const parent_fallback: Readonly<Record<string, string>> = { throneAndLiberty: "tl", aion2: "aion2" };

function lastComponent(path: string): string {
  const parts = path.replace(/[\\/]+$/, "").split(/[\\/]/);
  return parts[parts.length - 1] ?? "";
}

/** The parent of a folder; a drive letter parent becomes the drive's root. */
export function parentFolder(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  const cut = Math.max(trimmed.lastIndexOf("\\"), trimmed.lastIndexOf("/"));
  if (cut <= 0) return trimmed;
  const parent = trimmed.slice(0, cut);
  return /^[A-Za-z]:$/.test(parent) ? `${parent}\\` : parent;
}

type Probe = "valid" | "invalid" | "failed";

async function probe(invoke: Invoke, command: string, installPath: string): Promise<Probe> {
  try {
    return (await invoke<unknown>(command, { installPath })) === true ? "valid" : "invalid";
  } catch {
    return "failed";
  }
}

/** Checks a folder for a game's localization and tells the folder that passed. */
export async function checkLocalizationFolder(game: string, folder: string, invoke: Invoke): Promise<FolderCheckResult> {
  const command = localizationCheckCommand(game);
  let path = folder;
  if (game === "lostark" && lastComponent(path).toLowerCase() === "efgame") path = parentFolder(path);
  if (!command) {
    // Path of Exile 2 has no check of its own: the folder must exist.
    try {
      return (await invoke<unknown>("dir_exists", { installPath: path })) === true
        ? { valid: true, normalizedPath: path }
        : { valid: false, reason: "missingGameFiles", normalizedPath: path };
    } catch {
      return { valid: false, reason: "checkFailed", normalizedPath: path };
    }
  }
  const first = await probe(invoke, command, path);
  if (first === "valid") return { valid: true, normalizedPath: path };
  const sub = parent_fallback[game];
  if (sub && lastComponent(path).toLowerCase() === sub) {
    const parent = parentFolder(path);
    const second = await probe(invoke, command, parent);
    if (second === "valid") return { valid: true, normalizedPath: parent };
    if (second === "failed" && first === "failed") return { valid: false, reason: "checkFailed", normalizedPath: path };
    return { valid: false, reason: "missingGameFiles", normalizedPath: path };
  }
  return { valid: false, reason: first === "failed" ? "checkFailed" : "missingGameFiles", normalizedPath: path };
}

export type RegionSource = "user" | "asked" | "record" | "inferred";

export interface FolderBinding {
  regionId: number | null;
  regionSource: RegionSource | null;
  packId: number | null;
}

export interface FlowMemory {
  lastRegion: { regionId: number; source: RegionSource; basis: string | null } | null;
  bindings: Record<string, FolderBinding>;
}

/** The storage the flow keeps its memory in (the web view's local storage). */
export interface MemoryStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

const memory_version = 1;
export const memoryName = (game: string): string => `localization-flow-${game}`;

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const sources: readonly RegionSource[] = ["user", "asked", "record", "inferred"];

function readBinding(raw: unknown): FolderBinding | null {
  if (!isRecord(raw)) return null;
  const regionId = typeof raw.regionId === "number" ? raw.regionId : null;
  const regionSource = sources.includes(raw.regionSource as RegionSource) ? (raw.regionSource as RegionSource) : null;
  const packId = typeof raw.packId === "number" ? raw.packId : null;
  return regionId === null && packId === null ? null : { regionId, regionSource, packId };
}

function readStored(storage: MemoryStorage, game: string): Record<string, unknown> {
  try {
    const parsed: unknown = JSON.parse(storage.getItem(memoryName(game)) ?? "null");
    return isRecord(parsed) && parsed.version === memory_version ? parsed : {};
  } catch {
    return {};
  }
}

/** The flow's memory of a game; a damaged or foreign record reads as empty. */
export function loadMemory(storage: MemoryStorage, game: string): FlowMemory {
  const stored = readStored(storage, game);
  const bindings: Record<string, FolderBinding> = {};
  if (isRecord(stored.bindings)) {
    for (const [key, value] of Object.entries(stored.bindings)) {
      const binding = readBinding(value);
      if (binding) bindings[key] = binding;
    }
  }
  const last = stored.lastRegion;
  const lastRegion =
    isRecord(last) && typeof last.regionId === "number" && sources.includes(last.source as RegionSource)
      ? { regionId: last.regionId, source: last.source as RegionSource, basis: typeof last.basis === "string" ? last.basis : null }
      : null;
  return { lastRegion, bindings };
}

/**
 * Writes the flow's memory. Fields other parts of the program keep in the
 * same record (the block pages' versions and folder history) stay as they are.
 */
export function saveMemory(storage: MemoryStorage, game: string, memory: FlowMemory): void {
  const stored = readStored(storage, game);
  try {
    storage.setItem(memoryName(game), JSON.stringify({ ...stored, version: memory_version, lastRegion: memory.lastRegion, bindings: memory.bindings }));
  } catch {
    // A full or refused storage only loses the memory, never the task.
  }
}

export { folderKey };
