// The tool relay of a block page: the maker's external tools the permit
// names, read, opened, installed and updated through `block_preview_tool`,
// one operation per tool at a time. A page that listens to "tool.changed"
// hears every tool's state record: at once what is held, then whenever a
// read finds the state changed; while it listens the states are read every
// 3 seconds and shortly after the back end reports install progress of one
// of the tools. While the GTA6 map tool is being opened (and so perhaps
// downloaded and installed first) the host shows its progress line.
import { invoke as ipcInvoke } from "../../ipc/core";
import { subscribe as ipcSubscribe } from "../../ipc/event";
import { BlockActionError, type BlockActionRun, type BlockEventSubscribe } from "../bridgeHost";
import { withToolSignIn, type ToolSignInDeps } from "../toolSignIn";

const TOOL_ID = /^[a-z0-9][a-z0-9-]{0,63}$/;
const TOOL_VIEW = /^[a-z0-9-]{1,32}$/;
/** The tool whose opening the host follows with a progress line. */
export const MAP_TOOL_ID = "trellan-map";
const POLL_MS = 3000;
const INSTALL_SETTLE_MS = 250;

/** A rejection of the back end as the page's block error, its code and message kept. */
export function relayedError(error: unknown, fallback: string): BlockActionError {
  if (typeof error === "object" && error !== null) {
    const { code, message } = error as { code?: unknown; message?: unknown };
    return new BlockActionError(typeof code === "string" ? code : "failed", typeof message === "string" ? message : fallback);
  }
  return new BlockActionError("failed", fallback);
}

/** Where the map tool's opening stands, from the back end's install progress. */
export interface MapToolProgress {
  stage: "preparing" | "download" | "verify" | "install";
  done: number;
  total: number;
}

/** One tool's state as the page hears it; the revision rises whenever the state's text changes. */
interface ToolRecord {
  toolId: string;
  state: unknown;
  revision: number;
}

export interface ToolRelayOptions {
  identity: { generation: number; pageSha256: string };
  toolIds: readonly string[];
  stillCurrent: () => Promise<boolean>;
  /** The sign-in road of an operation refused for a signed-out player; none: refusals stand. */
  account?: ToolSignInDeps;
  /** The map tool's progress while it is being opened, null when that ends. */
  onMapProgress?: (progress: MapToolProgress | null) => void;
  invoke?: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  listen?: (event: string, handler: (payload: unknown) => void) => () => void;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
  setRepeat?: (fn: () => void, ms: number) => unknown;
  clearRepeat?: (handle: unknown) => void;
  online?: () => boolean;
}

export function buildToolRelay(options: ToolRelayOptions) {
  const { identity, toolIds, stillCurrent } = options;
  const call = options.invoke ?? ((command, args) => ipcInvoke(command, args));
  const listen = options.listen ?? ((event, handler) => ipcSubscribe(event, handler));
  const setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = options.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
  const setRepeat = options.setRepeat ?? ((fn, ms) => setInterval(fn, ms));
  const clearRepeat = options.clearRepeat ?? ((handle) => clearInterval(handle as ReturnType<typeof setInterval>));
  const online = options.online ?? (() => navigator.onLine);
  if (toolIds.length === 0) return { actions: {} as Record<string, BlockActionRun>, events: {} as Record<string, BlockEventSubscribe>, stop: () => undefined };

  const reads = new Map<string, Promise<unknown>>();
  const busy = new Set<string>();
  const held = new Map<string, ToolRecord & { text: string }>();
  const listeners = new Set<(value: unknown) => void>();
  let poll: unknown = null;
  let settle: unknown = null;
  let stopInstallWatch: (() => void) | null = null;
  let mapOpening = false;
  let stopped = false;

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
      return await call("block_preview_tool", {
        generation: identity.generation,
        pageSha256: identity.pageSha256,
        online: online(),
        request: { name, args },
      });
    } catch (error) {
      throw relayedError(error, "The tool operation failed");
    }
  };

  const publish = (record: ToolRecord) => listeners.forEach((post) => post(record));
  function record(toolId: string, state: unknown) {
    const text = JSON.stringify(state ?? null);
    const before = held.get(toolId);
    if (before && before.text === text) return;
    const next = { toolId, state: state ?? null, revision: before ? before.revision + 1 : 0, text };
    held.set(toolId, next);
    publish({ toolId, state: next.state, revision: next.revision });
  }

  /** One read per tool at a time; the state is recorded while the page is current. */
  async function readState(toolId: string): Promise<unknown> {
    let read = reads.get(toolId);
    if (!read) {
      read = relay("tool.state", { toolId }).finally(() => reads.delete(toolId));
      reads.set(toolId, read);
    }
    let value: unknown;
    try {
      value = await read;
    } catch (error) {
      if (error instanceof BlockActionError && error.code === "unavailable" && held.has(toolId) && (await stillCurrent())) record(toolId, null);
      throw error;
    }
    if (!(await stillCurrent())) throw new BlockActionError("unavailable", "The block is unavailable");
    record(toolId, value);
    return value;
  }
  const readAll = () => {
    if (stopped) return;
    for (const toolId of toolIds) void readState(toolId).catch(() => undefined);
  };

  function watchInstalls() {
    stopInstallWatch = listen("ext-tool-install", (payload) => {
      const event = payload as { id?: unknown; stage?: unknown; done?: unknown; total?: unknown };
      if (typeof event?.id !== "string" || !toolIds.includes(event.id)) return;
      if (event.id === MAP_TOOL_ID && mapOpening && (event.stage === "download" || event.stage === "verify" || event.stage === "install")) {
        options.onMapProgress?.({
          stage: event.stage,
          done: typeof event.done === "number" ? event.done : 0,
          total: typeof event.total === "number" ? event.total : 0,
        });
      }
      if (listeners.size === 0 || settle !== null) return;
      // Several events close together give one read.
      settle = setTimer(() => {
        settle = null;
        readAll();
      }, INSTALL_SETTLE_MS);
    });
  }
  watchInstalls();

  const operation = (name: string, withView: boolean): BlockActionRun => async (args, signal) => {
    const request = target(args, withView);
    if (busy.has(request.toolId)) throw new BlockActionError("busy", "Another tool operation is in progress");
    busy.add(request.toolId);
    const followsMap = name === "tool.open" && request.toolId === MAP_TOOL_ID;
    if (followsMap) {
      mapOpening = true;
      options.onMapProgress?.({ stage: "preparing", done: 0, total: 0 });
    }
    try {
      if (!options.account) return await relay(name, request);
      return await withToolSignIn(options.account, signal, () => relay(name, request));
    } finally {
      busy.delete(request.toolId);
      if (followsMap) {
        mapOpening = false;
        options.onMapProgress?.(null);
      }
      if (listeners.size > 0) void readState(request.toolId).catch(() => undefined);
    }
  };

  const actions: Record<string, BlockActionRun> = {
    "tool.state": (args) => readState(target(args, false).toolId),
    "tool.open": operation("tool.open", true),
    "tool.install": operation("tool.install", false),
    "tool.update": operation("tool.update", false),
  };
  const events: Record<string, BlockEventSubscribe> = {
    "tool.changed": (post) => {
      listeners.add(post);
      for (const { toolId, state, revision } of held.values()) post({ toolId, state, revision });
      if (poll === null) {
        poll = setRepeat(readAll, POLL_MS);
        readAll();
      }
      return () => {
        listeners.delete(post);
        if (listeners.size === 0 && poll !== null) {
          clearRepeat(poll);
          poll = null;
        }
      };
    },
  };
  return {
    actions,
    events,
    stop: () => {
      stopped = true;
      listeners.clear();
      if (poll !== null) clearRepeat(poll);
      if (settle !== null) clearTimer(settle);
      poll = null;
      settle = null;
      stopInstallWatch?.();
      if (mapOpening) options.onMapProgress?.(null);
    },
  };
}
