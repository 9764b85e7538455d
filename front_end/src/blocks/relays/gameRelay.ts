// The game relay of a block page: checks each game action of the page,
// runs them one after another, adds the player's folder settings, relays
// them to the back end's `block_preview_game` and takes over every step
// that needs the player (folder picking, confirmations, the close prompt).
// The installation selection the other relays read lives in
// ./gameSelection and is re-exported here.
import { invoke as ipcInvoke } from "../../ipc/core";
import type { WireAnswer } from "../../ipc/wireForms";
import { subscribe as ipcSubscribe } from "../../ipc/event";
import { createFolderSearch, type FolderAnswer, type FolderSearchStatus } from "../../game/folderSearch";
import { BlockActionError, type BlockActionRun, type BlockEventSubscribe } from "../bridgeHost";
import { checkGameArgs, mergeFolderHistory, pathIdentity, type GameArgs } from "./gameChecks";
import { installIdOfState, setSelectedInstallId } from "./gameSelection";
import { GAME_NAMES, isGameKey } from "../../app/games";
import { t } from "../../i18n/t";

export { currentInstallId, installIdOfState, setSelectedInstallId, subscribeInstallId } from "./gameSelection";

// What the game host answers a relayed request with, as its tests record
// it: the folders a directory fits, a close operation's status word, or a
// state, selection, stop target or operation record.
type GameAnswer = WireAnswer<"block_preview_game">;
type GameRecordAnswer = Exclude<GameAnswer, string | unknown[]> | null;
type GameFoldersAnswer = Extract<GameAnswer, unknown[]>;

const NOT_CURRENT = "The block or its selection is no longer current";
const CANCELLED = "The player cancelled the platform action";

export interface GameState {
  revision: number;
  versions: Array<{ versionId: string; label: string }>;
  selection: { versionId: string; directory: string | null; installId: string | null; installState: string; canLaunch: boolean };
  running: Array<{ sessionId: string; installId: string | null; origin: string; canClose?: boolean; canStop: boolean }>;
  observation: string;
  lastOperation: { state: string } | null;
  folderScan?: boolean;
}

/** What the player is asked; each answers false or null when declined. */
export interface GamePrompts {
  pickFolder(start: string | null): Promise<string | null>;
  confirm(message: string): Promise<boolean>;
  closePrompt(kind: "normal" | "forceTimeout" | "forceNoWindow"): Promise<boolean>;
  /** One folder the automatic search found: use it, see the next, or stop. */
  chooseFolder(path: string): Promise<FolderAnswer>;
  /** One of several versions a picked folder holds: use it, see the next, or stop. */
  chooseVersion(label: string): Promise<FolderAnswer>;
}

/** The player's folder choices of one game, as the relay sends them. */
export interface FolderMemory {
  selectedVersionId: string | null;
  current: { directory: string; versionId: string | null } | null;
  remembered: Record<string, string>;
  history: string[];
}

export interface FolderMemoryStore {
  read(): FolderMemory;
  write(memory: FolderMemory): void;
}

const emptyMemory = (): FolderMemory => ({ selectedVersionId: null, current: null, remembered: {}, history: [] });

/** The folder memory kept in local storage under the game's key. */
export function storageFolderMemory(game: string, storage: Pick<Storage, "getItem" | "setItem"> | null): FolderMemoryStore {
  const key = `ridod.gameFolders.${game}`;
  return {
    read() {
      try {
        const parsed = JSON.parse(storage?.getItem(key) ?? "null") as Partial<FolderMemory> | null;
        if (!parsed || typeof parsed !== "object") return emptyMemory();
        return {
          selectedVersionId: typeof parsed.selectedVersionId === "string" ? parsed.selectedVersionId : null,
          current:
            parsed.current && typeof parsed.current.directory === "string"
              ? { directory: parsed.current.directory, versionId: typeof parsed.current.versionId === "string" ? parsed.current.versionId : null }
              : null,
          remembered: Object.fromEntries(
            Object.entries(parsed.remembered ?? {}).filter(([, v]) => typeof v === "string"),
          ) as Record<string, string>,
          history: mergeFolderHistory(Array.isArray(parsed.history) ? parsed.history : []),
        };
      } catch {
        return emptyMemory();
      }
    },
    write(memory) {
      try {
        storage?.setItem(key, JSON.stringify(memory));
      } catch {
        // A full or closed storage keeps the choice for this session only.
      }
    },
  };
}

export interface GameRelayOptions {
  game: string;
  identity: { generation: number; pageSha256: string };
  currentCheck: () => Promise<boolean>;
  prompts: GamePrompts;
  memory: FolderMemoryStore;
  call?: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  listen?: (event: string, handler: (payload: unknown) => void) => () => void;
  pollMs?: number;
  /** Where the first-open search of the game is recorded as done. */
  firstOpenStorage?: Pick<Storage, "getItem" | "setItem"> | null;
}

/** The local storage key that records a game's first-open folder search. */
export const firstOpenSearchKey = (game: string) => `ridod.folderSearch.${game}`;
// First-open searches done while local storage could not record them.
const firstOpenNotes = new Set<string>();

interface Search {
  searchId: string;
  nativeId: string;
  versionId: string;
  stamp: string;
  directory: string | null;
  stopped: boolean;
  candidates?: Array<{ id: string; path: string; versionId: string; current: boolean }>;
}

function relayedError(error: unknown): BlockActionError {
  if (error instanceof BlockActionError) return error;
  if (typeof error === "object" && error !== null) {
    const { code, message, reason } = error as { code?: unknown; message?: unknown; reason?: unknown };
    return new BlockActionError(
      typeof code === "string" ? code : "failed",
      typeof message === "string" ? message : "Game action failed",
      typeof reason === "string" ? reason : undefined,
    );
  }
  return new BlockActionError("failed", "Game action failed");
}

function newId(): string {
  return typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `${Date.now()}-${Math.random()}`;
}

export function buildGameRelay(options: GameRelayOptions) {
  const { game } = options;
  // The player reads the game's name, never its key.
  const gameName = isGameKey(game) ? GAME_NAMES[game] : game;
  const call = options.call ?? ((command, args) => ipcInvoke(command, args));
  const listen = options.listen ?? ((event, handler) => ipcSubscribe(event, handler));
  let closed = false;
  let held: GameState | null = null;
  let queue: Promise<unknown> = Promise.resolve();
  let actionLocked = false;
  let search: Search | null = null;
  // Once the page ran a search of its own, a folder it then picks is taken
  // the way a found one is: never while the game runs or its state is unsure.
  let pageSearched = false;
  const changed = new Set<(value: unknown) => void>();
  const progress = new Set<(value: unknown) => void>();
  const stops: Array<() => void> = [];

  const settingsOf = (memory: FolderMemory) => ({
    selectedVersionId: memory.selectedVersionId,
    current: memory.current,
    remembered: memory.remembered,
  });
  const stampOf = (memory: FolderMemory) => JSON.stringify(["default", settingsOf(memory)]);
  const currentStamp = () => stampOf(options.memory.read());

  // One relayed request, after the ones before it.
  function relay(name: string, args: Record<string, unknown> = {}, stamp?: string): Promise<unknown> {
    const run = async () => {
      if (closed || !(await options.currentCheck())) throw new BlockActionError("unavailable", NOT_CURRENT);
      const memory = options.memory.read();
      const sentStamp = stampOf(memory);
      if (stamp !== undefined && stamp !== sentStamp) throw new BlockActionError("unavailable", NOT_CURRENT);
      let answer: unknown;
      try {
        answer = await call("block_preview_game", {
          generation: options.identity.generation,
          pageSha256: options.identity.pageSha256,
          settings: settingsOf(memory),
          request: { name, args },
        });
      } catch (error) {
        if (closed || currentStamp() !== sentStamp) throw new BlockActionError("unavailable", NOT_CURRENT);
        throw relayedError(error);
      }
      if (closed || currentStamp() !== sentStamp) throw new BlockActionError("unavailable", NOT_CURRENT);
      return answer;
    };
    const next = queue.then(run, run);
    queue = next.catch(() => undefined);
    return next;
  }

  function hold(state: unknown): GameState {
    const next = state as GameState;
    if (!held || (typeof next?.revision === "number" && next.revision > held.revision)) {
      held = next;
      setSelectedInstallId(game, installIdOfState(next));
      changed.forEach((post) => post(next));
    }
    return held;
  }

  const refresh = async () => hold(await relay("game.state"));

  function remember(answer: GameRecordAnswer) {
    const memory = options.memory.read();
    const versionId = typeof answer?.versionId === "string" ? answer.versionId : null;
    const directory = typeof answer?.directory === "string" ? answer.directory : null;
    const previous = memory.current;
    if (directory && versionId) {
      if (previous && previous.versionId && previous.versionId !== versionId && pathIdentity(previous.directory) !== pathIdentity(directory)) {
        memory.remembered[previous.versionId] = previous.directory;
      }
      for (const [version, path] of Object.entries(memory.remembered)) {
        if (version === versionId || pathIdentity(path) === pathIdentity(directory)) delete memory.remembered[version];
      }
      memory.current = { directory, versionId };
      memory.history = mergeFolderHistory([directory], previous ? [previous.directory] : [], memory.history);
    } else if (previous && !previous.versionId && versionId) {
      memory.current = { directory: previous.directory, versionId };
    }
    if (versionId) memory.selectedVersionId = versionId;
    options.memory.write(memory);
  }

  async function withActionLock<T>(work: () => Promise<T>): Promise<T> {
    if (actionLocked) throw new BlockActionError("busy", "Another game action is in progress");
    actionLocked = true;
    try {
      return await work();
    } finally {
      actionLocked = false;
    }
  }

  const knownVersion = (state: GameState, versionId: string) => state.versions.some((v) => v.versionId === versionId);
  const unknownVersion = () => new BlockActionError("invalid_params", "Version is not registered for this game");

  async function pickDirectory(versionId: string | undefined): Promise<GameState> {
    const afterPageSearch = pageSearched;
    const state = await refresh();
    if (afterPageSearch && (state.running.length > 0 || state.observation !== "known")) {
      throw new BlockActionError("busy", "Game is running or its state could not be verified");
    }
    if (search && !search.candidates) await cancelSearch({ searchId: search.searchId });
    if (versionId !== undefined && !knownVersion(state, versionId)) throw unknownVersion();
    const take = afterPageSearch ? "host.select-found-directory" : "game.pickdirectory";
    for (;;) {
      const folder = await options.prompts.pickFolder(state.selection.directory);
      if (folder === null) throw new BlockActionError("cancelled", CANCELLED);
      let message = "path.invalid.checkFailed";
      try {
        const found = (await relay("host.inspect-directory", { directory: folder, versionId: null })) as GameFoldersAnswer;
        const matching = found.filter((v) => versionId === undefined || v.versionId === versionId);
        for (const candidate of matching) {
          const label = state.versions.find((v) => v.versionId === candidate.versionId)?.label ?? gameName;
          if (matching.length > 1) {
            // Several versions fit: each in turn, and the player may stop the search here.
            const choice = await options.prompts.chooseVersion(label);
            if (choice === "cancel") throw new BlockActionError("cancelled", CANCELLED);
            if (choice === "next") continue;
          } else if (found.length > 1 && !(await options.prompts.confirm(t("game.block.confirm.pickVersion", { version: label }) ?? ""))) {
            throw new BlockActionError("cancelled", CANCELLED);
          }
          const answer = (await relay(take, { directory: folder, versionId: candidate.versionId })) as GameRecordAnswer;
          remember(answer);
          return await refresh();
        }
        if (matching.length > 0) throw new BlockActionError("cancelled", CANCELLED);
        message = t("path.invalid.missingGameFiles", { game: gameName }) ?? "";
      } catch (error) {
        const failure = relayedError(error);
        if (failure.code === "path_too_long") message = "路径太长，请把游戏移到短一点的文件夹";
        else if (failure.code !== "failed") throw failure;
        else message = "没能检查这个目录，请重试或换一个目录。";
      }
      if (closed || !(await options.currentCheck())) throw new BlockActionError("unavailable", NOT_CURRENT);
      if (!(await options.prompts.confirm(message))) {
        throw new BlockActionError("failed", "The selected directory could not be verified");
      }
    }
  }

  async function closeFollowUp(operationId: string) {
    let shown = false;
    try {
      for (;;) {
        await new Promise((resolve) => setTimeout(resolve, options.pollMs ?? 250));
        if (closed) return;
        const status = await relay("host.close-status", { operationId });
        if (status === "succeeded" || status === "failed" || status === "retryForForce") break;
        if ((status === "forceNoWindow" || status === "forceTimeout") && !shown) {
          shown = true;
          const consent = await options.prompts.closePrompt(status);
          await relay(consent ? "host.close-force" : "host.close-cancel", { operationId });
          if (!consent) break;
        }
      }
    } catch {
      await relay("host.close-cancel", { operationId }).catch(() => undefined);
    }
    await refresh().catch(() => undefined);
  }

  async function stopOrClose(name: "game.stop" | "game.close", args: GameArgs) {
    const state = await refresh();
    const session = state.running.find((s) => s.sessionId === args.sessionId);
    if (!session) throw new BlockActionError("invalid_params", "Unknown game session");
    if (session.origin === "observed" && !session.canClose) {
      throw new BlockActionError("not_permitted", "This observed game cannot be stopped");
    }
    const allowed = name === "game.close" ? session.canClose === true : session.canClose === true || session.canStop;
    if (!allowed) throw new BlockActionError("unavailable", "Action is not available");
    const target = ((await relay("host.stop-target", { sessionId: args.sessionId })) ?? {}) as NonNullable<GameRecordAnswer>;
    if (target.canSignal === undefined) {
      const label = state.versions.find((v) => v.versionId === target.versionId)?.label ?? gameName;
      if (!(await options.prompts.confirm(`${t("game.block.confirm.stop", { version: label })}\n${target.directory ?? ""}`))) {
        throw new BlockActionError("cancelled", CANCELLED);
      }
    } else if (target.canSignal && !(await options.prompts.closePrompt("normal"))) {
      throw new BlockActionError("cancelled", CANCELLED);
    }
    const forwarded = target.canSignal === false ? { ...args, forceOnly: true } : args;
    const answer = (await relay(name, forwarded)) as GameRecordAnswer;
    if (target.canSignal && typeof answer?.operationId === "string") {
      void closeFollowUp(answer.operationId);
      return answer;
    }
    await refresh();
    return answer;
  }

  async function launch(args: GameArgs) {
    if (typeof args.compatibilityPlanId === "string") {
      const answer = await relay("game.launch", args);
      await refresh();
      return answer;
    }
    const state = await refresh();
    if (state.lastOperation?.state === "pending") throw new BlockActionError("busy", "Another game operation is pending");
    if (!knownVersion(state, String(args.versionId))) throw unknownVersion();
    const selection = state.selection;
    if (selection.versionId !== args.versionId) throw new BlockActionError("invalid_params", "Version selection changed");
    if (selection.installState === "select_required") throw new BlockActionError("unavailable", "Action is not available");
    if (!selection.directory || !selection.installId) throw new BlockActionError("not_installed", "No verified installation");
    if (selection.installId !== args.installId) throw new BlockActionError("invalid_params", "Installation selection changed");
    if (!selection.canLaunch) {
      if (state.running.some((s) => s.installId === selection.installId)) throw new BlockActionError("busy", "Game is already running");
      throw new BlockActionError("unavailable", "Action is not available");
    }
    const answer = await relay("game.launch", args);
    await refresh();
    return answer;
  }

  async function findFolders(args: GameArgs) {
    if (actionLocked) throw new BlockActionError("busy", "Another game action is in progress");
    if (search && !search.candidates) throw new BlockActionError("busy", "A directory search is already running");
    const previous = search;
    cancelAutomatic();
    const state = await refresh();
    if (!knownVersion(state, String(args.versionId)) || state.selection.versionId !== args.versionId) {
      throw new BlockActionError("unavailable", NOT_CURRENT);
    }
    const current: Search = {
      searchId: String(args.searchId),
      nativeId: newId(),
      versionId: String(args.versionId),
      stamp: currentStamp(),
      directory: state.selection.directory,
      stopped: false,
    };
    search = current;
    pageSearched = true;
    const depth = args.depth === "deep" ? "deep" : "quick";
    const carried =
      depth === "deep" && previous?.candidates && previous.stamp === current.stamp && previous.versionId === current.versionId &&
      previous.directory === current.directory
        ? previous.candidates
        : [];
    progress.forEach((post) => post({ searchId: current.searchId, drive: null }));
    const stopListening = listen("game-folder-scan-progress", (payload) => {
      const event = payload as { scanId?: unknown; drive?: unknown };
      if (event?.scanId === current.nativeId) progress.forEach((post) => post({ searchId: current.searchId, drive: event.drive }));
    });
    try {
      const memory = options.memory.read();
      const remembered = mergeFolderHistory(
        carried.map((c) => c.path),
        memory.history,
        memory.current ? [memory.current.directory] : [],
        Object.values(memory.remembered),
      );
      const answer = (await relay(
        "host.find-directory",
        { scanId: current.nativeId, automatic: false, versionId: current.versionId, depth, rememberedDirectories: remembered },
        current.stamp,
      )) as { folders?: Array<{ directory: string; versionId: string }>; timedOut?: boolean; rejectedRemembered?: Array<{ directory: string; invalid: boolean }> };
      const found = answer.folders ?? [];
      const rejected = new Set((answer.rejectedRemembered ?? []).map((r) => pathIdentity(r.directory)));
      const foundIds = new Set(found.map((f) => pathIdentity(f.directory)));
      const paths = [
        ...found.map((f) => ({ path: f.directory, versionId: f.versionId })),
        ...carried.filter((c) => !foundIds.has(pathIdentity(c.path)) && !rejected.has(pathIdentity(c.path))),
      ];
      const after = options.memory.read();
      const invalid = new Set((answer.rejectedRemembered ?? []).filter((r) => r.invalid).map((r) => pathIdentity(r.directory)));
      after.history = mergeFolderHistory(found.map((f) => f.directory), after.history.filter((p) => !invalid.has(pathIdentity(p))));
      options.memory.write(after);
      const candidates = paths
        .map((p) => ({
          id: newId(),
          path: p.path,
          versionId: p.versionId,
          current:
            p.versionId === current.versionId && current.directory !== null && pathIdentity(p.path) === pathIdentity(current.directory),
        }))
        .sort((a, b) => Number(b.current) - Number(a.current));
      current.candidates = candidates;
      return { searchId: current.searchId, depth, complete: !answer.timedOut && !current.stopped, candidates };
    } catch (error) {
      if (search === current) search = null;
      throw error;
    } finally {
      stopListening();
    }
  }

  async function cancelSearch(args: GameArgs) {
    const running = search;
    if (!running || running.searchId !== args.searchId || running.candidates) return { stopped: false };
    running.stopped = true;
    await call("cancel_game_folder_scan", { scanId: running.nativeId }).catch(() => undefined);
    return { stopped: true };
  }

  async function selectFolder(args: GameArgs) {
    const running = search;
    const candidate = running?.candidates?.find((c) => c.id === args.candidateId);
    if (!running || running.searchId !== args.searchId || !candidate) {
      throw new BlockActionError("invalid_params", "Unknown folder search candidate");
    }
    const state = await refresh();
    if (running.stamp !== currentStamp() || state.selection.versionId !== running.versionId || state.selection.directory !== running.directory) {
      throw new BlockActionError("unavailable", NOT_CURRENT);
    }
    if (state.running.length > 0) throw new BlockActionError("busy", "Game is running or its state could not be verified");
    if (candidate.current) return state;
    let answer: GameRecordAnswer;
    try {
      answer = (await relay("host.select-found-directory", { directory: candidate.path, versionId: candidate.versionId })) as GameRecordAnswer;
    } catch {
      throw new BlockActionError("failed", "The selected directory could not be verified");
    }
    if (typeof answer?.installId !== "string") throw new BlockActionError("failed", "The selected directory could not be verified");
    remember(answer);
    search = null;
    return refresh();
  }

  // The automatic folder search: on the first bound open of the page, and in
  // a confirmed form after a rescan. It runs the shared folder search with
  // the back end's own search (no version: every version of the game).
  const foundVersions = new Map<string, string>();
  let automaticPrevious: string | null = null;
  const automatic = createFolderSearch({
    // The previous folder is healthy while it is the selection's folder.
    healthCheck: async () => {
      const directory = held?.selection.directory;
      return automaticPrevious !== null && typeof directory === "string" && pathIdentity(automaticPrevious) === pathIdentity(directory);
    },
    find: async (scanId) => {
      const answer = (await relay("host.find-directory", { scanId, automatic: true })) as GameRecordAnswer;
      const folders = answer?.folders ?? [];
      foundVersions.clear();
      for (const folder of folders) foundVersions.set(pathIdentity(folder.directory), folder.versionId);
      const memory = options.memory.read();
      memory.history = mergeFolderHistory(memory.history, folders.map((f) => f.directory));
      options.memory.write(memory);
      return { folders: folders.map((f) => ({ path: f.directory, confirm: f.confirm })), timedOut: answer?.timedOut === true };
    },
    accept: async (path) => {
      const versionId = foundVersions.get(pathIdentity(path));
      if (!versionId) return false;
      const answer = (await relay("game.pickdirectory", { directory: path, versionId })) as GameRecordAnswer;
      if (typeof answer?.installId !== "string") return false;
      remember(answer);
      return true;
    },
    ask: (path) => options.prompts.chooseFolder(path),
    cancelScan: (scanId) => void call("cancel_game_folder_scan", { scanId }).catch(() => undefined),
    newId,
    sameFolder: (a, b) => pathIdentity(a) === pathIdentity(b),
  });
  const cancelAutomatic = () => automatic.cancel();

  function firstOpenDone(): boolean {
    if (firstOpenNotes.has(game)) return true;
    try {
      return options.firstOpenStorage?.getItem(firstOpenSearchKey(game)) != null;
    } catch {
      return false;
    }
  }

  function recordFirstOpen() {
    firstOpenNotes.add(game);
    try {
      options.firstOpenStorage?.setItem(firstOpenSearchKey(game), "1");
    } catch {
      // The note in memory keeps it for this run.
    }
  }

  /** Runs the automatic search; "skipped" when it does not apply now. */
  async function autoSearch(kind: "firstOpen" | "confirmed"): Promise<FolderSearchStatus | "skipped"> {
    if (closed || actionLocked || (search && !search.candidates)) return "skipped";
    if (kind === "firstOpen" && firstOpenDone()) return "skipped";
    let state: GameState;
    try {
      state = await refresh();
    } catch {
      return "skipped";
    }
    if (closed || actionLocked || (search && !search.candidates)) return "skipped";
    if (!state.folderScan || state.lastOperation?.state === "pending") return "skipped";
    const memory = options.memory.read();
    if (kind === "firstOpen") {
      if (state.selection.directory || memory.current || Object.keys(memory.remembered).length > 0) return "skipped";
    }
    const selected = state.selection.versionId;
    const previous =
      memory.current && (memory.current.versionId === null || memory.current.versionId === selected)
        ? memory.current.directory
        : (memory.remembered[selected] ?? state.selection.directory);
    automaticPrevious = previous;
    const status = await automatic.run({ previous, confirmationRequired: kind === "confirmed" });
    if (kind === "firstOpen" && status !== "failed") recordFirstOpen();
    await refresh().catch(() => undefined);
    return status;
  }

  const checked = (name: string, body: (args: GameArgs) => Promise<unknown>): BlockActionRun => (args) =>
    body(checkGameArgs(name, args));

  const actions: Record<string, BlockActionRun> = {
    "game.state": checked("game.state", () => refresh()),
    "game.launchoptions": checked("game.launchoptions", (args) => relay("game.launchoptions", args)),
    "game.setlaunchoptions": checked("game.setlaunchoptions", (args) => relay("game.setlaunchoptions", args)),
    "game.compatibility": checked("game.compatibility", (args) => relay("game.compatibility", args)),
    "game.findfolders": checked("game.findfolders", findFolders),
    "game.cancelfoldersearch": checked("game.cancelfoldersearch", cancelSearch),
    "game.selectfolder": checked("game.selectfolder", (args) => withActionLock(() => selectFolder(args))),
    "game.rescan": checked("game.rescan", async () => {
      if (search && !search.candidates) await cancelSearch({ searchId: search.searchId });
      const state = hold(await relay("host.rescan"));
      void autoSearch("confirmed");
      return state;
    }),
    "game.opendirectory": checked("game.opendirectory", () =>
      withActionLock(async () => {
        const state = await refresh();
        if (!state.selection.installId || !state.selection.directory) {
          throw new BlockActionError("not_installed", "No verified installation");
        }
        await call("open_install_folder", { installPath: state.selection.directory }).catch((error) => {
          throw relayedError(error);
        });
        return { opened: true };
      }),
    ),
    "game.selectversion": checked("game.selectversion", (args) =>
      withActionLock(async () => {
        cancelAutomatic();
        const state = await refresh();
        if (!knownVersion(state, String(args.versionId))) throw unknownVersion();
        if (state.selection.versionId === args.versionId) return state;
        const answer = (await relay("game.selectversion", args)) as GameRecordAnswer;
        remember(answer);
        return refresh();
      }),
    ),
    "game.pickdirectory": checked("game.pickdirectory", (args) =>
      withActionLock(() => {
        cancelAutomatic();
        return pickDirectory(typeof args.versionId === "string" ? args.versionId : undefined);
      }),
    ),
    "game.launch": checked("game.launch", (args) =>
      withActionLock(() => {
        cancelAutomatic();
        return launch(args);
      }),
    ),
    "game.stop": checked("game.stop", (args) => withActionLock(() => stopOrClose("game.stop", args))),
    "game.close": checked("game.close", (args) => withActionLock(() => stopOrClose("game.close", args))),
  };

  const events: Record<string, BlockEventSubscribe> = {
    "game.changed": (post) => {
      changed.add(post);
      return () => changed.delete(post);
    },
    "game.foldersearchprogress": (post) => {
      progress.add(post);
      return () => progress.delete(post);
    },
  };

  function close() {
    if (closed) return;
    cancelAutomatic();
    closed = true;
    if (search && !search.candidates) void call("cancel_game_folder_scan", { scanId: search.nativeId }).catch(() => undefined);
    search = null;
    stops.forEach((stop) => stop());
    changed.clear();
    progress.clear();
    setSelectedInstallId(game, null);
  }

  return { actions, events, close, refresh, autoSearch, autoSearchStatus: automatic.store, cancelAutoSearch: cancelAutomatic };
}
