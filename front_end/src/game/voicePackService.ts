import { api } from "../api";
import { gameTaskLock } from "../app/services";
import { toast } from "../components/ui/Toast";
import { reportError } from "../errors/capture";
import { t } from "../i18n/t";
import { invoke } from "../ipc/core";
import { subscribe } from "../ipc/event";
import { settings } from "../settings";
import { createVoicePack } from "./voicePack";

// The program's one voice-pack controller, wired to the call layer, the API
// service, the game task lock, the toasts and the error reports. It lives
// with the game page's chunk: nothing of it loads before an Aion 2 page.

export const voicePack = createVoicePack({
  invoke: (cmd, args) => invoke(cmd, args),
  get: (path, query) => api.get(path, query),
  tokenValid: () => api.getStoredToken() !== null && api.isTokenValid(),
  subscribe: (event, handler) => subscribe(event, handler),
  acquireLock: () => (gameTaskLock.held() ? null : gameTaskLock.acquire()),
  busyText: () => t("blocker.busyElsewhere", { game: "永恒之塔2" }) ?? "",
  storage: window.localStorage,
  toast: (input) => void toast(input),
  report: (op, message, extra) => reportError(op, message, extra),
  log: (...parts) => console.warn(...parts),
  makerDomain: settings.makerDomain,
  text: (key, params) => t(key, params) ?? key,
});
