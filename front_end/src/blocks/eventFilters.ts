// The filters every event value passes before the bridge posts it to a
// page. A value is judged twice: when it arrives (its place in the arrival
// order is taken then) and again just before it is posted, after the
// current check, because posting waits and a late value must not overtake a
// newer one that was posted meanwhile.
//
//   - "game.changed": only a revision above the last one posted;
//   - "game.foldersearchprogress" and automatic-backup "save.changed":
//     numbered in arrival order, only a number above the last one posted;
//     the automatic-backup values only in the forms a page may see;
//   - task-group events and "tool.changed": an object with its key
//     (`toolId` or `operationId`) and a safe, non-negative revision above
//     the last one posted for that key.

const TASK_EVENTS = new Set(["download.changed", "managed.changed", "config.changed", "savecloud.changed", "save.changed"]);
const BACKUP_REASONS = new Set(["disk_full", "file_in_use", "other"]);

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const isRevision = (value: unknown): value is number =>
  typeof value === "number" && Number.isSafeInteger(value) && value >= 0;

/** An automatic-backup value a page may see. */
export function isPostableAutomaticBackup(value: Record<string, unknown>): boolean {
  const backup = value.automaticBackup;
  if (backup === null) return true;
  if (!isPlainObject(backup)) return false;
  return (
    (backup.status === "retrying" || backup.status === "unprotected") &&
    typeof backup.reason === "string" &&
    BACKUP_REASONS.has(backup.reason)
  );
}

/** Decides, at posting time, whether the value that arrived may go. */
export type PostCheck = () => boolean;

export interface EventFilter {
  /** Null: dropped at arrival. Otherwise the check to run just before posting. */
  arrive(value: unknown): PostCheck | null;
}

export function createEventFilter(name: string): EventFilter {
  let lastRevision = -1;
  let arrived = 0;
  let lastPostedNumber = 0;
  const perKey = new Map<string, number>();

  const numbered = (): PostCheck => {
    arrived += 1;
    const number = arrived;
    return () => {
      if (number <= lastPostedNumber) return false;
      lastPostedNumber = number;
      return true;
    };
  };

  const keyed = (value: unknown, keyName: string): PostCheck | null => {
    if (!isPlainObject(value)) return null;
    const key = value[keyName];
    const revision = value.revision;
    if (typeof key !== "string" || !isRevision(revision)) return null;
    return () => {
      const last = perKey.get(key);
      if (last !== undefined && revision <= last) return false;
      perKey.set(key, revision);
      return true;
    };
  };

  return {
    arrive(value) {
      if (name === "game.changed") {
        const revision = isPlainObject(value) ? value.revision : undefined;
        if (typeof revision !== "number") return null;
        return () => {
          if (revision <= lastRevision) return false;
          lastRevision = revision;
          return true;
        };
      }
      if (name === "game.foldersearchprogress") return numbered();
      if (name === "save.changed" && isPlainObject(value) && value.kind === "automatic-backup") {
        if (!isPostableAutomaticBackup(value)) return null;
        return numbered();
      }
      if (name === "tool.changed") return keyed(value, "toolId");
      if (TASK_EVENTS.has(name)) return keyed(value, "operationId");
      return () => true;
    },
  };
}
