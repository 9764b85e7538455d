/**
 * The main window's half of the runtime notice: when a game's runtime is
 * waiting for the game to close, ask the back end once per game and page
 * lifetime to show the small corner window saying the tool's files go in
 * after the game exits.
 *
 * Candidates are the runtime records in the state "waiting" for the reason
 * "gameRunning", each named by the first tool of its game (catalogue order)
 * that brings game-mod files and is installed. A candidate is checked once
 * per run of its game: the game must run, and still run after the
 * exclusive-fullscreen question (a game in exclusive full screen is not
 * disturbed for that run); only then `runtime_notice_show` is asked. A run
 * is counted each time the game is seen running after it was seen stopped,
 * so a later run may show what a fullscreen run held back. A failed show
 * lets a later check try again. The notice carries the tool's icon as the
 * tool store keeps it (read there once per tool; a failure is no icon).
 * Every command failure is ignored: the notice simply does not show.
 *
 * The records are the game runtime's store (`runtimeRecords`), which holds
 * both the runtime's events and the game page's status reads.
 *
 * The policy (candidates, run counting, check keys) is apart from the
 * commands, which come in through `deps`.
 */
import type { RuntimeRecordAt } from "../game/runtimeRecords";
import type { Probe, Tool } from "../game/tools";
import { factsFolderKey } from "../library/facts";

export type { RuntimeRecordAt };

export interface NoticeCandidate {
  game: string;
  root: string;
  toolId: string;
  name: string;
  icon: string | null;
}

export interface RuntimeNoticeInputs {
  records: RuntimeRecordAt[];
  tools: Tool[];
  probes: Record<string, Probe>;
  /** The tool store's icons (absent: not read yet). */
  icons?: Record<string, string | null>;
}

export interface RuntimeNoticeDeps {
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
  read: () => RuntimeNoticeInputs;
  /** Has the tool store read the icons of these tools it has not read yet. */
  loadIcons: (ids: readonly string[]) => Promise<void>;
}

export interface RuntimeNoticeController {
  start(): void;
  stop(): void;
  reconcile(): void;
  /** A "game-process" event. */
  process(payload: unknown): void;
}

const placeKey = (game: string, root: string) => `${game}\n${factsFolderKey(root)}`;

/** The candidates of the records, in record order; a record without a fitting tool gives none. */
export function runtimeNoticeCandidates(inputs: RuntimeNoticeInputs): NoticeCandidate[] {
  const out: NoticeCandidate[] = [];
  for (const { game, root, record } of inputs.records) {
    if (record.state !== "waiting" || record.detail?.reason !== "gameRunning") continue;
    const tool = inputs.tools.find((t) => t.game === game && t.gameMod && inputs.probes[t.id]?.install === "installed");
    if (!tool) continue;
    out.push({ game, root, toolId: tool.id, name: tool.name, icon: inputs.icons?.[tool.id] ?? null });
  }
  return out;
}

export function createRuntimeNoticeController(deps: RuntimeNoticeDeps): RuntimeNoticeController {
  let started = false;
  let generation = 0;
  const notified = new Set<string>();
  const usedKeys = new Set<string>();
  const running = new Map<string, boolean>();
  const runs = new Map<string, number>();
  const checking = new Map<string, number>();
  let shown: NoticeCandidate | null = null;
  let nextCheck = 0;
  // The tool store keeps the icons; one it has not read yet is read first.
  const iconOf = async (toolId: string): Promise<string | null> => {
    try {
      await deps.loadIcons([toolId]);
    } catch {
      return null;
    }
    return deps.read().icons?.[toolId] ?? null;
  };

  const record = (game: string, root: string, now: boolean) => {
    const key = placeKey(game, root);
    if (now && running.get(key) !== true) runs.set(key, (runs.get(key) ?? 0) + 1);
    running.set(key, now);
  };
  const checkKey = (c: NoticeCandidate) => `${placeKey(c.game, c.root)}\n${runs.get(placeKey(c.game, c.root)) ?? 0}`;
  const stillCandidate = (c: NoticeCandidate) =>
    runtimeNoticeCandidates(deps.read()).some((o) => o.game === c.game && placeKey(o.game, o.root) === placeKey(c.game, c.root));
  const askRunning = async (c: NoticeCandidate): Promise<boolean | null> => {
    try {
      return (await deps.invoke("game_running", { gameKey: c.game, installPath: c.root })) === true;
    } catch {
      return null;
    }
  };

  async function check(c: NoticeCandidate): Promise<void> {
    if (!started || notified.has(c.game) || checking.has(c.game)) return;
    if (usedKeys.has(checkKey(c))) return;
    const id = ++nextCheck;
    const gen = generation;
    checking.set(c.game, id);
    const current = () => started && gen === generation && checking.get(c.game) === id && stillCandidate(c);
    try {
      const first = await askRunning(c);
      if (!current()) return;
      if (first !== null) record(c.game, c.root, first);
      // Seen running now: this run's key, which the answer may have started.
      const key = checkKey(c);
      if (first !== true || usedKeys.has(key)) return;
      usedKeys.add(key);
      let fullscreen = false;
      try {
        fullscreen = (await deps.invoke("is_exclusive_fullscreen")) === true;
      } catch {
        fullscreen = false;
      }
      if (!current() || fullscreen || checkKey(c) !== key) return;
      const icon = await iconOf(c.toolId);
      if (!current()) return;
      const again = await askRunning(c);
      if (!current()) return;
      if (again !== null) record(c.game, c.root, again);
      if (again !== true || checkKey(c) !== key) return;
      notified.add(c.game);
      shown = { ...c, icon };
      try {
        await deps.invoke("runtime_notice_show", { game: c.game, name: c.name, icon });
      } catch {
        notified.delete(c.game);
      }
    } finally {
      if (checking.get(c.game) === id) checking.delete(c.game);
    }
  }

  function reconcile(): void {
    if (!started) return;
    const candidates = runtimeNoticeCandidates(deps.read());
    if (shown && !candidates.some((c) => c.game === shown!.game && placeKey(c.game, c.root) === placeKey(shown!.game, shown!.root))) {
      shown = null;
    }
    for (const c of candidates) void check(c);
  }

  return {
    start() {
      if (started) return;
      started = true;
      reconcile();
    },
    stop() {
      started = false;
      generation += 1;
      checking.clear();
      shown = null;
    },
    reconcile,
    process(payload: unknown) {
      if (typeof payload !== "object" || payload === null) return;
      const p = payload as Record<string, unknown>;
      if (typeof p.game !== "string" || typeof p.installRoot !== "string" || typeof p.state !== "string") return;
      const game = p.game;
      const root = p.installRoot;
      if (p.state === "started") {
        record(game, root, true);
        reconcile();
        return;
      }
      const gen = generation;
      void deps.invoke("game_running", { gameKey: game, installPath: root }).then(
        (answer) => {
          if (gen !== generation) return;
          const now = answer === true;
          record(game, root, now);
          if (!now && shown && shown.game === game && placeKey(game, shown.root) === placeKey(game, root)) shown = null;
          reconcile();
        },
        () => {
          if (gen === generation) reconcile();
        },
      );
    },
  };
}
