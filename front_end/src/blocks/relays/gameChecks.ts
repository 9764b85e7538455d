// The checks of a game page's action arguments: each action takes exactly
// its own argument set (any other shape is refused), identifiers and
// launch options within their limits. Pure functions, so that what a page
// may send is decided in one place and tested as a table.
import { BlockActionError } from "../bridgeHost";

export const VERSION_ID = /^[a-z0-9](?:[a-z0-9-]{0,62}[a-z0-9])?$/;
const OPTION_KEY = /^[a-z0-9][a-z0-9_-]{0,63}$/i;
const MAX_OPTIONS = 128;
const MAX_OPTION_TEXT = 256;

export type GameArgs = Record<string, unknown>;

function invalid(): BlockActionError {
  return new BlockActionError("invalid_params", "Invalid game action arguments");
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

const isId = (value: unknown) => typeof value === "string" && value.length >= 1 && value.length <= 128;
const isVersion = (value: unknown) => typeof value === "string" && VERSION_ID.test(value);

/** A plain object of at most 128 options: keys by the rule, values booleans, short texts or finite numbers. */
export function isLaunchOptions(value: unknown): boolean {
  if (!isPlainObject(value)) return false;
  const entries = Object.entries(value);
  if (entries.length > MAX_OPTIONS) return false;
  return entries.every(
    ([key, v]) =>
      OPTION_KEY.test(key) &&
      (typeof v === "boolean" ||
        (typeof v === "string" && v.length <= MAX_OPTION_TEXT) ||
        (typeof v === "number" && Number.isFinite(v))),
  );
}

// Required keys, optional keys and a check of each value.
interface Shape {
  required: string[];
  optional?: string[];
  values: Record<string, (value: unknown) => boolean>;
}

const isBool = (v: unknown) => typeof v === "boolean";
const SHAPES: Record<string, Shape> = {
  "game.state": { required: [], values: {} },
  "game.rescan": { required: [], values: {} },
  "game.opendirectory": { required: [], values: {} },
  "game.selectversion": { required: ["versionId"], values: { versionId: isVersion } },
  "game.pickdirectory": { required: [], optional: ["versionId"], values: { versionId: isVersion } },
  "game.findfolders": {
    required: ["searchId", "versionId"],
    optional: ["depth"],
    values: { searchId: isId, versionId: isVersion, depth: (v) => v === "quick" || v === "deep" },
  },
  "game.cancelfoldersearch": { required: ["searchId"], values: { searchId: isId } },
  "game.selectfolder": { required: ["searchId", "candidateId"], values: { searchId: isId, candidateId: isId } },
  "game.launchoptions": { required: ["versionId", "installId"], values: { versionId: isVersion, installId: isId } },
  "game.setlaunchoptions": {
    required: ["versionId", "installId"],
    optional: ["launchOptions", "gentleAltF4", "modsEnabled"],
    values: { versionId: isVersion, installId: isId, launchOptions: isLaunchOptions, gentleAltF4: isBool, modsEnabled: isBool },
  },
  "game.compatibility": {
    required: ["versionId", "installId", "mode"],
    optional: ["launchOptions", "skipSavedLaunchOptions"],
    values: {
      versionId: isVersion,
      installId: isId,
      mode: (v) => v === "managed" || v === "vanilla",
      launchOptions: isLaunchOptions,
      skipSavedLaunchOptions: isBool,
    },
  },
  "game.launch": {
    required: ["versionId", "installId"],
    optional: ["skipSavedLaunchOptions", "compatibilityPlanId", "withoutMods", "scope", "revision"],
    values: {
      versionId: isVersion,
      installId: isId,
      skipSavedLaunchOptions: isBool,
      compatibilityPlanId: isId,
      withoutMods: isBool,
      scope: isId,
      revision: isId,
    },
  },
  "game.stop": { required: ["sessionId"], values: { sessionId: isId } },
  "game.close": { required: ["sessionId"], values: { sessionId: isId } },
};

/** The page's arguments of a game action, checked; refusals as the page sees them. */
export function checkGameArgs(name: string, args: unknown): GameArgs {
  if (!isPlainObject(args)) throw new BlockActionError("invalid_params", "Game arguments must be an object");
  const shape = SHAPES[name];
  if (!shape) throw invalid();
  const allowed = new Set([...shape.required, ...(shape.optional ?? [])]);
  for (const key of Object.keys(args)) {
    if (!allowed.has(key)) throw invalid();
    const check = shape.values[key];
    if (check && !check(args[key])) throw invalid();
  }
  for (const key of shape.required) if (!(key in args)) throw invalid();
  // Combinations the table asks for.
  if (name === "game.setlaunchoptions" && !("launchOptions" in args || "gentleAltF4" in args || "modsEnabled" in args)) {
    throw invalid();
  }
  if (name === "game.compatibility" && args.skipSavedLaunchOptions === true) {
    if (args.mode !== "managed" || "launchOptions" in args) throw invalid();
  }
  if (name === "game.launch") {
    if (args.skipSavedLaunchOptions === true && !(args.withoutMods === true && "compatibilityPlanId" in args)) throw invalid();
    if (("scope" in args) !== ("revision" in args)) throw invalid();
  }
  return { ...args };
}

/** Paths compare with "/" as "\", without trailing backslashes, lower-cased. */
export function pathIdentity(path: string): string {
  return path.replace(/\//g, "\\").replace(/\\+$/, "").toLowerCase();
}

/** Newest first, each path identity once, no empty or non-text items, at most 128. */
export function mergeFolderHistory(...lists: unknown[][]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const list of lists) {
    for (const item of list) {
      if (typeof item !== "string" || item.length === 0) continue;
      const identity = pathIdentity(item);
      if (seen.has(identity)) continue;
      seen.add(identity);
      out.push(item);
      if (out.length === 128) return out;
    }
  }
  return out;
}
