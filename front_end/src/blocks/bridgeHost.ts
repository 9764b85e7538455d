// The host side of a block page's bridge: the ready/bind handshake with the
// page's frame, one message port afterwards, the capability list the permit
// allows, the page's calls checked and relayed, events filtered and posted,
// the theme sent until the page acknowledges it, and closing.
//
// The page runs in a frame sandboxed to "allow-scripts", so its origin is
// opaque: its ready message arrives with the origin "null" and is accepted
// only from the frame's own window. Every answer and event waits for the
// frame host's current check; a page that is no longer the mounted one gets
// nothing more.
import { createEventFilter, type EventFilter } from "./eventFilters";
import { BLOCK_THEME_VARIABLES } from "./themeVariables";

export type ThemeMode = "light" | "dark";

/** An error a relay gives the page as it is (code, message, reason). */
export class BlockActionError extends Error {
  constructor(
    readonly code: string,
    message: string,
    readonly reason?: string,
  ) {
    super(message);
  }
}

export interface AllowedPermit {
  kind: "allowed";
  game: string;
  interfaceVersion: string;
  seq: number;
  releaseId: string;
  entry: string;
  pageSha256: string;
  permissionGroups: string[];
  enabledTaskGroups?: string[];
  toolIds?: string[];
}

export type UnavailableReason = "ready-timeout" | "theme-timeout" | "permission";

export interface HandshakeTiming {
  readySentMs?: number;
  readyReceivedMs?: number;
  bindSentMs?: number;
  bindReceivedMs?: number;
  themeAckMs?: number;
}

export type BlockActionRun = (args: unknown, signal: AbortSignal) => unknown;
export type BlockEventSubscribe = (post: (value: unknown) => void) => () => void;

/** Every action a page may name, with its group (null: no group). */
export const ACTION_GROUPS: Readonly<Record<string, string | null>> = (() => {
  const table: Record<string, string | null> = {};
  const add = (group: string | null, names: string[]) => names.forEach((n) => (table[n] = group));
  add("account", ["account.status", "account.login"]);
  add("game", [
    "game.state", "game.selectversion", "game.pickdirectory", "game.rescan", "game.opendirectory", "game.launch",
    "game.stop", "game.launchoptions", "game.compatibility", "game.setlaunchoptions", "game.close",
    "game.findfolders", "game.cancelfoldersearch", "game.selectfolder", "game.openmobileapp", "game.openqqgroup",
    "game.openlegacymods",
  ]);
  add("hardware", ["hardware.read"]);
  add("preferences", ["preferences.get", "preferences.set", "preferences.delete"]);
  add("ui", ["ui.drawer", "ui.dialog", "ui.toast"]);
  add("downloadread", ["download.state"]);
  add("download", ["download.start", "download.pause", "download.resume", "download.retry", "download.cancel"]);
  add("managedread", [
    "managed.mods", "managed.library", "managed.preview", "managed.state", "managed.components", "managed.storage",
    "managed.open",
  ]);
  add("managed", ["managed.repair", "managed.apply", "managed.cancel"]);
  add("saveread", [
    "save.read", "save.list", "save.pickplayer", "save.preview", "save.state", "save.importsources", "save.slots",
    "save.thumbnail", "save.profiles",
  ]);
  add("save", ["save.retry", "save.snapshot", "save.restore", "save.delete"]);
  add("savecloudread", ["savecloud.list", "savecloud.state"]);
  add("savecloud", ["savecloud.delete", "savecloud.undodelete", "savecloud.download", "savecloud.upload"]);
  add("configread", ["config.read", "config.preview", "config.state"]);
  add("config", ["config.pickdirectory", "config.undo", "config.apply"]);
  add("logsread", ["logs.read", "logs.open", "logs.performance"]);
  add("logs", ["logs.export"]);
  add("cache", ["cache.read", "cache.clear"]);
  add("tool", ["tool.open", "tool.state", "tool.install", "tool.update"]);
  return table;
})();

export const EVENT_GROUPS: Readonly<Record<string, string | null>> = {
  "window.focused": null,
  "network.changed": null,
  "ui.primary": null,
  "account.changed": "account",
  "game.changed": "game",
  "game.foldersearchprogress": "game",
  "download.changed": "downloadread",
  "managed.changed": "managedread",
  "save.changed": "saveread",
  "savecloud.changed": "savecloudread",
  "config.changed": "configread",
  "tool.changed": "tool",
};

const TASK_GROUPS = new Set([
  "downloadread", "download", "managedread", "managed", "configread", "config", "logsread", "logs", "cache",
  "saveread", "save", "savecloudread", "savecloud",
]);
const GTA6_ONLY = new Set(["game.compatibility", "managed.components", "managed.repair"]);
const MAX_PENDING = 16;
const HANDSHAKE_TIMEOUT_MS = 30000;

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The group checks of a permit: permitted by its groups, available at its interface. */
export function groupChecks(permit: Pick<AllowedPermit, "permissionGroups" | "interfaceVersion" | "enabledTaskGroups">) {
  const v12 = permit.interfaceVersion === "1.2.0";
  const permitted = (group: string | null) => group === null || permit.permissionGroups.includes(group);
  const available = (group: string | null) => {
    if (group === "hardware") return v12;
    if (group !== null && TASK_GROUPS.has(group)) return v12 && (permit.enabledTaskGroups ?? []).includes(group);
    return true;
  };
  return { permitted, available };
}

/** Actions that need a second group besides their own: finding saves to import leads on to importing them. */
const ALSO_NEEDS: Readonly<Record<string, string>> = { "save.importsources": "save" };

/** The second group of an action (granted and enabled like its own), or null. */
export function secondGroupOf(name: string): string | null {
  return Object.prototype.hasOwnProperty.call(ALSO_NEEDS, name) ? ALSO_NEEDS[name]! : null;
}

/** The action group of a name for a game, or undefined when the game has no such action. */
export function actionGroupFor(game: string, name: string): string | null | undefined {
  if (game !== "gta6" && GTA6_ONLY.has(name)) return undefined;
  return Object.prototype.hasOwnProperty.call(ACTION_GROUPS, name) ? ACTION_GROUPS[name] : undefined;
}

/** The capability list of the bind message: every built action and event the permit allows. */
export function blockCapabilities(
  game: string,
  permit: Pick<AllowedPermit, "permissionGroups" | "interfaceVersion" | "enabledTaskGroups">,
  actions: Readonly<Record<string, BlockActionRun>>,
  events: Readonly<Record<string, BlockEventSubscribe>>,
): string[] {
  const { permitted, available } = groupChecks(permit);
  const names: string[] = [];
  for (const name of Object.keys(actions)) {
    const group = actionGroupFor(game, name);
    const second = secondGroupOf(name);
    if (group !== undefined && permitted(group) && available(group) && (second === null || (permitted(second) && available(second)))) names.push(name);
  }
  for (const name of Object.keys(events)) {
    const group = EVENT_GROUPS[name];
    if (group !== undefined && permitted(group) && available(group)) names.push(name);
  }
  return names;
}

export function themeSnapshot(mode: ThemeMode, revision: number) {
  return { mode, revision, variables: { ...BLOCK_THEME_VARIABLES[mode] } };
}

export interface BridgeOptions {
  frame: HTMLIFrameElement;
  game: string;
  permit: AllowedPermit;
  /** The frame host's check that the page is still the mounted one. */
  currentCheck: () => Promise<boolean>;
  actions: Readonly<Record<string, BlockActionRun>>;
  events: Readonly<Record<string, BlockEventSubscribe>>;
  /** The app's theme and its changes. */
  theme: { current: () => ThemeMode; subscribe: (listener: (mode: ThemeMode) => void) => () => void };
  rootFontSize: () => string;
  onBound: () => void;
  onUnavailable: (reason: UnavailableReason, timing: HandshakeTiming) => void;
  /** A "primary-applied" revision while "ui.primary" is subscribed (the platform surfaces). */
  onPrimaryApplied?: (revision: number) => void;
  host?: Window;
}

export interface BlockBridge {
  close(): void;
  timing(): HandshakeTiming;
  readonly capabilities: readonly string[];
}

export function createBlockBridge(options: BridgeOptions): BlockBridge {
  const host = options.host ?? window;
  const started = performance.now();
  const sinceStart = () => Math.round(performance.now() - started);
  const abort = new AbortController();
  const timing: HandshakeTiming = {};
  const capabilities = blockCapabilities(options.game, options.permit, options.actions, options.events);
  const { permitted, available } = groupChecks(options.permit);
  const subscriptions = new Map<string, () => void>();
  const listenTurns = new Map<string, number>();
  // One filter per event name for the bridge's life: "last posted" outlives
  // a re-subscription.
  const filters = new Map<string, EventFilter>();
  const filterOf = (name: string) => {
    let filter = filters.get(name);
    if (!filter) {
      filter = createEventFilter(name);
      filters.set(name, filter);
    }
    return filter;
  };
  let port: MessagePort | null = null;
  let closed = false;
  let bound = false;
  let pending = 0;
  let themeRevision = 0;
  let lastFontSize = "";
  let stopTheme: (() => void) | null = null;
  const stopResize = () => host.removeEventListener("resize", onResize);

  const post = (message: Record<string, unknown>) => {
    if (!closed && port) port.postMessage(message);
  };

  const unavailable = (reason: UnavailableReason) => {
    if (closed) return;
    const copy = { ...timing };
    close();
    options.onUnavailable(reason, copy);
  };

  const timer = setTimeout(() => unavailable(port ? "theme-timeout" : "ready-timeout"), HANDSHAKE_TIMEOUT_MS);

  const markBound = () => {
    if (bound || closed) return;
    bound = true;
    clearTimeout(timer);
    options.onBound();
  };

  function onResize() {
    const size = options.rootFontSize();
    if (size !== lastFontSize) {
      lastFontSize = size;
      post({ type: "root-font-size", size });
    }
  }

  const answer = (id: number, result: { value: unknown } | { error: { code: string; message: string; reason?: string } }) =>
    post({ type: "result", id, ...result });

  const refuse = (id: number, code: string, message: string) => answer(id, { error: { code, message } });

  async function onCall(data: Record<string, unknown>) {
    const id = data.id;
    if (typeof id !== "number" || !Number.isSafeInteger(id) || id < 1) return;
    const name = typeof data.name === "string" ? data.name : "";
    const group = actionGroupFor(options.game, name);
    if (group === undefined) {
      if (ACTION_GROUPS[name] === "game" && !permitted("game")) {
        return refuse(id, "not_permitted", "The game permission is required");
      }
      return refuse(id, "unavailable", "Action is not available");
    }
    const second = secondGroupOf(name);
    if (!permitted(group) || (second !== null && !permitted(second))) return refuse(id, "not_permitted", "The permission group is required");
    const run = Object.prototype.hasOwnProperty.call(options.actions, name) ? options.actions[name] : undefined;
    if (!available(group) || (second !== null && !available(second)) || !run) return refuse(id, "unavailable", "Action is not available");
    if (pending >= MAX_PENDING) return refuse(id, "unavailable", "Too many pending requests");
    pending += 1;
    try {
      if (!(await options.currentCheck())) return unavailable("permission");
      let result: { value: unknown } | { error: { code: string; message: string; reason?: string } };
      try {
        result = { value: await run(data.args, abort.signal) };
      } catch (error) {
        result =
          error instanceof BlockActionError
            ? { error: { code: error.code, message: error.message, ...(error.reason ? { reason: error.reason } : {}) } }
            : { error: { code: "failed", message: "The host operation failed" } };
      }
      if (!(await options.currentCheck())) return unavailable("permission");
      answer(id, result);
    } finally {
      pending -= 1;
    }
  }

  async function onListen(name: unknown, enabled: unknown) {
    if (typeof name !== "string" || typeof enabled !== "boolean") return;
    const group = EVENT_GROUPS[name];
    const subscribe = Object.prototype.hasOwnProperty.call(options.events, name) ? options.events[name] : undefined;
    if (group === undefined || !subscribe || !permitted(group) || !available(group)) return;
    subscriptions.get(name)?.();
    subscriptions.delete(name);
    // A later listen of the name decides: one still waiting for its check
    // when another arrives never subscribes, or its stop would be lost.
    const turn = (listenTurns.get(name) ?? 0) + 1;
    listenTurns.set(name, turn);
    if (!enabled) return;
    if (!(await options.currentCheck())) return unavailable("permission");
    if (closed || listenTurns.get(name) !== turn) return;
    const filter = filterOf(name);
    // A value still waiting for its check when its subscription stops (an
    // unlisten, a listen again, the close) is not posted: the page asked
    // for nothing more from it, and a listen again would see it twice.
    let live = true;
    const stop = subscribe((value) => {
      if (!live) return;
      const postable = filter.arrive(value);
      if (!postable) return;
      void options.currentCheck().then((current) => {
        if (!current) return unavailable("permission");
        if (closed || !live || !postable()) return;
        post({ type: "event", name, value });
      });
    });
    subscriptions.set(name, () => {
      live = false;
      stop();
    });
  }

  function onPortMessage(event: MessageEvent) {
    if (closed || !isPlainObject(event.data)) return;
    const data = event.data;
    switch (data.type) {
      case "bind-received": {
        const at = typeof data.receivedAt === "number" ? Math.round(data.receivedAt - performance.timeOrigin - started) : NaN;
        if (timing.bindReceivedMs === undefined && timing.bindSentMs !== undefined && at >= timing.bindSentMs) {
          timing.bindReceivedMs = at;
        }
        break;
      }
      case "theme-applied":
        if (themeRevision > 0 && data.revision === themeRevision && timing.themeAckMs === undefined) {
          timing.themeAckMs = sinceStart();
          markBound();
        }
        break;
      case "listen":
        void onListen(data.name, data.enabled);
        break;
      case "primary-applied": {
        const revision = data.revision;
        if (typeof revision !== "number" || !Number.isSafeInteger(revision) || !subscriptions.has("ui.primary")) break;
        void options.currentCheck().then((current) => {
          if (current && !closed) options.onPrimaryApplied?.(revision);
        });
        break;
      }
      case "call":
        void onCall(data);
        break;
      default:
        break;
    }
  }

  function onWindowMessage(event: MessageEvent) {
    if (closed || port) return;
    if (event.origin !== "null" || event.source !== options.frame.contentWindow) return;
    if (!isPlainObject(event.data) || event.data.type !== "ridod:ready") return;
    const data = event.data;
    timing.readyReceivedMs = sinceStart();
    if (typeof data.sentAt === "number") {
      const sent = Math.round(data.sentAt - performance.timeOrigin - started);
      if (sent >= 0 && sent <= sinceStart()) timing.readySentMs = sent;
    }
    const channel = new MessageChannel();
    port = channel.port1;
    port.onmessage = onPortMessage;
    host.removeEventListener("message", onWindowMessage);
    const bind: Record<string, unknown> = {
      type: "ridod:bind",
      version: options.permit.interfaceVersion || "1.0.0",
      capabilities,
    };
    if (typeof data.sentAt === "number") bind.reportTiming = true;
    const acceptsTheme = data.acceptsTheme === true;
    lastFontSize = options.rootFontSize();
    if (acceptsTheme) {
      themeRevision = 1;
      bind.theme = themeSnapshot(options.theme.current(), themeRevision);
      bind.rootFontSize = lastFontSize;
      stopTheme = options.theme.subscribe((mode) => {
        themeRevision += 1;
        post({ type: "theme", theme: themeSnapshot(mode, themeRevision) });
      });
    }
    host.addEventListener("resize", onResize);
    timing.bindSentMs = sinceStart();
    options.frame.contentWindow?.postMessage(bind, "*", [channel.port2]);
    if (!acceptsTheme) markBound();
  }

  function close() {
    if (closed) return;
    abort.abort();
    stopTheme?.();
    stopResize();
    clearTimeout(timer);
    host.removeEventListener("message", onWindowMessage);
    for (const stop of subscriptions.values()) stop();
    subscriptions.clear();
    if (port) {
      port.postMessage({ type: "closed" });
      port.close();
    }
    closed = true;
    port = null;
  }

  host.addEventListener("message", onWindowMessage);
  return { close, timing: () => ({ ...timing }), capabilities };
}
