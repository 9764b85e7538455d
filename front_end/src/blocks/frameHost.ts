// The life of a mounted block page in the game page of "gta6" and "pbz":
// peek, mount under a fresh generation, the sandboxed frame and its bridge,
// the current check once a second (and before every answer), a retry or a
// fall-back mount after a page that did not open, and the release of the
// permit when the page goes. Without a usable permit the older page stays
// (the "legacy" state).
import { useSessionView, type SessionView } from "../app/session";
import { invoke } from "../ipc/core";
import { GAME_NAMES, isGameKey } from "../app/games";
import { closePrompts, type ClosePrompts } from "./GameClosePrompt";
import { hostChoices, type HostChoices } from "./HostChoice";
import { t } from "../i18n/t";
import { buildCacheRelay } from "./relays/cache";
import { buildConfigRelay } from "./relays/config";
import { configToastSink } from "./relays/configToast";
import { buildLogsRelay } from "./relays/logs";
import { buildManagedRelay, type ManagedAccount, type ManagedPrompts } from "./relays/managed";
import { createManagedRegistration, type ManagedRegistration } from "./relays/managedRegistration";
import { buildManagedWatch } from "./relays/managedWatch";
import { buildSaveRelay, clearSaveSurfaces, saveSurfaceSink, type SaveOwnerPicker } from "./relays/saves";
import { buildCloudSaveRelay } from "./relays/cloudSaves";
import type { TaskRelayContext } from "./relays/taskRelay";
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
import { whenNotBusy, isUserBusy } from "./busy";
import { buildLegacyModsAction, type LegacyModsView } from "./legacyMods";
import { buildEntryActions } from "./entryActions";
import { createPeekCache, createPrefetcher } from "./peekCache";
import { createPlatformSurfaces, documentHasAppDialog, type PlatformSurfaces } from "./platformSurfaces";
import { createAccountLogin, createSignInWait } from "./signInWait";
import type { ToolSignInDeps } from "./toolSignIn";
import { buildToolRelay, relayedError, type MapToolProgress } from "./relays/tools";
import { consent } from "../app/services";
import { isCurrentConsent } from "../flows/consent";
import { signIn } from "../auth";
import { api } from "../api";
import { createBlockAccountContext, type AccountView, type BlockAccountContext, type LocalPlayerSource } from "./accountContext";
import { beforeAccountCommand } from "../ipc/core";
import { buildDownloadRelay, type DownloadAccount } from "./relays/download";
import { buildGameRelay, currentInstallId, storageFolderMemory, subscribeInstallId, type GamePrompts } from "./relays/gameRelay";
import type { StoreApi } from "zustand/vanilla";
import type { FolderSearchStatus } from "../game/folderSearch";
import { gamesListLoaded } from "../library/libraryStore";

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

/** The window's peeks of the block games (generation 0, mode "peek"). */
export const blockPeeks = createPeekCache((game) => permitCall(game, 0, "peek"));

/** Prepares offered pages ahead of time while the home view is shown. */
export const blockPrefetcher = createPrefetcher(blockPeeks, (game) => permitCall(game, 0, "prefetch-page"));

/** An "allowed" answer usable for mounting this game's page. */
export function usablePermit(answer: PermitAnswer, game: string): AllowedPermit | null {
  if (answer.kind !== "allowed" || answer.game !== game) return null;
  if (answer.interfaceVersion !== "1.2.0" && answer.interfaceVersion !== "1.0.0") return null;
  return answer as unknown as AllowedPermit;
}

function timingRecord(timing: HandshakeTiming, mountMs: number | undefined) {
  const record: Record<string, number> = {};
  // The back end's reader takes these keys only and refuses the whole call on any other.
  if (mountMs !== undefined) record.mountMs = mountMs;
  if (timing.readySentMs !== undefined) record.readySentMs = timing.readySentMs;
  if (timing.readyReceivedMs !== undefined) record.readyReceivedMs = timing.readyReceivedMs;
  if (timing.bindSentMs !== undefined) record.bindSentMs = timing.bindSentMs;
  if (timing.bindReceivedMs !== undefined) record.bindReceivedMs = timing.bindReceivedMs;
  if (timing.themeAckMs !== undefined) record.themeAckMs = timing.themeAckMs;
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

const HARDWARE_CODES: ReadonlySet<string> = new Set(["not_permitted", "unavailable", "invalid_params"]);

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
        // Only the refusals a page can act on keep their code; anything else failed.
        const code = typeof error === "string" && HARDWARE_CODES.has(error) ? error : "failed";
        throw new BlockActionError(code, "Hardware read failed");
      }
    },
  };
}

/** The page's own preferences, kept by the back end under the page's declarations. */
export function buildPreferenceActions(identity: MountIdentity): Record<string, BlockActionRun> {
  const relay = (name: string): BlockActionRun => async (args) => {
    try {
      return await invoke("block_preview_preferences", {
        generation: identity.generation,
        seq: identity.seq,
        pageSha256: identity.pageSha256,
        request: { name, args },
      });
    } catch (error) {
      throw relayedError(error, "Preferences action failed");
    }
  };
  return {
    "preferences.get": relay("preferences.get"),
    "preferences.set": relay("preferences.set"),
    "preferences.delete": relay("preferences.delete"),
  };
}

/** The app's agreement: the consent record and the sign-in dialog's agreement step. */
function appAgreement(): ToolSignInDeps["agreement"] {
  return {
    store: signIn,
    accepted: () => isCurrentConsent(consent.store.getState().acceptedVersion),
    // The retried operation meets the back end's own check of the agreement.
    synchronise: () => consent.ensureConsentSynced().catch((error: unknown) => console.warn("[consent] the back end did not store the agreement", error)),
  };
}

/** The tool relay's actions, with the app's agreement unless the caller gives one. */
export function buildToolActions(
  identity: MountIdentity,
  toolIds: readonly string[],
  stillCurrent: () => Promise<boolean>,
  account?: Omit<ToolSignInDeps, "agreement"> & { agreement?: ToolSignInDeps["agreement"] },
): Record<string, BlockActionRun> {
  return buildToolRelay({ identity, toolIds, stillCurrent, account: toolAccount(account), listen: () => () => undefined }).actions;
}

function toolAccount(account?: Omit<ToolSignInDeps, "agreement"> & { agreement?: ToolSignInDeps["agreement"] }): ToolSignInDeps | undefined {
  return account ? { ...account, agreement: account.agreement ?? appAgreement() } : undefined;
}

/**
 * The player's side of the game relay in the main window: the folder picker
 * is the window's folder dialog (`shell:dialog_open`); yes/no questions are
 * the window's own dialogs, the three-way ones and the close prompt the
 * program's.
 */
export function windowGamePrompts(
  game: string,
  host: Pick<Window, "confirm"> = window,
  openDialog: (args: Record<string, unknown>) => Promise<unknown> = (args) => invoke("shell:dialog_open", args),
  close: { prompts?: ClosePrompts; choices?: HostChoices; signal?: AbortSignal } = {},
): GamePrompts {
  const closeWith = close.prompts ?? closePrompts;
  const choices = close.choices ?? hostChoices;
  const name = isGameKey(game) ? GAME_NAMES[game] : game;
  return {
    pickFolder: async () => {
      let picked: unknown;
      try {
        picked = await openDialog({ directory: true });
      } catch {
        throw new BlockActionError("unavailable", "Action is not available");
      }
      return typeof picked === "string" && picked !== "" ? picked : null;
    },
    confirm: (message) => Promise.resolve(host.confirm(message)),
    // The program's own dialog, named by the game's name: the web view's
    // default one shows its origin as title and buttons in English.
    closePrompt: (kind) => closeWith.ask(name, kind, close.signal),
    chooseFolder: (path) => choices.ask({ message: t("game.folder.choose", { directory: path }) ?? "", useKey: "game.folder.use" }, close.signal),
    chooseVersion: (label) => choices.ask({ message: t("game.block.confirm.pickVersion", { version: label }) ?? "", useKey: "game.block.chooseVersion.use" }, close.signal),
  };
}

const playerOrdinals = new Map<number, number>();

/** The local player of the sign-in store: a positive user id while signed in (or reconnecting). */
function localPlayer(view: SessionView): number | null {
  if (view.state !== "signedIn" && view.state !== "reconnecting") return null;
  const id = view.accountId;
  return typeof id === "number" && Number.isSafeInteger(id) && id > 0 ? id : null;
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
  const changes = new Set<() => void>();
  const stop = useSessionView.subscribe((state) => {
    const next = localPlayer(state.view);
    if (next === player) return;
    const reason = player === null ? "signedin" : next === null ? "signedout" : "switched";
    player = next;
    revision += 1;
    const value = { ...view(), reason };
    listeners.forEach((post) => post(value));
    changes.forEach((changed) => changed());
  });
  // The local player for the task relays: who, and when that changed.
  const accountPlayer: DownloadAccount = {
    revision: () => revision,
    signedIn: () => player !== null,
    subscribe: (changed) => {
      changes.add(changed);
      return () => changes.delete(changed);
    },
  };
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
  /** Changes of the local player, with their reason, for the frame host. */
  const onChange = (listener: (reason: string) => void) => {
    const post = (value: unknown) => listener(String((value as { reason?: unknown }).reason));
    listeners.add(post);
    return () => listeners.delete(post);
  };
  return { actions, events, stop, view, onChange, player: accountPlayer, userId: () => player, refresh: () => Promise.resolve() };
}

/** The page's account relay: what a mount attempt's account source offers the bridge and the frame host. */
export interface AccountRelay {
  actions: Record<string, BlockActionRun>;
  events: Record<string, BlockEventSubscribe>;
  view: () => AccountView;
  onChange: (listener: (reason: string) => void) => () => void;
  refresh: (force: boolean) => Promise<void>;
}

/** The relay of a block account context: the same action and event as the local player's, from the fetched key. */
export function buildContextAccountRelay(context: BlockAccountContext): AccountRelay {
  return {
    actions: {
      "account.status": (args) => {
        if (typeof args !== "object" || args === null || Array.isArray(args) || Object.keys(args).length > 0) {
          throw new BlockActionError("invalid_params", "Account arguments must be an empty object");
        }
        return context.view();
      },
    },
    events: { "account.changed": (post) => context.subscribe(post) },
    view: context.view,
    onChange: (listener) => context.subscribe((value) => listener(value.reason)),
    refresh: context.refresh,
  };
}

/** The block account context of a signed page, on the window's services. */
function windowAccountContext(game: string, local: LocalPlayerSource): BlockAccountContext {
  return createBlockAccountContext({
    game,
    local,
    invoke: (cmd, args) => invoke(cmd, args),
    api,
    silentLogin: (recheck) => signIn.getState().silentLogin(recheck),
    beforeAccountCommand,
    online: () => navigator.onLine,
    onNetworkChange: listenToNetworkChange,
    now: () => Date.now(),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  });
}

/** The wait of a mount for its account source: at most `limitMs`, on the given timers. */
export function waitAtMost(
  work: Promise<unknown>,
  limitMs: number,
  timers: { setTimer: (fn: () => void, ms: number) => unknown; clearTimer: (handle: unknown) => void },
): Promise<void> {
  return new Promise<void>((resolve) => {
    const handle = timers.setTimer(resolve, limitMs);
    void work.catch(() => undefined).then(() => {
      timers.clearTimer(handle);
      resolve();
    });
  });
}

/** How long a mount waits for a not yet eligible page's account to settle. */
export const MOUNT_ACCOUNT_WAIT_MS = 2000;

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

/** The configuration, logs and cache relays, scoped to the game relay's selected installation. */
export function buildTaskRelays(
  game: string,
  identity: MountIdentity,
  currentCheck: () => Promise<boolean>,
  managedPrompts?: ManagedPrompts,
  managedPage?: { account?: ManagedAccount; enabledTaskGroups?: readonly string[] },
) {
  const context: TaskRelayContext = {
    game,
    identity,
    selection: { current: () => currentInstallId(game), subscribe: (listener) => subscribeInstallId(game, listener) },
    invoke: (cmd, args) => invoke(cmd, args),
    currentCheck,
  };
  const config = buildConfigRelay(context, { toast: configToastSink });
  // The saves pages of GTA6 and VevidovORO relay their local saves calls.
  const saves = game === "gta6" || game === "pbz" ? buildSaveRelay(context, { surfaces: saveSurfaceSink }) : null;
  // The managed installation's task rows and its registration line.
  const managed = managedPrompts && (game === "gta6" || game === "pbz");
  const managedAccount = managedPage?.account;
  const managedWatch = managed ? buildManagedWatch(context, { accountRevision: () => managedAccount?.revision() ?? 0 }) : null;
  // The GTA6 page's cloud saves, warnings in the frame host's toast.
  const cloud =
    game === "gta6"
      ? buildCloudSaveRelay(context, {
          warn: (text) => managedPrompts?.toast(text, "warning"),
          accountRevision: () => managedAccount?.revision() ?? 0,
        })
      : null;
  const managedRegistration =
    managed && managedPrompts ? createManagedRegistration(context, managedPrompts, managedPage?.enabledTaskGroups ?? []) : null;
  return {
    actions: {
      ...config.actions,
      ...buildLogsRelay(context),
      ...buildCacheRelay(context),
      ...(saves?.actions ?? {}),
      ...(cloud?.actions ?? {}),
      // The managed mods of the two managed games, confirmed in the host's dialogs.
      ...(managedPrompts && (game === "gta6" || game === "pbz") ? buildManagedRelay(context, managedPrompts, managedAccount) : {}),
    },
    events: { ...config.events, ...(saves?.events ?? {}), ...(managedWatch?.events ?? {}), ...(cloud?.events ?? {}) },
    managedRegistration,
    saveOwnerPicker: saves?.ownerPicker ?? null,
    stop: () => {
      config.stop();
      saves?.stop();
      cloud?.stop();
      managedWatch?.stop();
      managedRegistration?.close();
    },
  };
}

export interface FrameHostOptions {
  container: HTMLElement;
  game: string;
  theme: { current: () => ThemeMode; subscribe: (listener: (mode: ThemeMode) => void) => () => void };
  onState: (state: FrameHostState) => void;
  checkIntervalMs?: number;
  /** The platform surfaces of the mounted attempt (null when none), for drawing. */
  onSurfaces?: (surfaces: PlatformSurfaces | null) => void;
  /** A notice of the host (a text key), such as the return to the older page. */
  onNotice?: (key: string) => void;
  /** Whether the player is busy (a background attempt waits or gives up). */
  busy?: () => boolean;
  /** Whether the older page's mods view is open (no background remount then). */
  legacyModsOpen?: () => boolean;
  /** The legacy mods view a bound VevidovORO page may open over itself (none: the page cannot). */
  legacyMods?: LegacyModsView;
  /** The automatic folder search of the mounted page (null when none), for its status bar. */
  onFolderSearch?: (search: BlockFolderSearch | null) => void;
  /** The managed registration line of the mounted page (null when none). */
  onManagedRegistration?: (registration: ManagedRegistration | null) => void;
  /** The save owner choice's actions of the mounted page (null when none). */
  onSaveOwner?: (picker: SaveOwnerPicker | null) => void;
  /** The GTA6 map tool's progress while the page opens it (null when none). */
  onMapToolProgress?: (progress: MapToolProgress | null) => void;
  /** Whether the games list was read from the service in this run (the library's own answer unless a test gives one). */
  gamesListLoaded?: () => boolean;
}

/** The automatic folder search of a mounted page, as its status bar drives it. */
export interface BlockFolderSearch {
  store: StoreApi<{ status: FolderSearchStatus; searchId: string | null }>;
  cancel: () => void;
  /** Picks the game folder by hand, as the page's "game.pickdirectory". */
  pickByHand: () => void;
}

/** Runs the block page of one game in `container`; returns the teardown. */
// Calls `listener` whenever the window goes on or off line; the returned
// function stops it.
function listenToNetworkChange(listener: () => void): () => void {
  window.addEventListener("online", listener);
  window.addEventListener("offline", listener);
  return () => {
    window.removeEventListener("online", listener);
    window.removeEventListener("offline", listener);
  };
}

/**
 * A running frame host: calling it tears it down; `retry` starts a new
 * foreground attempt, `showLegacy` returns to the older page, as the
 * player's ways out of a page that does not open.
 */
export interface BlockFrameHostHandle {
  (): void;
  retry: () => void;
  showLegacy: () => void;
}

export function startBlockFrameHost(options: FrameHostOptions): BlockFrameHostHandle {
  const { container, game } = options;
  let attempt: { teardown: () => void } | null = null;
  let stopped = false;
  const busy = options.busy ?? (() => isUserBusy());
  const listLoaded = options.gamesListLoaded ?? gamesListLoaded;
  // The background remount: armed on every return to the older page.
  let armed = false;
  let waitingForIdle = false;
  let lastTriedSeq: number | null = null;

  const rootFontSize = () => getComputedStyle(document.documentElement).fontSize || "16px";

  function setState(state: FrameHostState) {
    if (!stopped) options.onState(state);
  }

  function toLegacy(cause?: PermitAnswer) {
    attempt?.teardown();
    attempt = null;
    setState("legacy");
    if (cause && (cause.kind === "disabled" || cause.kind === "expired")) options.onNotice?.("game.block.returnedToLegacy");
    armed = true;
    tryBackgroundRemount();
  }

  function tryBackgroundRemount() {
    if (!armed || stopped || waitingForIdle || options.legacyModsOpen?.() || options.legacyMods?.getState().open) return;
    const latest = blockPeeks.latest(game);
    if (!latest || latest.kind !== "available" || latest.seq === lastTriedSeq) return;
    waitingForIdle = true;
    void whenNotBusy(() => stopped || !armed, busy).then((idle) => {
      waitingForIdle = false;
      if (!idle || stopped || !armed) return;
      armed = false;
      void mount("preferred", false, "legacy", true);
    });
  }
  const stopPeekWatch = blockPeeks.subscribe((peekedGame) => {
    if (peekedGame === game) tryBackgroundRemount();
  });
  // A remount held back while the legacy mods view was open may start once it closes.
  const stopLegacyModsWatch = options.legacyMods?.subscribe((view, previous) => {
    if (previous.open && !view.open) tryBackgroundRemount();
  });

  async function mount(source: AttemptSource, replacement: boolean, firstState: FrameHostState, background = false) {
    attempt?.teardown();
    // What the main window showed of the last page's saves goes with it.
    clearSaveSurfaces();
    armed = false;
    const generation = nextGeneration();
    let tornDown = false;
    let mountCalled = false;
    let tookSeq = false;
    let bridge: BlockBridge | null = null;
    let frame: HTMLIFrameElement | null = null;
    let surfaces: PlatformSurfaces | null = null;
    let timer: ReturnType<typeof setInterval> | null = null;
    let pendingCheck: Promise<boolean> | null = null;
    let stopAccountSource: (() => void) | null = null;
    const abort = new AbortController();
    const stopAttemptPeeks = blockPeeks.subscribe((peekedGame, answer) => {
      if (peekedGame !== game || !tookSeq || tornDown) return;
      if (answer.kind !== "available") return toLegacy(answer);
      armed = true;
      tryBackgroundRemount();
    });
    const self = {
      teardown: () => {
        if (tornDown) return;
        tornDown = true;
        abort.abort();
        stopAttemptPeeks();
        if (timer) clearInterval(timer);
        stopAccountSource?.();
        bridge?.close();
        surfaces?.dismissAll();
        if (surfaces) options.onSurfaces?.(null);
        frame?.remove();
        if (mountCalled) void permitCall(game, generation, "release");
      },
    };
    attempt = self;
    setState(firstState);

    const peek = await blockPeeks.peek(game);
    if (tornDown) return;
    if (peek.kind !== "available") return toLegacy(replacement || source === "fallback" ? peek : undefined);
    const seq = typeof peek.seq === "number" ? peek.seq : 0;
    tookSeq = true;
    lastTriedSeq = seq;
    // A background attempt never swaps the page under a busy player.
    if (background && busy()) return toLegacy();

    let stamp: unknown = null;
    const stampStart = performance.now();
    try {
      stamp = await invoke("block_host_stamp", { game });
    } catch {
      stamp = null;
    }
    const stampMs = Math.round(performance.now() - stampStart);
    if (tornDown) return;
    if (typeof stamp !== "object" || stamp === null) {
      const again = await blockPeeks.peek(game);
      // The attempt's own peek watch may have returned to the older page.
      if (!tornDown) toLegacy(again);
      return;
    }

    // The account source: the block account context for a signed stamp,
    // the local player for a synthetic one. A page that is not yet eligible
    // gives a checking account up to 2 seconds to settle before mounting.
    const local = buildAccountRelay(game);
    const context = (stamp as { synthetic?: unknown }).synthetic === true ? null : windowAccountContext(game, local);
    const account: AccountRelay = context ? buildContextAccountRelay(context) : local;
    stopAccountSource = () => {
      context?.stop();
      local.stop();
    };
    const accountStart = performance.now();
    const firstRefresh = account.refresh(false);
    if (peek.eligible !== true && account.view().state === "checking") {
      await waitAtMost(firstRefresh, MOUNT_ACCOUNT_WAIT_MS, {
        setTimer: (fn, ms) => setTimeout(fn, ms),
        clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
      });
      if (tornDown) return;
    }
    const accountMs = Math.round(performance.now() - accountStart);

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
      if (answer.kind === "disabled" || answer.kind === "expired" || answer.kind === "notOffered") return toLegacy(answer);
      if (answer.kind === "unavailable") {
        console.warn("[blocks] page mount unavailable", { game, generation, mode, source, elapsedMs: mountMs });
        if (source !== "retry") return void mount("retry", replacement, firstState, background);
        // Until the games list came from the service, GTA6 is offered from its
        // older page, where the game is launched, rather than a dead end.
        if (game === "gta6" && !listLoaded()) return toLegacy();
      }
      if (background) return toLegacy();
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
          toLegacy(current);
          return false;
        }
        if (current.kind === "changed") {
          if (bound || !replacement) void mount("preferred", true, "loading");
          return false;
        }
        if (current.kind === "allowed" && typeof current.seq === "number") context?.notePermitSeq(current.seq);
        return (
          current.kind === "allowed" &&
          current.releaseId === permit.releaseId &&
          ((current.enabledTaskGroups as string[] | undefined) ?? []).join(",") === mountedTaskGroups
        );
      });
      return pendingCheck;
    };

    let bound = false;
    context?.notePermitSeq(permit.seq);
    const tasks = buildTaskRelays(
      game,
      identity,
      currentCheck,
      {
        dialog: (request, dialogSignal) =>
          surfaces ? surfaces.open("dialog", request, dialogSignal) : Promise.resolve({ action: "closed" as const }),
        toast: (message, tone) => {
          surfaces?.toast({ message, tone }, abort.signal);
        },
      },
      {
        account: {
          signedIn: () => local.player.signedIn(),
          revision: () => local.player.revision(),
          signInWait: () => signInWait.wait(),
        },
        enabledTaskGroups: permit.enabledTaskGroups ?? [],
      },
    );
    if (tasks.managedRegistration) options.onManagedRegistration?.(tasks.managedRegistration);
    if (tasks.saveOwnerPicker) options.onSaveOwner?.(tasks.saveOwnerPicker);
    surfaces = createPlatformSurfaces({
      appDialogOpen: () => documentHasAppDialog(),
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    });
    const pageSurfaces = surfaces;
    options.onSurfaces?.(pageSurfaces);
    // Every account change of the page's source dismisses the page's
    // surfaces; the local player signing out or changing remounts a shown
    // page as a new attempt.
    const stopAccountWatch = account.onChange(() => pageSurfaces.dismissAll());
    const stopLocalWatch = local.onChange((reason) => {
      pageSurfaces.dismissAll();
      if (bound && !tornDown && (reason === "signedout" || reason === "switched")) void mount("preferred", false, "loading");
    });
    const signInWait = createSignInWait({
      store: signIn,
      online: () => navigator.onLine,
      pageGone: () => tornDown || abort.signal.aborted,
      onPageChange: (listener) => {
        abort.signal.addEventListener("abort", listener);
        return () => abort.signal.removeEventListener("abort", listener);
      },
      onNetworkChange: listenToNetworkChange,
      beforeAccountCommand,
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    });
    const downloads = buildDownloadRelay({
      identity,
      account: local.player,
      signInWait: () => signInWait.wait(),
      accountSettled: beforeAccountCommand,
    });
    const accountLogin = createAccountLogin({
      signInWait,
      view: account.view,
      online: () => navigator.onLine,
      store: signIn,
      refreshContext: context ? () => context.refresh(true) : undefined,
    });
    const gameRelay = permit.permissionGroups.includes("game")
      ? buildGameRelay({
          game,
          identity,
          currentCheck,
          prompts: windowGamePrompts(game, window, undefined, { signal: abort.signal }),
          memory: storageFolderMemory(game, typeof localStorage === "undefined" ? null : localStorage),
          firstOpenStorage: typeof localStorage === "undefined" ? null : localStorage,
        })
      : null;
    // The game state is refreshed every 3 seconds while the page is bound,
    // one refresh at a time.
    let gameRefreshing = false;
    const gameTimer = gameRelay
      ? setInterval(() => {
          if (!bound || gameRefreshing) return;
          gameRefreshing = true;
          void gameRelay
            .refresh()
            .catch(() => undefined)
            .finally(() => {
              gameRefreshing = false;
              if (!tornDown) void tasks.managedRegistration?.refresh();
            });
        }, 3000)
      : null;
    if (gameRelay) {
      options.onFolderSearch?.({
        store: gameRelay.autoSearchStatus,
        cancel: () => gameRelay.cancelAutoSearch(),
        // A refusal or a cancel of the picker leaves the bar as it is.
        pickByHand: () =>
          void Promise.resolve()
            .then(() => gameRelay.actions["game.pickdirectory"]({}, new AbortController().signal))
            .catch(() => undefined),
      });
    }
    const tools = buildToolRelay({
      identity,
      toolIds: permit.toolIds ?? [],
      stillCurrent: currentCheck,
      account: toolAccount({ signInWait, accountView: account.view, isCurrent: () => !tornDown }),
      onMapProgress: (progress) => options.onMapToolProgress?.(progress),
    });
    const teardownBase = self.teardown;
    self.teardown = () => {
      tools.stop();
      if (gameRelay) options.onFolderSearch?.(null);
      if (tasks.managedRegistration) options.onManagedRegistration?.(null);
      if (tasks.saveOwnerPicker) options.onSaveOwner?.(null);
      stopAccountWatch();
      stopLocalWatch();
      downloads.close();
      tasks.stop();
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
        ...buildPreferenceActions(identity),
        ...account.actions,
        "account.login": accountLogin,
        ...downloads.actions,
        ...pageSurfaces.actions(),
        ...tools.actions,
        ...tasks.actions,
        ...(gameRelay?.actions ?? {}),
        ...buildEntryActions(game),
        ...buildLegacyModsAction(
          game,
          options.legacyMods
            ? { bound: () => bound && !tornDown, open: () => options.legacyMods?.setState({ open: true }) }
            : null,
        ),
      },
      events: {
        ...buildEvents(),
        ...account.events,
        ...tasks.events,
        ...downloads.events,
        ...tools.events,
        ...(gameRelay?.events ?? {}),
        "ui.primary": (post) => pageSurfaces.subscribePrimary(post),
      },
      onPrimaryApplied: (revision) => pageSurfaces.primaryApplied(revision),
      theme: options.theme,
      rootFontSize,
      onBound: () => {
        if (tornDown) return;
        // A background page does not replace the older one under a busy player.
        if (background && busy()) return toLegacy();
        const firstBind = !bound;
        bound = true;
        frame?.classList.remove("invisible");
        // The first bound open of a page without a game folder looks for one.
        if (firstBind) void gameRelay?.autoSearch("firstOpen");
        if (firstBind) void tasks.managedRegistration?.refresh();
        console.info("[blocks] page bound", { game, generation, mode, source, stampMs, accountMs, mountMs });
        setState("attached");
      },
      onUnavailable: (reason: UnavailableReason, timing: HandshakeTiming) => {
        if (tornDown) return;
        const elapsed = performance.now() - bridgeStart;
        console.warn("[blocks] page bridge unavailable", { game, generation, mode, source, reason, elapsedMs: Math.round(elapsed) });
        if (!bound) reportOpenFailed(game, permit.seq, generation, reason, elapsed, timingRecord(timing, mountMs));
        if (!bound && source === "preferred" && !replacement) {
          return void mount(reason === "permission" ? "retry" : "fallback", false, firstState, background);
        }
        if (bound || background) return toLegacy();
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

  // The cached peek decides the first view: the older page while the game
  // is not offered and eligible, the block page mounting behind it.
  const cached = blockPeeks.latest(game);
  const offered = cached?.kind === "available" && cached.eligible === true;
  void mount("preferred", false, offered ? "loading" : "legacy", !offered);
  const stop = () => {
    stopped = true;
    stopPeekWatch();
    stopLegacyModsWatch?.();
    attempt?.teardown();
    attempt = null;
  };
  return Object.assign(stop, {
    retry: () => {
      if (!stopped) void mount("preferred", false, "loading");
    },
    showLegacy: () => {
      if (!stopped) toLegacy();
    },
  });
}
