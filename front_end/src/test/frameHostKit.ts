import { expect, vi } from "vitest";
import type { AllowedPermit } from "../blocks/bridgeHost";
import { startBlockFrameHost, type FrameHostOptions, type FrameHostState } from "../blocks/frameHost";
import type { FakeBridge } from "./fakeBridge";
import { answerRecorded, recordedAnswer } from "./wire";

// What the frame host's tests set up alike: the mount answer that allows a
// page, a host started in a container of the document with its states and
// notices kept, and the mount calls the fake bridge saw.

/**
 * The back end's answers for a page of VevidovORO ("pbz") with its Steam
 * installation chosen and ready, so the page opens without a first-open
 * folder search: a signed-out host stamp and the host's recorded game
 * state, whose revision moves on every read.
 */
export function answerReadyPbzGame(ipc: FakeBridge): void {
  ipc.handlers.set("block_host_stamp", answerRecorded("block_host_stamp", "signedOut"));
  let revision = 0;
  ipc.handlers.set(
    "block_preview_game",
    answerRecorded<Record<string, unknown>>("block_preview_game", "stateReady", (state) => ({
      ...state,
      revision: ++revision,
      versions: [{ versionId: "steam", label: "Steam" }],
      selection: { versionId: "steam", directory: "/games/pbz", installId: "id-1", installState: "ready", canLaunch: true },
      running: [],
      lastOperation: null,
    })),
  );
}

/** The back end's answer that allows a page; a test sets the fields it looks at. */
export function allowedPermit(fields: Partial<AllowedPermit> = {}): AllowedPermit {
  return {
    ...recordedAnswer<AllowedPermit>("block_preview_permit", "allowed"),
    kind: "allowed",
    game: "gta6",
    interfaceVersion: "1.2.0",
    seq: 5,
    releaseId: "e".repeat(64),
    entry: "index.html",
    pageSha256: "f".repeat(64),
    permissionGroups: ["ui", "account"],
    enabledTaskGroups: [],
    ...fields,
  };
}

/**
 * Starts a frame host for `game` in a new container of the document, with a
 * light theme that never changes and a check interval of a minute unless
 * the test gives its own options.
 */
export function startFrameHost(game: string, options: Partial<Omit<FrameHostOptions, "container" | "game">> = {}) {
  const container = document.createElement("div");
  document.body.appendChild(container);
  const states: FrameHostState[] = [];
  const notices: string[] = [];
  const stop = startBlockFrameHost({
    container,
    game,
    theme: { current: () => "light", subscribe: () => () => undefined },
    onState: (s) => states.push(s),
    onNotice: (key) => notices.push(key),
    checkIntervalMs: 60000,
    ...options,
  });
  return { container, states, notices, stop };
}

/** The mount calls (mode "mount") the back end was asked for. */
export function mountCalls(ipc: FakeBridge): unknown[] {
  return ipc.callsOf("block_preview_permit").filter((a) => (a as { mode: string }).mode === "mount");
}

/**
 * The page's side of a mounted frame's bridge: the ready message from the
 * frame's window, the bind message it is answered with, then calls on the
 * bound port. The test document loads no frame pages: the page's window is
 * ours, and it keeps the bind message and the port it carries.
 */
export async function connectPage(frame: HTMLIFrameElement) {
  let port: MessagePort | null = null;
  let bind: Record<string, unknown> = {};
  const frameWindow = {
    postMessage: (message: unknown, _target: unknown, transfer?: Transferable[]) => {
      bind = message as Record<string, unknown>;
      port = (transfer?.[0] as MessagePort | undefined) ?? null;
    },
  };
  Object.defineProperty(frame, "contentWindow", { value: frameWindow });
  const ready = new MessageEvent("message", { data: { type: "ridod:ready", acceptsTheme: true } });
  Object.defineProperties(ready, { origin: { value: "null" }, source: { value: frameWindow } });
  window.dispatchEvent(ready);
  await vi.waitFor(() => expect(port).not.toBeNull());
  const bound = port as unknown as MessagePort;
  const answers = new Map<number, Record<string, unknown>>();
  bound.onmessage = (event) => {
    const data = event.data as Record<string, unknown>;
    if (data.type === "result") answers.set(data.id as number, data);
  };
  let nextId = 1;
  return {
    /** The bind message the host sent the page, its capabilities among it. */
    bind,
    send: (message: Record<string, unknown>) => bound.postMessage(message),
    call: async (name: string, args: unknown) => {
      const id = nextId++;
      bound.postMessage({ type: "call", id, name, args });
      await vi.waitFor(() => expect(answers.has(id)).toBe(true));
      return answers.get(id)!;
    },
  };
}
