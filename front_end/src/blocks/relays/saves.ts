// The local saves relay of a block page: the page's "save." calls scoped to
// the installation the game relay selected and relayed through
// `block_preview_save`; an answer that arrives after the selection changed
// is refused; the read answer's abandoned restores and owner choices go to
// the frame host, not the page; "save.changed" streams the page's save task
// rows from a save watch that follows the selection and the owner scope.
// The frame host's owner choice picks a VevidovORO player through the same
// relay ("save.pickplayer" with the choice, then a fresh "save.read").
import { createStore, type StoreApi } from "zustand/vanilla";
import { t } from "../../i18n/t";
import type { WireAnswer } from "../../ipc/wireForms";
import { securityTime } from "../../profile/security";
import { BlockActionError, type BlockActionRun, type BlockEventSubscribe } from "../bridgeHost";
import { openShellChannel, type OpenWatchChannel, type WatchChannel } from "./config";
import { isPlainObject, type TaskRelayContext } from "./taskRelay";

export const SAVE_WATCH_CHECK_MS = 500;
export const NO_INSTALL_TEXT = "请先选择已安装的游戏";
export const INSTALL_CHANGED_TEXT = "当前安装已切换";
export const SAVE_FAILED_TEXT = "本机存档操作未完成";
export const IMPORT_SEARCH_FAILED_TEXT = "暂时无法查找已有存档。你还可以手选目录。";
export const OWNER_CHOICE_TEXT = "请选择你要使用的存档";
export const OWNER_PLAYED_UNKNOWN_TEXT = "游玩时间未知";
export const OWNER_PICK_FOLDER_TEXT = "自己选目录";
export const KEPT_ORIGINALS_TEXT = "保留的原存档位置";

const CODES = new Set([
  "invalid_params", "not_permitted", "unavailable", "cancelled", "busy", "failed", "offline", "not_logged_in",
  "not_installed",
]);

export interface AbandonedRestore {
  protectionSnapshotId: string;
  originalDirectory: string;
}
export interface OwnerChoice {
  choice: string;
  /** Empty when the player has no known nickname. */
  nickname: string;
  /** Seconds since the epoch of the last play; null when unknown. */
  playedAt: number | null;
}

/** What the frame host shows under the page. */
export interface SaveSurfaceSink {
  abandonedRestores(list: AbandonedRestore[]): void;
  ownerChoices(list: OwnerChoice[]): void;
}

export interface SaveSurfaceState {
  abandonedRestores: AbandonedRestore[];
  ownerChoices: OwnerChoice[];
}

/** What the frame host shows of the mounted page's saves, for its surfaces to draw. */
export const saveSurfaceStore = createStore<SaveSurfaceState>(() => ({
  abandonedRestores: [],
  ownerChoices: [],
}));
export const saveSurfaceSink: SaveSurfaceSink = {
  abandonedRestores: (list) => saveSurfaceStore.setState({ abandonedRestores: list }),
  ownerChoices: (list) => saveSurfaceStore.setState({ ownerChoices: list }),
};

/** Empties what the frame host shows, as a new mount attempt starts. */
export function clearSaveSurfaces(sink: SaveSurfaceSink = saveSurfaceSink): void {
  sink.abandonedRestores([]);
  sink.ownerChoices([]);
}

export interface OwnerPickState {
  /** A pick is on its way: the choice's buttons wait. */
  busy: boolean;
  /** The last pick failed other than by the player's cancel: the action-failed line. */
  failed: boolean;
}

/** The owner choice's actions, bound to the mounted page's save relay. */
export interface SaveOwnerPicker {
  store: StoreApi<OwnerPickState>;
  /** Picks the player of `choice`, or (null) lets the player pick the folder; then reads again. */
  pick(choice: string | null): Promise<void>;
}

export interface SaveRelayOptions {
  surfaces: SaveSurfaceSink;
  openChannel?: OpenWatchChannel;
  checkIntervalMs?: number;
}

const PAGE_CALLS = [
  "save.read", "save.list", "save.preview", "save.state", "save.retry", "save.snapshot", "save.restore", "save.delete",
] as const;
const GTA6_CALLS = ["save.slots", "save.thumbnail", "save.profiles", "save.importsources"] as const;

function saveError(error: unknown, name: string): BlockActionError {
  if (error instanceof BlockActionError) return error;
  const code = isPlainObject(error) && typeof error.code === "string" && CODES.has(error.code) ? error.code : "failed";
  if (name === "save.importsources" && code === "failed") return new BlockActionError("failed", IMPORT_SEARCH_FAILED_TEXT);
  const message = isPlainObject(error) && typeof error.message === "string" && error.message.length > 0 ? error.message : SAVE_FAILED_TEXT;
  return new BlockActionError(code, message);
}

function abandonedOf(value: unknown): AbandonedRestore[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (entry): entry is AbandonedRestore =>
      isPlainObject(entry) && typeof entry.protectionSnapshotId === "string" && typeof entry.originalDirectory === "string",
  );
}

// The back end sends a null nickname and playedAt for what it does not
// know; a choice without its token cannot be picked and is left out.
function choicesOf(value: unknown): OwnerChoice[] {
  if (!Array.isArray(value)) return [];
  const choices: OwnerChoice[] = [];
  for (const entry of value) {
    if (!isPlainObject(entry) || typeof entry.choice !== "string" || entry.choice === "") continue;
    const nickname = typeof entry.nickname === "string" ? entry.nickname : "";
    const playedAt = typeof entry.playedAt === "number" && Number.isFinite(entry.playedAt) ? entry.playedAt : null;
    choices.push({ choice: entry.choice, nickname, playedAt });
  }
  return choices;
}

export function buildSaveRelay(context: TaskRelayContext, options: SaveRelayOptions) {
  const openChannel = options.openChannel ?? openShellChannel;
  let stopped = false;
  // The owner scope of the last read: undefined before any read, null while unknown.
  let ownerScope: string | null | undefined;

  // One call of the back end's local saves for the selected installation.
  const send = async (name: string, forwarded: Record<string, unknown>): Promise<unknown> => {
    const installId = context.selection.current();
    if (installId === null) throw new BlockActionError("not_installed", NO_INSTALL_TEXT);
    let answer: unknown;
    try {
      answer = await context.invoke("block_preview_save", {
        generation: context.identity.generation,
        seq: context.identity.seq,
        pageSha256: context.identity.pageSha256,
        installId,
        request: { name, args: forwarded },
      });
    } catch (error) {
      throw saveError(error, name);
    }
    if (context.selection.current() !== installId) throw new BlockActionError("unavailable", INSTALL_CHANGED_TEXT);
    if ((name === "save.read" || name === "save.list") && isPlainObject(answer)) {
      const read = answer as Partial<WireAnswer<"block_preview_save">> & Record<string, unknown>;
      const { abandonedRestores, ownerChoices, ...page } = read;
      // A page that went meanwhile shows nothing more under the next one.
      if (stopped) return page;
      options.surfaces.abandonedRestores(abandonedOf(abandonedRestores));
      const choices = choicesOf(ownerChoices);
      options.surfaces.ownerChoices(context.game === "pbz" && page.reason === "unknown_owner" ? choices : []);
      ownerScope = typeof page.ownerScope === "string" ? page.ownerScope : page.ownerScope === null ? null : undefined;
      return page;
    }
    return answer;
  };

  // The page's calls: its own arguments, but a player pick only names the
  // installation (the choice is the main window's, below).
  const relay = async (name: string, args: unknown): Promise<unknown> => {
    if (context.selection.current() === null) throw new BlockActionError("not_installed", NO_INSTALL_TEXT);
    if (!isPlainObject(args)) throw new BlockActionError("invalid_params", SAVE_FAILED_TEXT);
    return send(name, name === "save.pickplayer" ? { installId: args.installId } : args);
  };

  // ---- the owner choice of the main window -------------------------------------------
  const pickStore = createStore<OwnerPickState>()(() => ({ busy: false, failed: false }));
  const ownerPicker: SaveOwnerPicker = {
    store: pickStore,
    pick: async (choice) => {
      if (stopped || pickStore.getState().busy) return;
      pickStore.setState({ busy: true, failed: false });
      try {
        const installId = context.selection.current();
        if (installId === null) throw new BlockActionError("not_installed", NO_INSTALL_TEXT);
        await send("save.pickplayer", choice === null ? { installId } : { installId, choice });
        // The read refreshes the choice, or clears it once the owner is known.
        if (!stopped && context.selection.current() === installId) await send("save.read", { installId });
      } catch (error) {
        const cancelled = error instanceof BlockActionError && error.code === "cancelled";
        if (!cancelled && !stopped) pickStore.setState({ failed: true });
      } finally {
        if (!stopped) pickStore.setState({ busy: false });
      }
    },
  };

  const actions: Record<string, BlockActionRun> = {};
  const names: string[] = [...PAGE_CALLS, "save.pickplayer"];
  if (context.game === "gta6") names.push(...GTA6_CALLS);
  for (const name of names) actions[name] = (args) => relay(name, args);

  // ---- "save.changed" ------------------------------------------------------------------
  const listeners = new Set<(value: unknown) => void>();
  interface Watch {
    installId: string;
    owner: string | null | undefined;
    channel: WatchChannel;
    subscriptionId: string | null;
    ended: boolean;
  }
  let watch: Watch | null = null;
  let timer: ReturnType<typeof setInterval> | null = null;

  const endWatch = () => {
    const ending = watch;
    watch = null;
    if (!ending || ending.ended) return;
    ending.ended = true;
    ending.channel.detach();
    if (ending.subscriptionId !== null) {
      void context.invoke("block_preview_save_unwatch", { subscriptionId: ending.subscriptionId }).catch(() => undefined);
    }
  };

  const deliver = (owner: Watch, value: unknown) => {
    if (owner !== watch || owner.ended) return;
    if (context.selection.current() !== owner.installId || ownerScope !== owner.owner) return;
    const message = isPlainObject(value) && "message" in value ? value.message : value;
    for (const post of [...listeners]) post(message);
  };

  const startWatch = (installId: string) => {
    const channel = openChannel((value) => deliver(started, value));
    const started: Watch = { installId, owner: ownerScope, channel, subscriptionId: null, ended: false };
    watch = started;
    context
      .invoke("block_preview_save_watch", {
        generation: context.identity.generation,
        seq: context.identity.seq,
        pageSha256: context.identity.pageSha256,
        installId,
        channel: channel.value,
      })
      .then((id) => {
        if (typeof id !== "string") throw new Error("no subscription");
        started.subscriptionId = id;
        if (started.ended) void context.invoke("block_preview_save_unwatch", { subscriptionId: id }).catch(() => undefined);
      })
      .catch(() => {
        if (watch === started) endWatch();
      });
  };

  // The watch runs while an installation is known and the last read did
  // not report an unknown owner; it moves when either changes.
  const follow = () => {
    const current = context.selection.current();
    if (watch && watch.installId === current && watch.owner === ownerScope) return;
    endWatch();
    if (current !== null && ownerScope !== null) startWatch(current);
  };

  const stopFollowing = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
    endWatch();
  };

  const events: Record<string, BlockEventSubscribe> = {
    "save.changed": (post) => {
      listeners.add(post);
      if (timer === null && !stopped) {
        follow();
        timer = setInterval(follow, options.checkIntervalMs ?? SAVE_WATCH_CHECK_MS);
      }
      return () => {
        listeners.delete(post);
        if (listeners.size === 0) stopFollowing();
      };
    },
  };

  // A change of installation clears what the host shows for the old one.
  const unsubscribe = context.selection.subscribe(() => {
    clearSaveSurfaces(options.surfaces);
    pickStore.setState({ failed: false });
    ownerScope = undefined;
  });

  const stop = () => {
    stopped = true;
    listeners.clear();
    stopFollowing();
    unsubscribe();
  };

  return { actions, events, ownerPicker, stop };
}

/** The time of an owner choice's last play as the button shows it. */
export function ownerPlayedText(playedAt: number | null): string {
  return securityTime(playedAt) ?? OWNER_PLAYED_UNKNOWN_TEXT;
}

/** The action-failed line of the owner choice. */
export function ownerPickFailedText(): string {
  return t("game.block.actionFailed") ?? "";
}
