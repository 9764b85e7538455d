// The block SDK: the programming interface of a signed block page shown in a
// frame of the main window. The page gets the frozen object `ridod`; the SDK
// binds to the host (the main window's front end) over one message port and
// carries calls, answers, events and the theme over it.
"use strict";
const HOST_ORIGIN = "ridod://localhost";
const BIND_TIMEOUT_MS = 30000;
const CALL_TIMEOUT_MS = 5000;
const MAX_PENDING_CALLS = 16;
// Calls the host answers in its own time: no page-side limit.
const HOST_TIMED = new Set([
  "ui.drawer", "ui.dialog", "account.login", "tool.open", "tool.install", "tool.update", "game.selectversion",
  "game.pickdirectory", "game.rescan", "game.findfolders", "game.selectfolder", "game.launchoptions",
  "game.setlaunchoptions", "game.compatibility", "game.launch", "game.stop", "game.close", "download.start",
  "managed.preview", "managed.apply", "managed.repair", "managed.components", "managed.mods", "save.importsources",
  "save.slots", "save.thumbnail", "save.profiles", "save.preview", "save.restore", "save.delete", "save.pickplayer",
  "config.apply", "config.undo", "config.pickdirectory", "managed.storage", "logs.export", "logs.performance",
  "cache.read", "cache.clear", "savecloud.list", "savecloud.delete", "savecloud.undodelete", "savecloud.download",
  "savecloud.upload",
]);
const EVENT_NAMES = new Set([
  "window.focused", "network.changed", "account.changed", "ui.primary", "game.changed",
  "game.foldersearchprogress", "tool.changed", "download.changed", "managed.changed", "config.changed",
  "save.changed", "savecloud.changed",
]);
const VERSION_PATTERN = /^1\.\d+\.\d+$/;
const FONT_SIZE_PATTERN = /^\d+(?:\.\d+)?px$/;
const THEME_VARIABLE_PATTERN = /^--ridod-[a-z0-9-]+$/;
const ROOT_FONT_SIZE_PROPERTY = "--ridod-root-font-size";

const unavailableError = () => ({ code: "unavailable", message: "The block connection is unavailable" });
const serializableError = () => ({ code: "invalid_params", message: "Arguments must be serializable" });

const pending = new Map();
const listeners = new Map();
let port = null;
let capabilities = new Set();
let nextCallId = 0;
let closed = false;
let themeRevision = 0;
let themeProperties = new Set();
let bindTimer = null;
let resolveReady = () => {};
const ready = new Promise((resolve) => {
  resolveReady = resolve;
});

const now = () => performance.timeOrigin + performance.now();

const whenLoaded = (fn) => {
  if (document.readyState === "loading" || !document.documentElement) {
    document.addEventListener("DOMContentLoaded", () => fn(), { once: true });
  } else {
    fn();
  }
};

const post = (type, fields) => {
  if (port) port.postMessage(Object.assign({ type }, fields));
};

const retire = () => {
  if (closed) return;
  closed = true;
  if (bindTimer !== null) clearTimeout(bindTimer);
  bindTimer = null;
  window.removeEventListener("message", onWindowMessage);
  if (port) {
    port.onmessage = null;
    try {
      port.close();
    } catch (_) {
      // Already closed.
    }
  }
  port = null;
  for (const call of pending.values()) {
    if (call.timer !== null) clearTimeout(call.timer);
    call.reject(unavailableError());
  }
  pending.clear();
  capabilities = new Set();
  listeners.clear();
  resolveReady();
};

const applyRootFontSize = (size) => {
  if (typeof size !== "string" || !FONT_SIZE_PATTERN.test(size)) return;
  const pixels = Number.parseFloat(size);
  if (!(pixels >= 14 && pixels <= 20)) return;
  const apply = () => {
    if (closed || !document.documentElement) return;
    document.documentElement.style.setProperty(ROOT_FONT_SIZE_PROPERTY, size);
  };
  if (document.documentElement) apply();
  else document.addEventListener("DOMContentLoaded", apply, { once: true });
};

const isPlainObject = (value) =>
  typeof value === "object" && value !== null && !Array.isArray(value) &&
  (Object.getPrototypeOf(value) === Object.prototype || Object.getPrototypeOf(value) === null);

const applyTheme = (theme) => {
  if (!isPlainObject(theme)) return;
  const { mode, revision, variables } = theme;
  if (mode !== "light" && mode !== "dark") return;
  if (!Number.isSafeInteger(revision) || revision <= themeRevision) return;
  if (!isPlainObject(variables)) return;
  themeRevision = revision;
  const render = () => {
    if (closed) return;
    const root = document.documentElement;
    root.setAttribute("data-theme", mode);
    root.style.setProperty("color-scheme", mode);
    const applied = new Set();
    for (const [name, value] of Object.entries(variables)) {
      if (!THEME_VARIABLE_PATTERN.test(name) || name === ROOT_FONT_SIZE_PROPERTY || typeof value !== "string") continue;
      root.style.setProperty(name, value);
      applied.add(name);
    }
    for (const name of themeProperties) {
      if (!applied.has(name)) root.style.removeProperty(name);
    }
    themeProperties = applied;
    whenLoaded(() => {
      if (!closed) post("theme-applied", { revision });
    });
  };
  if (document.documentElement) render();
  else document.addEventListener("DOMContentLoaded", render, { once: true });
};

const deliver = (name, value) => {
  const handlers = listeners.get(name);
  if (!handlers || !capabilities.has(name)) return;
  for (const handler of Array.from(handlers)) {
    if (!handlers.has(handler)) continue;
    try {
      handler(value);
    } catch (error) {
      if (typeof window.reportError === "function") window.reportError(error);
    }
  }
  if (name === "ui.primary" && isPlainObject(value) && Number.isSafeInteger(value.revision)) {
    const samePort = port;
    const acknowledge = () => {
      if (!closed && port === samePort) post("primary-applied", { revision: value.revision });
    };
    if (typeof window.requestAnimationFrame === "function") {
      window.requestAnimationFrame(() => window.requestAnimationFrame(acknowledge));
    } else {
      acknowledge();
    }
  }
};

const onPortMessage = (event) => {
  if (closed) return;
  const data = event.data;
  if (typeof data !== "object" || data === null) return;
  switch (data.type) {
    case "closed":
      retire();
      break;
    case "root-font-size":
      applyRootFontSize(data.size);
      break;
    case "theme":
      applyTheme(data.theme);
      break;
    case "event":
      deliver(data.name, data.value);
      break;
    case "result": {
      const call = pending.get(data.id);
      if (!call) return;
      if (call.timer !== null) clearTimeout(call.timer);
      pending.delete(data.id);
      if (data.error !== undefined && data.error !== null) call.reject(data.error);
      else call.resolve(data.value);
      break;
    }
    default:
      break;
  }
};

function onWindowMessage(event) {
  if (closed || port) return;
  if (event.source !== window.parent || event.origin !== HOST_ORIGIN) return;
  const data = event.data;
  if (typeof data !== "object" || data === null || data.type !== "ridod:bind") return;
  if (typeof data.version !== "string" || !VERSION_PATTERN.test(data.version)) return;
  if (!event.ports || event.ports.length !== 1 || !Array.isArray(data.capabilities)) return;
  const receivedAt = now();
  window.removeEventListener("message", onWindowMessage);
  if (bindTimer !== null) clearTimeout(bindTimer);
  bindTimer = null;
  port = event.ports[0];
  capabilities = new Set(data.capabilities.filter((c) => typeof c === "string"));
  port.onmessage = onPortMessage;
  if (data.reportTiming === true) post("bind-received", { receivedAt });
  applyRootFontSize(data.rootFontSize);
  applyTheme(data.theme);
  for (const name of listeners.keys()) {
    if (capabilities.has(name)) post("listen", { name, enabled: true });
  }
  resolveReady();
  window.dispatchEvent(new Event("ridod-ready"));
}

const call = async (name, args) => {
  await ready;
  if (!port || closed || pending.size >= MAX_PENDING_CALLS) throw unavailableError();
  const id = ++nextCallId;
  return new Promise((resolve, reject) => {
    const entry = { resolve, reject, timer: null };
    if (!HOST_TIMED.has(name)) {
      entry.timer = setTimeout(() => {
        pending.delete(id);
        reject(unavailableError());
      }, CALL_TIMEOUT_MS);
    }
    pending.set(id, entry);
    try {
      port.postMessage({ type: "call", id, name, args });
    } catch (_) {
      if (entry.timer !== null) clearTimeout(entry.timer);
      pending.delete(id);
      reject(serializableError());
    }
  });
};

const on = (name, handler) => {
  const bound = port !== null;
  if (name === "game.changed") {
    if (typeof handler !== "function") throw { code: "invalid_params", message: "Pass a game state handler" };
    if (closed) throw unavailableError();
    if (bound && !capabilities.has(name)) {
      throw { code: "not_permitted", message: "The game permission is required" };
    }
  }
  const nothing = () => {};
  if (closed || !EVENT_NAMES.has(name) || typeof handler !== "function") return nothing;
  if (bound && !capabilities.has(name)) return nothing;
  const wrapper = (value) => handler(value);
  let handlers = listeners.get(name);
  if (!handlers) {
    handlers = new Set();
    listeners.set(name, handlers);
  }
  const first = handlers.size === 0;
  handlers.add(wrapper);
  if (first && port && capabilities.has(name)) post("listen", { name, enabled: true });
  return () => {
    const current = listeners.get(name);
    if (!current || !current.delete(wrapper)) return;
    if (current.size === 0) {
      listeners.delete(name);
      if (!closed && port && capabilities.has(name)) post("listen", { name, enabled: false });
    }
  };
};

bindTimer = setTimeout(retire, BIND_TIMEOUT_MS);
window.addEventListener("message", onWindowMessage);
window.addEventListener("pagehide", retire, { once: true });
Object.defineProperty(window, "ridod", {
  value: Object.freeze({
    can: (name) => capabilities.has(name),
    call,
    on,
  }),
  writable: false,
  enumerable: false,
  configurable: false,
});
if (window.parent !== window) {
  window.parent.postMessage({ type: "ridod:ready", acceptsTheme: true, sentAt: now() }, HOST_ORIGIN);
}
