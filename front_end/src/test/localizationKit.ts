import { ApiError } from "../api/errors";
import { createLocalization, LOCALIZATION_ADAPTERS, type LocalizationController, type LocalizationDeps } from "../game/localization";
import type { MemoryStorage } from "../game/localizationTarget";
import { invoke } from "../ipc/core";
import { heardEvent } from "./wire";

// What the localization tests set up alike: the API service answered by a
// table of paths, and a controller over it whose install goes through the
// call layer to the fake bridge installed at the time.

/** A table of API answers; an ApiError in it is thrown, a path it lacks is a 404. */
export type CatalogTable = Record<string, unknown>;

/** How the table names an answer: by its path alone, or with the query after it (`path?serverRegionId=1`). */
export type CatalogKeys = "path" | "pathAndQuery";

export interface TableGetOptions {
  keys?: CatalogKeys;
  /** Gets every key asked for, in order. */
  asked?: string[];
}

/**
 * The API service's `get` over a table. The table may be given as a function
 * when the test swaps it between calls. Unless told otherwise answers are
 * named with their query.
 */
export function tableGet(table: CatalogTable | (() => CatalogTable), options: TableGetOptions = {}): LocalizationDeps["get"] {
  const current = typeof table === "function" ? table : () => table;
  return async <T>(path: string, query?: Record<string, string | number>) => {
    const key =
      query && options.keys !== "path"
        ? `${path}?${Object.entries(query)
            .map(([k, v]) => `${k}=${v}`)
            .join("&")}`
        : path;
    options.asked?.push(key);
    const answer = current()[key];
    if (answer === undefined) throw new ApiError("请求失败 (404)", { status: 404 });
    if (answer instanceof ApiError) throw answer;
    return answer as T;
  };
}

/**
 * The localization controller of `game` over `get`: installs go through the
 * call layer, the player is signed in, the task lock is always free and no
 * progress event arrives, unless the test gives its own.
 */
export function localizationOver(game: string, get: LocalizationDeps["get"], deps: Partial<LocalizationDeps> = {}): LocalizationController {
  return createLocalization(LOCALIZATION_ADAPTERS[game]!, {
    get,
    invoke: (cmd, args) => invoke(cmd, args),
    signedIn: () => true,
    acquireLock: () => () => {},
    subscribe: (event) => (heardEvent(event), () => {}),
    ...deps,
  });
}

/** Lost Ark's lists as the service gives them: two regions, one language, one font and no platforms. */
export const LOSTARK_LISTS: CatalogTable = {
  "games/lostark/servers/regions": [
    { id: 1, name: "美服", key: "us" },
    { id: 2, name: "俄服", key: "ru" },
  ],
  "games/lostark/localization/platforms": [],
  "games/lostark/localization/languages": [{ id: 1, name: "简体中文" }],
  "games/lostark/localization/fonts": [{ id: 2, name: "黑体" }],
};

/** The flow's memory kept in a map the test can read. */
export class MapStorage implements MemoryStorage {
  items = new Map<string, string>();
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
}
