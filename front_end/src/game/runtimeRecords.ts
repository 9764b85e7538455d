/**
 * The game runtime's records for the program run, by game and folder (the
 * folder compared as the library compares folders). Two sources fill it:
 * the "game-runtime-state" events and the `runtime_status` reads the game
 * page makes for its folder. A read that answers after an event for the
 * same folder arrived keeps the event's record, which is the newer word;
 * reads of one folder that overlap share one call. While the store hears
 * the events, a folder is read at most once: every later change of it
 * comes as an event, so a later read answers the record the store holds.
 * Each new event connection (`listen`) may read every folder once more,
 * since events may have been missed between two connections.
 *
 * Everything that follows the runtime of any game (the game page, the
 * runtime notice) reads this one store, so a record seen by one is seen by
 * all. The commands come in through `deps`, so the store is tested without
 * a back end.
 */
import { factsFolderKey } from "../library/facts";
import { readRuntimeRecord, type RuntimeRecord } from "./launch";

export interface RuntimeRecordAt {
  game: string;
  root: string;
  record: RuntimeRecord;
}

export interface RuntimeRecordDeps {
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
}

export interface RuntimeRecordStore {
  /** Every known record, in the order the folders were first seen. */
  records(): RuntimeRecordAt[];
  recordOf(game: string, root: string): RuntimeRecord | null;
  /** Reads the folder's record with `runtime_status`; answers the store's record for it afterwards. */
  read(game: string, root: string): Promise<RuntimeRecord | null>;
  /** A "game-runtime-state" payload; anything else is ignored. */
  event(payload: unknown): void;
  /**
   * Opens an event connection: `subscribe` hands the store every
   * "game-runtime-state" payload until the returned stop, which ends the
   * connection.
   */
  listen(subscribe: (handler: (payload: unknown) => void) => () => void): () => void;
  /** Calls `changed` after every change of a record. */
  subscribe(changed: () => void): () => void;
}

const placeKey = (game: string, root: string) => `${game}\n${factsFolderKey(root)}`;

export function createRuntimeRecords(deps: RuntimeRecordDeps): RuntimeRecordStore {
  const records = new Map<string, RuntimeRecordAt>();
  // Per folder: how many events arrived, so a read can tell it was overtaken.
  const events = new Map<string, number>();
  const reads = new Map<string, Promise<RuntimeRecord | null>>();
  // The folders read during the current event connection; none while no
  // connection hears the events (then every read asks).
  let readHere: Set<string> | null = null;
  const listeners = new Set<() => void>();

  const put = (game: string, root: string, record: RuntimeRecord) => {
    records.set(placeKey(game, root), { game, root, record });
    listeners.forEach((changed) => changed());
  };
  const recordOf = (game: string, root: string) => records.get(placeKey(game, root))?.record ?? null;

  const store: RuntimeRecordStore = {
    records: () => [...records.values()],
    recordOf,
    read(game, root) {
      const key = placeKey(game, root);
      const inFlight = reads.get(key);
      if (inFlight) return inFlight;
      if (readHere?.has(key)) return Promise.resolve(recordOf(game, root));
      readHere?.add(key);
      const seen = events.get(key) ?? 0;
      const read = deps
        .invoke("runtime_status", { game, root })
        .then((raw) => {
          const record = readRuntimeRecord(raw);
          if (record && (events.get(key) ?? 0) === seen) put(game, root, record);
          return recordOf(game, root);
        })
        .finally(() => reads.delete(key));
      reads.set(key, read);
      return read;
    },
    listen(subscribe) {
      const here = new Set<string>();
      readHere = here;
      const stop = subscribe((payload) => store.event(payload));
      return () => {
        stop();
        // No connection hears the events now: the next read asks again.
        if (readHere === here) readHere = null;
      };
    },
    event(payload) {
      if (typeof payload !== "object" || payload === null) return;
      const p = payload as Record<string, unknown>;
      if (typeof p.game !== "string" || typeof p.root !== "string") return;
      const record = readRuntimeRecord(payload);
      if (!record) return;
      const key = placeKey(p.game, p.root);
      events.set(key, (events.get(key) ?? 0) + 1);
      put(p.game, p.root, record);
    },
    subscribe(changed) {
      listeners.add(changed);
      return () => listeners.delete(changed);
    },
  };
  return store;
}
