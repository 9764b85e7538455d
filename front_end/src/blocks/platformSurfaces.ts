// The platform surfaces a block page may open over the game page: a drawer,
// a dialog and a toast. The page hands over plain rows of text; the host
// draws them in its own style, so a page can ask the player something
// without drawing outside its frame.
//
// Rules kept here:
//   - arguments are checked field by field (exact fields, non-blank texts of
//     bounded length, at most 30 rows, 30 items per list);
//   - one drawer and one dialog at most, and no surface over a dialog or
//     over one of the app's own dialogs ("busy");
//   - a confirmation resolves "confirmed" (or "alternative") and otherwise
//     rejects "cancelled"; a plain surface resolves "closed";
//   - the primary state ("ui.primary") says whether the page may draw its
//     own primary button: only while no surface is open. A state reaches
//     the page only once the host has drawn it, and a surface's primary
//     button turns gold only after the page acknowledged the state;
//   - hiding the page, an account change or the page's end dismisses every
//     surface.
import { createStore, type StoreApi } from "zustand/vanilla";
import { BlockActionError } from "./bridgeHost";

export type ContentRow =
  | { type: "text"; text: string }
  | { type: "list"; items: string[] }
  | { type: "rows"; rows: Array<{ label: string; value: string }> };

export interface SurfaceRequest {
  title: string;
  content: ContentRow[];
  confirm: boolean;
  primaryLabel?: string;
  cancelLabel?: string;
  alternativeLabel?: string;
}

export type SurfaceKind = "drawer" | "dialog";
export type ToastTone = "info" | "success" | "warning";
export type SurfaceAction = "confirmed" | "alternative" | "closed";

const MAX_ROWS = 30;
const LIMITS = { title: 100, text: 1500, item: 200, label: 100, value: 200, button: 60, toast: 160 } as const;

const unexpected = () => new BlockActionError("invalid_params", "Unexpected or missing field");
const invalidText = () => new BlockActionError("invalid_params", "Invalid text");
const invalidRows = () => new BlockActionError("invalid_params", "Invalid content rows");

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function exactFields(value: unknown, required: readonly string[], optional: readonly string[]): Record<string, unknown> {
  if (!isPlainObject(value)) throw unexpected();
  for (const key of required) if (!Object.prototype.hasOwnProperty.call(value, key)) throw unexpected();
  for (const key of Object.keys(value)) if (!required.includes(key) && !optional.includes(key)) throw unexpected();
  return value;
}

function text(value: unknown, limit: number): string {
  if (typeof value !== "string" || value.trim() === "" || [...value].length > limit) throw invalidText();
  return value;
}

function readRow(value: unknown): ContentRow {
  if (!isPlainObject(value)) throw invalidRows();
  switch (value.type) {
    case "text":
      exactFields(value, ["type", "text"], []);
      return { type: "text", text: text(value.text, LIMITS.text) };
    case "list": {
      exactFields(value, ["type", "items"], []);
      if (!Array.isArray(value.items) || value.items.length > MAX_ROWS) throw invalidRows();
      return { type: "list", items: value.items.map((item) => text(item, LIMITS.item)) };
    }
    case "rows": {
      exactFields(value, ["type", "rows"], []);
      if (!Array.isArray(value.rows) || value.rows.length > MAX_ROWS) throw invalidRows();
      return {
        type: "rows",
        rows: value.rows.map((row) => {
          if (!isPlainObject(row)) throw invalidRows();
          exactFields(row, ["label", "value"], []);
          return { label: text(row.label, LIMITS.label), value: text(row.value, LIMITS.value) };
        }),
      };
    }
    default:
      throw new BlockActionError("invalid_params", "Unknown content type");
  }
}

/** The page's drawer or dialog request, checked. */
export function readSurfaceRequest(kind: SurfaceKind, args: unknown): SurfaceRequest {
  const required = kind === "drawer" ? ["title", "content"] : ["title", "content", "kind"];
  const fields = exactFields(args, required, ["primaryLabel", "cancelLabel"]);
  const title = text(fields.title, LIMITS.title);
  if (!Array.isArray(fields.content) || fields.content.length > MAX_ROWS) throw invalidRows();
  const content = fields.content.map(readRow);
  let confirm: boolean;
  if (kind === "dialog") {
    if (fields.kind !== "inform" && fields.kind !== "confirm") {
      throw new BlockActionError("invalid_params", "Unknown dialog kind");
    }
    confirm = fields.kind === "confirm";
  } else {
    confirm = fields.primaryLabel !== undefined;
  }
  const request: SurfaceRequest = { title, content, confirm };
  if (fields.primaryLabel !== undefined) request.primaryLabel = text(fields.primaryLabel, LIMITS.button);
  if (fields.cancelLabel !== undefined) request.cancelLabel = text(fields.cancelLabel, LIMITS.button);
  return request;
}

/** The page's toast request, checked. */
export function readToastRequest(args: unknown): { message: string; tone: ToastTone } {
  const fields = exactFields(args, ["message"], ["tone"]);
  const message = text(fields.message, LIMITS.toast);
  const tone = fields.tone === undefined ? "info" : fields.tone;
  if (tone !== "info" && tone !== "success" && tone !== "warning") {
    throw new BlockActionError("invalid_params", "Unknown toast tone");
  }
  return { message, tone };
}

export interface OpenSurface {
  id: number;
  request: SurfaceRequest;
}

export interface PrimaryState {
  allowPrimary: boolean;
  surface: "none" | "drawer" | "dialog";
  revision: number;
}

export interface SurfacesState {
  drawer: OpenSurface | null;
  dialog: OpenSurface | null;
  toast: { id: number; message: string; tone: ToastTone } | null;
  primary: PrimaryState;
  /** The primary revision the page acknowledged (its buttons then turn gold). */
  acknowledged: number;
  hidden: boolean;
}

export interface SurfaceDeps {
  /** Whether one of the app's own dialogs is open (not a block surface). */
  appDialogOpen: () => boolean;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
}

export const TOAST_MS = 3000;

export interface PlatformSurfaces {
  store: StoreApi<SurfacesState>;
  open(kind: SurfaceKind, request: SurfaceRequest, signal: AbortSignal): Promise<{ action: SurfaceAction }>;
  toast(request: { message: string; tone: ToastTone }, signal: AbortSignal): { shown: true };
  /** The player used a surface: its primary button, its alternative, or closed it. */
  answer(kind: SurfaceKind, choice: "primary" | "alternative" | "dismiss"): void;
  /** The host drew the current primary state: it may reach the page now. */
  drawn(revision: number): void;
  /** The page acknowledged a primary state. */
  primaryApplied(revision: number): void;
  /** The app's own dialogs changed (opened or closed). */
  appDialogsChanged(): void;
  setHidden(hidden: boolean): void;
  dismissAll(): void;
  /** "ui.primary" subscribers get the drawn states. */
  subscribePrimary(post: (value: PrimaryState) => void): () => void;
  /** The actions "ui.drawer", "ui.dialog" and "ui.toast". */
  actions(): Record<string, (args: unknown, signal: AbortSignal) => unknown>;
}

export function createPlatformSurfaces(deps: SurfaceDeps): PlatformSurfaces {
  const store = createStore<SurfacesState>()(() => ({
    drawer: null,
    dialog: null,
    toast: null,
    primary: { allowPrimary: true, surface: "none", revision: 0 },
    acknowledged: 0,
    hidden: false,
  }));
  let nextId = 1;
  let toastTimer: unknown = null;
  const settlers = new Map<number, (outcome: { action: SurfaceAction } | { error: BlockActionError }) => void>();
  const primaryListeners = new Set<(value: PrimaryState) => void>();
  let lastDelivered = -1;

  function refreshPrimary() {
    const state = store.getState();
    const surface: PrimaryState["surface"] =
      deps.appDialogOpen() || state.dialog ? "dialog" : state.drawer ? "drawer" : "none";
    if (surface === state.primary.surface) return;
    store.setState({ primary: { allowPrimary: surface === "none", surface, revision: state.primary.revision + 1 } });
  }

  function close(kind: SurfaceKind, outcome: { action: SurfaceAction } | { error: BlockActionError }) {
    const open = store.getState()[kind];
    if (!open) return;
    store.setState({ [kind]: null } as Partial<SurfacesState>);
    const settle = settlers.get(open.id);
    settlers.delete(open.id);
    settle?.(outcome);
    refreshPrimary();
  }

  const dismissed = (open: OpenSurface) =>
    open.request.confirm
      ? { error: new BlockActionError("cancelled", "The player dismissed the confirmation") }
      : { action: "closed" as const };

  function refuseWhenUnavailable(signal: AbortSignal) {
    if (signal.aborted) throw new BlockActionError("unavailable", "The block is unavailable");
    if (store.getState().hidden) throw new BlockActionError("unavailable", "The block page is hidden");
  }

  const surfaces: PlatformSurfaces = {
    store,
    open(kind, request, signal) {
      refuseWhenUnavailable(signal);
      const state = store.getState();
      if (state[kind] || state.dialog || deps.appDialogOpen()) {
        throw new BlockActionError("busy", "Another platform surface is open");
      }
      const id = nextId++;
      return new Promise((resolve, reject) => {
        const onAbort = () => close(kind, { error: new BlockActionError("unavailable", "The block is unavailable") });
        settlers.set(id, (outcome) => {
          signal.removeEventListener("abort", onAbort);
          if ("error" in outcome) reject(outcome.error);
          else resolve(outcome);
        });
        signal.addEventListener("abort", onAbort);
        store.setState({ [kind]: { id, request } } as Partial<SurfacesState>);
        refreshPrimary();
      });
    },
    toast(request, signal) {
      refuseWhenUnavailable(signal);
      if (toastTimer !== null) deps.clearTimer(toastTimer);
      const id = nextId++;
      store.setState({ toast: { id, ...request } });
      toastTimer = deps.setTimer(() => {
        toastTimer = null;
        if (store.getState().toast?.id === id) store.setState({ toast: null });
      }, TOAST_MS);
      return { shown: true };
    },
    answer(kind, choice) {
      const open = store.getState()[kind];
      if (!open) return;
      if (choice === "primary") return close(kind, { action: open.request.confirm ? "confirmed" : "closed" });
      if (choice === "alternative" && open.request.alternativeLabel) return close(kind, { action: "alternative" });
      close(kind, dismissed(open));
    },
    drawn(revision) {
      const primary = store.getState().primary;
      if (primary.revision !== revision || revision <= lastDelivered) return;
      lastDelivered = revision;
      primaryListeners.forEach((post) => post({ ...primary }));
    },
    primaryApplied(revision) {
      if (revision === store.getState().primary.revision) store.setState({ acknowledged: revision });
    },
    appDialogsChanged: refreshPrimary,
    setHidden(hidden) {
      store.setState({ hidden });
      if (hidden) surfaces.dismissAll();
    },
    dismissAll() {
      for (const kind of ["dialog", "drawer"] as const) {
        const open = store.getState()[kind];
        if (open) close(kind, dismissed(open));
      }
    },
    subscribePrimary(post) {
      primaryListeners.add(post);
      // A subscriber gets the state already drawn at once.
      const primary = store.getState().primary;
      if (primary.revision === lastDelivered) post({ ...primary });
      return () => primaryListeners.delete(post);
    },
    actions() {
      return {
        "ui.drawer": (args, signal) => surfaces.open("drawer", readSurfaceRequest("drawer", args), signal),
        "ui.dialog": (args, signal) => surfaces.open("dialog", readSurfaceRequest("dialog", args), signal),
        "ui.toast": (args, signal) => surfaces.toast(readToastRequest(args), signal),
      };
    },
  };
  return surfaces;
}

/** The app's own open dialogs in a document: not a block surface; a drawer only when it says so. */
export function documentHasAppDialog(root: ParentNode = document): boolean {
  for (const element of root.querySelectorAll('[role="dialog"], [role="alertdialog"], dialog[open]')) {
    if (element.closest("[data-block-surface]")) continue;
    if (element instanceof HTMLDialogElement && !element.open) continue;
    if (element.getAttribute("data-state") === "closed") continue;
    return true;
  }
  return false;
}
