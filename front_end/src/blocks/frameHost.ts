// The life of a mounted block page in the game page of "gta6" and "pbz":
// peek, mount under a fresh generation, the sandboxed frame and its bridge,
// the current check once a second (and before every answer), a retry or a
// fall-back mount after a page that did not open, and the release of the
// permit when the page goes. Without a usable permit the older page stays
// (the "legacy" state).
import { useSessionView, type SessionView } from "../app/session";
import { invoke } from "../ipc/core";
import {
  BlockActionError,
  createBlockBridge,
  type AllowedPermit,
  type BlockActionRun,
  type BlockBridge,
  type BlockEventSubscribe,
  type HandshakeTiming,
  type ThemeMode,
  type UnavailableReason,
} from "./bridgeHost";
import { buildGameRelay, storageFolderMemory, type GamePrompts } from "./relays/gameRelay";

export const BLOCK_GAMES: ReadonlySet<string> = new Set(["gta6", "pbz"]);
export const BLOCKS_ORIGIN = "ridod-block://localhost";
const GENERATION_KEY = "ridod-tavix-preview-generation";
const MAX_GENERATION = 4294967295;

export type FrameHostState = "loading" | "legacy" | "attached" | "failed";
type AttemptSource = "preferred" | "retry" | "fallback";

interface PermitAnswer {
  kind: string;
  [key: string]: unknown;
}

let generationCounter = 0;

/** The next page generation: above every one used in this window session, across reloads. */
export function nextGeneration(storage: Pick<Storage, "getItem" | "setItem"> | null = safeSessionStorage()): number {
  let next = generationCounter + 1;
  try {
    const stored = Number(storage?.getItem(GENERATION_KEY) ?? NaN);
    if (Number.isSafeInteger(stored) && stored >= next && stored < MAX_GENERATION) next = stored + 1;
  } catch {
    // Storage errors leave the counter alone.
  }
  if (next > MAX_GENERATION) next = MAX_GENERATION;
  generationCounter = next;
  try {
    storage?.setItem(GENERATION_KEY, String(next));
  } catch {
    // ignored
  }
  return next;
}

function safeSessionStorage(): Storage | null {
  try {
    return typeof sessionStorage === "undefined" ? null : sessionStorage;
  } catch {
    return null;
  }
}

async function permitCall(game: string, generation: number, mode: string): Promise<PermitAnswer> {
  try {
    const answer = await invoke<PermitAnswer>("block_preview_permit", { game, generation, mode });
    return answer && typeof answer.kind === "string" ? answer : { kind: "unavailable" };
  } catch {
    return { kind: "unavailable" };
  }
}

/** An "allowed" answer usable for mounting this game's page. */
export function usablePermit(answer: PermitAnswer, game: string): AllowedPermit | null {
  if (answer.kind !== "allowed" || answer.game !== game) return null;
  if (answer.interfaceVersion !== "1.2.0" && answer.interfaceVersion !== "1.0.0") return null;
  return answer as unknown as AllowedPermit;
}

function timingRecord(timing: HandshakeTiming, mountMs: number | undefined) {
  const record: Record<string, number> = {};
  if (mountMs !== undefined) record.mount_ms = mountMs;
  if (timing.readySentMs !== undefined) record.ready_sent_ms = timing.readySentMs;
  if (timing.readyReceivedMs !== undefined) record.ready_received_ms = timing.readyReceivedMs;
  if (timing.bindSentMs !== undefined) record.bind_sent_ms = timing.bindSentMs;
  if (timing.bindReceivedMs !== undefined) record.bind_received_ms = timing.bindReceivedMs;
  if (timing.themeAckMs !== undefined) record.theme_ack_ms = timing.themeAckMs;
  return record;
}

function reportOpenFailed(game: string, seq: number, generation: number, reason: string, elapsedMs: number, timing?: Record<string, number>) {
  const args: Record<string, unknown> = { game, seq, generation, reason, elapsedMs: Math.max(0, Math.round(elapsedMs)) };
  if (timing) args.timing = timing;
  void invoke("block_preview_open_failed", args).catch(() => undefined);
}

export interface MountIdentity {
  generation: number;
  seq: number;
  pageSha256: string;
}

/** The relays the page's actions go to, built per mount from its identity. */
export function buildActions(identity: MountIdentity): Record<string, BlockActionRun> {
  return {
    "hardware.read": async (args) => {
      if (typeof args !== "object" || args === null || Array.isArray(args) || Object.keys(args).length > 0) {
        throw new BlockActionError("invalid_params", "Hardware arguments must be an empty object");
      }
      try {
        return await invoke("block_preview_hardware", {
          generation: identity.generation,
          pageSha256: identity.pageSha256,
          args: {},
        });
      } catch (error) {
        const code = typeof error === "string" ? error : "failed";
        throw new BlockActionError(code, code === "not_permitted" ? "The permission group is required" : "Hardware facts are unavailable");
      }
    },
  };
}

const TOOL_ID = /^[a-z0-9][a-z0-9-]{0,63}$/;
const TOOL_VIEW = /^[a-z0-9-]{1,32}$/;

function relayedError(error: unknown, fallback: string): BlockActionError {
  if (typeof error === "object" && error !== null) {
    const { code, message } = error as { code?: unknown; message?: unknown };
    return new BlockActionError(typeof code === "string" ? code : "failed", typeof message === "string" ? message : fallback);
  }
  return new BlockActionError("failed", fallback);
}

/** The tool relay: offered when the permit names tools; one operation per tool at a time. */
export function buildToolActions(
  identity: MountIdentity,
  toolIds: readonly string[],
  stillCurrent: () => Promise<boolean>,
): Record<string, BlockActionRun> {
  if (toolIds.length === 0) return {};
  const reads = new Map<string, Promise<unknown>>();
  const busy = new Set<string>();
  const target = (args: unknown, withView: boolean) => {
    const record = typeof args === "object" && args !== null && !Array.isArray(args) ? (args as Record<string, unknown>) : {};
    const toolId = record.toolId;
    const view = record.view;
    if (typeof toolId !== "string" || !TOOL_ID.test(toolId) || (withView && view !== undefined && (typeof view !== "string" || !TOOL_VIEW.test(view)))) {
      throw new BlockActionError("invalid_params", "Invalid tool ID or view");
    }
    if (!toolIds.includes(toolId)) throw new BlockActionError("not_permitted", "Tool is outside the signed game scope");
    return withView && typeof view === "string" ? { toolId, view } : { toolId };
  };
  const relay = async (name: string, args: Record<string, unknown>) => {
    try {
      return await invoke("block_preview_tool", {
        generation: identity.generation,
        pageSha256: identity.pageSha256,
        online: navigator.onLine,
        request: { name, args },
      });
    } catch (error) {
      throw relayedError(error, "The tool operation failed");
    }
  };
  const operation = (name: string, withView: boolean): BlockActionRun => async (args) => {
    const request = target(args, withView);
    if (busy.has(request.toolId)) throw new BlockActionError("busy", "Another tool operation is in progress");
    busy.add(request.toolId);
    try {
      return await relay(name, request);
    } finally {
      busy.delete(request.toolId);
    }
  };
  return {
    "tool.state": async (args) => {
      const request = target(args, false);
      let read = reads.get(request.toolId);
      if (!read) {
        read = relay("tool.state", request).finally(() => reads.delete(request.toolId));
        reads.set(request.toolId, read);
      }
      const value = await read;
      if (!(await stillCurrent())) throw new BlockActionError("unavailable", "The block is unavailable");
      return value;
    },
    "tool.open": operation("tool.open", true),
    "tool.install": operation("tool.install", false),
    "tool.update": operation("tool.update", false),
  };
}

/**
 * The player's side of the game relay in the main window: yes/no questions
 * as the window's own dialogs. The program has no native folder picker, so
 * picking a folder by hand is not available; the folder search finds them.
 */
export function windowGamePrompts(game: string, host: Window = window): GamePrompts {
  return {
    pickFolder: () => Promise.reject(new BlockActionError("unavailable", "Action is not available")),
    confirm: (message) => Promise.resolve(host.confirm(message)),
    closePrompt: (kind) =>
      Promise.resolve(
        host.confirm(
          kind === "normal"
            ? `关闭 ${game}\n没存的进度会丢，先在游戏里存好。`
            : `强制关闭 ${game}\n强制关闭会直接结束游戏，没存的进度会丢。`,
        ),
      ),
  };
}

const playerOrdinals = new Map<number, number>();

/** The local player of the sign-in store: a positive user id while signed in (or reconnecting). */
function localPlayer(view: SessionView): number | null {
  if (view.state !== "signedIn" && view.state !== "reconnecting") return null;
  const id = view.accountId;
  return typeof id === "number" && Number.isSafeInteger(id) && id > 0 ? id : null;
}

export interface AccountView {
  state: "signedin" | "signedout" | "checking";
  playerKey: string | null;
  accountRevision: number;
}

/**
 * The page's account context from the local player: an opaque key per game
 * and window ("tavix-synthetic-player:<game>:<ordinal>"), the state, and a
 * revision that rises whenever the key changes.
 */
export function buildAccountRelay(game: string) {
  let revision = 0;
  let player = localPlayer(useSessionView.getState().view);
  const keyOf = (id: number | null) => {
    if (id === null) return null;
    if (!playerOrdinals.has(id)) playerOrdinals.set(id, playerOrdinals.size + 1);
    return `tavix-synthetic-player:${game}:${playerOrdinals.get(id)}`;
  };
  const view = (): AccountView => {
    const state = useSessionView.getState().view.state;
    if (player !== null) return { state: "signedin", playerKey: keyOf(player), accountRevision: revision };
    return { state: state === "signedOut" ? "signedout" : "checking", playerKey: null, accountRevision: revision };
  };
  const listeners = new Set<(value: unknown) => void>();
  const stop = useSessionView.subscribe((state) => {
    const next = localPlayer(state.view);
    if (next === player) return;
    const reason = player === null ? "signedin" : next === null ? "signedout" : "switched";
    player = next;
    revision += 1;
    const value = { ...view(), reason };
    listeners.forEach((post) => post(value));
  });
  const actions: Record<string, BlockActionRun> = {
    "account.status": (args) => {
      if (typeof args !== "object" || args === null || Array.isArray(args) || Object.keys(args).length > 0) {
        throw new BlockActionError("invalid_params", "Account arguments must be an empty object");
      }
      return view();
    },
  };
  const events: Record<string, BlockEventSubscribe> = {
    "account.changed": (post) => {
      listeners.add(post);
      return () => listeners.delete(post);
    },
  };
  return { actions, events, stop };
}

export function buildEvents(host: Window = window): Record<string, BlockEventSubscribe> {
  return {
    "window.focused": (post) => {
      const onFocus = () => post({ at: new Date().toISOString() });
      host.addEventListener("focus", onFocus);
      return () => host.removeEventListener("focus", onFocus);
    },
    "network.changed": (post) => {
      let revision = 0;
      const send = () => {
        revision += 1;
        post({ state: navigator.onLine ? "online" : "offline", revision, at: new Date().toISOString() });
      };
      send();
      host.addEventListener("online", send);
      host.addEventListener("offline", send);
      return () => {
        host.removeEventListener("online", send);
        host.removeEventListener("offline", send);
      };
    },
  };
}

export interface FrameHostOptions {
  container: HTMLElement;
  game: string;
  theme: { current: () => ThemeMode; subscribe: (listener: (mode: ThemeMode) => void) => () => void };
  onState: (state: FrameHostState) => void;
  checkIntervalMs?: number;
}

/** Runs the block page of one game in `container`; returns the teardown. */
export function startBlockFrameHost(options: FrameHostOptions): () => void {
  const { container, game } = options;
  let attempt: { teardown: () => void } | null = null;
  let stopped = false;

  const rootFontSize = () => getComputedStyle(document.documentElement).fontSize || "16px";

  function setState(state: FrameHostState) {
    if (!stopped) options.onState(state);
  }

  function toLegacy() {
    attempt?.teardown();
    attempt = null;
    setState("legacy");
  }

  async function mount(source: AttemptSource, replacement: boolean, firstState: FrameHostState) {
    attempt?.teardown();
    const generation = nextGeneration();
    let tornDown = false;
    let mountCalled = false;
    let bridge: BlockBridge | null = null;
    let frame: HTMLIFrameElement | null = null;
    let timer: ReturnType<typeof setInterval> | null = null;
    let pendingCheck: Promise<boolean> | null = null;
    const self = {
      teardown: () => {
        if (tornDown) return;
        tornDown = true;
        if (timer) clearInterval(timer);
        bridge?.close();
        frame?.remove();
        if (mountCalled) void permitCall(game, generation, "release");
      },
    };
    attempt = self;
    setState(firstState);

    const peek = await permitCall(game, 0, "peek");
    if (tornDown) return;
    if (peek.kind !== "available") return toLegacy();
    const seq = typeof peek.seq === "number" ? peek.seq : 0;

    const mode = source === "fallback" ? "mount-fallback" : "mount";
    const mountStart = performance.now();
    mountCalled = true;
    let answer: PermitAnswer;
    try {
      answer = await invoke<PermitAnswer>("block_preview_permit", { game, generation, mode });
    } catch {
      reportOpenFailed(game, seq, generation, "invoke", performance.now() - mountStart);
      answer = { kind: "unavailable" };
    }
    const mountMs = Math.round(performance.now() - mountStart);
    if (tornDown) {
      if (answer.kind === "allowed") void permitCall(game, generation, "release");
      return;
    }
    const permit = usablePermit(answer, game);
    if (!permit) {
      if (answer.kind === "disabled" || answer.kind === "expired" || answer.kind === "notOffered") return toLegacy();
      console.warn("[blocks] page mount unavailable", { game, generation, mode, source, elapsedMs: mountMs });
      if (answer.kind === "unavailable" && source !== "retry") return void mount("retry", replacement, firstState);
      self.teardown();
      return setState("failed");
    }

    const identity: MountIdentity = { generation, seq: permit.seq, pageSha256: permit.pageSha256 };
    const mountedTaskGroups = (permit.enabledTaskGroups ?? []).join(",");
    const currentCheck = (): Promise<boolean> => {
      if (tornDown) return Promise.resolve(false);
      if (pendingCheck) return pendingCheck;
      pendingCheck = permitCall(game, generation, "current").then((current) => {
        pendingCheck = null;
        if (tornDown) return false;
        if (current.kind === "disabled" || current.kind === "expired") {
          toLegacy();
          return false;
        }
        if (current.kind === "changed") {
          if (bound || !replacement) void mount("preferred", true, "loading");
          return false;
        }
        return (
          current.kind === "allowed" &&
          current.releaseId === permit.releaseId &&
          ((current.enabledTaskGroups as string[] | undefined) ?? []).join(",") === mountedTaskGroups
        );
      });
      return pendingCheck;
    };

    let bound = false;
    const account = buildAccountRelay(game);
    const stopAccount = account.stop;
    const gameRelay = permit.permissionGroups.includes("game")
      ? buildGameRelay({
          game,
          identity,
          currentCheck,
          prompts: windowGamePrompts(game),
          memory: storageFolderMemory(game, typeof localStorage === "undefined" ? null : localStorage),
        })
      : null;
    // The game state is refreshed every 3 seconds while the page is bound,
    // one refresh at a time.
    let gameRefreshing = false;
    const gameTimer = gameRelay
      ? setInterval(() => {
          if (!bound || gameRefreshing) return;
          gameRefreshing = true;
          void gameRelay.refresh().catch(() => undefined).finally(() => (gameRefreshing = false));
        }, 3000)
      : null;
    const teardownBase = self.teardown;
    self.teardown = () => {
      stopAccount();
      if (gameTimer) clearInterval(gameTimer);
      gameRelay?.close();
      teardownBase();
    };
    frame = document.createElement("iframe");
    frame.title = "游戏页面";
    frame.setAttribute("sandbox", "allow-scripts");
    frame.referrerPolicy = "no-referrer";
    frame.className = "block-frame invisible";
    const bridgeStart = performance.now();
    bridge = createBlockBridge({
      frame,
      game,
      permit,
      currentCheck,
      actions: {
        ...buildActions(identity),
        ...account.actions,
        ...buildToolActions(identity, permit.toolIds ?? [], currentCheck),
        ...(gameRelay?.actions ?? {}),
      },
      events: { ...buildEvents(), ...account.events, ...(gameRelay?.events ?? {}) },
      theme: options.theme,
      rootFontSize,
      onBound: () => {
        if (tornDown) return;
        bound = true;
        frame?.classList.remove("invisible");
        console.info("[blocks] page bound", { game, generation, mode, source, mountMs });
        setState("attached");
      },
      onUnavailable: (reason: UnavailableReason, timing: HandshakeTiming) => {
        if (tornDown) return;
        const elapsed = performance.now() - bridgeStart;
        console.warn("[blocks] page bridge unavailable", { game, generation, mode, source, reason, elapsedMs: Math.round(elapsed) });
        if (!bound) reportOpenFailed(game, permit.seq, generation, reason, elapsed, timingRecord(timing, mountMs));
        if (!bound && source === "preferred" && !replacement) {
          return void mount(reason === "permission" ? "retry" : "fallback", false, firstState);
        }
        if (bound || firstState === "legacy") return toLegacy();
        self.teardown();
        setState("failed");
      },
    });
    frame.src = `${BLOCKS_ORIGIN}/${encodeURIComponent(game)}/${generation}/${permit.entry}`;
    container.appendChild(frame);
    timer = setInterval(() => {
      void currentCheck().then((current) => {
        if (!current && !tornDown && attempt === self) toLegacy();
      });
    }, options.checkIntervalMs ?? 1000);
  }

  void mount("preferred", false, "loading");
  return () => {
    stopped = true;
    attempt?.teardown();
    attempt = null;
  };
}
