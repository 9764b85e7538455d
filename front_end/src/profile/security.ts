import { createStore } from "zustand/vanilla";
import type { BindingApi } from "./bindings";
import type { Capabilities } from "./profileModel";

// The login-devices dialog: the devices signed in to the account and the
// recent logins, each a list read 20 at a time by cursor, and signing the
// other devices out. A reset (the dialog closing) voids every answer of a
// request started before it.

export interface DeviceEntry {
  deviceRef: string;
  kind: string;
  clientLabel: string;
  current: boolean;
  signedInAt: number | null;
  lastSeenAt: number | null;
}

export interface LoginEntry {
  at: number | null;
  method: string;
  region: string;
  clientLabel: string;
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
const str = (v: unknown) => (typeof v === "string" ? v : "");

export function readDevice(raw: unknown): DeviceEntry {
  const d = (typeof raw === "object" && raw !== null ? raw : {}) as Record<string, unknown>;
  return { deviceRef: str(d.deviceRef), kind: str(d.kind), clientLabel: str(d.clientLabel), current: d.current === true, signedInAt: num(d.signedInAt), lastSeenAt: num(d.lastSeenAt) };
}

export function readLogin(raw: unknown): LoginEntry {
  const l = (typeof raw === "object" && raw !== null ? raw : {}) as Record<string, unknown>;
  return { at: num(l.at), method: str(l.method), region: str(l.region), clientLabel: str(l.clientLabel) };
}

export type DeviceName = { key: string; version?: string };

/** The name a device or login entry is shown with, as a dictionary key and its version. */
export function deviceName(entry: { kind?: string; clientLabel: string; current?: boolean }): DeviceName {
  if (entry.kind === "tool") return { key: "security.device.tool" };
  if (entry.kind === "gta6_web") return { key: "security.device.gta6Web" };
  const label = entry.clientLabel.trim();
  for (const [prefix, key] of [
    ["desktop/", "security.device.desktop"],
    ["android/", "security.device.android"],
    ["ios/", "security.device.ios"],
  ] as const) {
    if (label.startsWith(prefix)) {
      const version = label.slice(prefix.length).replace(/^[vV]/, "");
      if (version !== "") return { key, version };
    }
  }
  return { key: entry.current ? "security.device.thisDesktop" : "security.device.unnamed" };
}

const two = (n: number) => String(n).padStart(2, "0");

/** Unix seconds as local "YYYY-MM-DD hh:mm"; null when the value is not a finite number. */
export function securityTime(seconds: number | null): string | null {
  if (seconds === null || !Number.isFinite(seconds)) return null;
  const d = new Date(seconds * 1000);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function loginMethodKey(method: string): string {
  return method === "password" || method === "phone" || method === "wechat" ? `security.login.method.${method}` : "security.login.method.other";
}

/** Which tabs the dialog has: devices with a device capability, logins with the history. */
export function securityTabs(c: Capabilities): Array<"devices" | "logins"> {
  const tabs: Array<"devices" | "logins"> = [];
  if (c.sessions || c.logoutOthers) tabs.push("devices");
  if (c.loginHistory) tabs.push("logins");
  return tabs;
}

export interface PagedList<T> {
  entries: T[];
  nextCursor: string | null;
  loading: boolean;
  loadingMore: boolean;
  loaded: boolean;
  error: string | null;
}

const emptyList = <T>(): PagedList<T> => ({ entries: [], nextCursor: null, loading: false, loadingMore: false, loaded: false, error: null });

export interface SecurityState {
  devices: PagedList<DeviceEntry>;
  logins: PagedList<LoginEntry>;
  loggingOutOthers: boolean;
  logoutOthersError: { message: string; hint?: string } | null;
}

export const SECURITY_PAGE_SIZE = 20;

export interface SecurityDeps {
  api: BindingApi;
  networkText: string;
  toast: (title: string) => void;
  /** A 404 answer: the capabilities are read again. */
  rereadCapabilities: () => void;
}

function errorOf(error: unknown, networkText: string): { message: string; status?: unknown; code?: unknown } {
  const e = (typeof error === "object" && error !== null ? error : {}) as { message?: unknown; status?: unknown; code?: unknown };
  return { message: typeof e.message === "string" && e.message !== "" ? e.message : networkText, status: e.status, code: e.code };
}

export function createSecurityLists(deps: SecurityDeps) {
  const store = createStore<SecurityState>()(() => ({ devices: emptyList(), logins: emptyList(), loggingOutOthers: false, logoutOthersError: null }));
  let resets = 0;
  const load = async (which: "devices" | "logins", more: boolean) => {
    const list = store.getState()[which];
    if (list.loading || list.loadingMore) return;
    if (more && list.nextCursor === null) return;
    const mine = resets;
    const set = (patch: Partial<PagedList<DeviceEntry | LoginEntry>>) => store.setState((s) => ({ [which]: { ...s[which], ...patch } }) as Partial<SecurityState>);
    set(more ? { loadingMore: true, error: null } : { loading: true, error: null });
    try {
      const query: Record<string, string | number> = { limit: SECURITY_PAGE_SIZE };
      if (more && list.nextCursor !== null) query.cursor = list.nextCursor;
      const answer = (await deps.api.get<{ entries?: unknown; nextCursor?: unknown }>(`users/account/security/${which === "devices" ? "sessions" : "logins"}`, query)) ?? {};
      if (mine !== resets) return;
      const raw: unknown[] = Array.isArray(answer.entries) ? answer.entries : [];
      const read: Array<DeviceEntry | LoginEntry> = which === "devices" ? raw.map(readDevice) : raw.map(readLogin);
      const nextCursor = typeof answer.nextCursor === "string" && answer.nextCursor !== "" ? answer.nextCursor : null;
      set({ entries: more ? [...(store.getState()[which].entries as Array<DeviceEntry | LoginEntry>), ...read] : read, nextCursor, loading: false, loadingMore: false, loaded: true });
    } catch (failure) {
      if (mine !== resets) return;
      const e = errorOf(failure, deps.networkText);
      set({ loading: false, loadingMore: false, error: e.message });
      if (e.status === 404) deps.rereadCapabilities();
    }
  };
  return {
    store,
    /** Loads the first page once (again after a reset or a first-page error). */
    open: (which: "devices" | "logins") => {
      const list = store.getState()[which];
      if (list.loaded || list.loading) return Promise.resolve();
      return load(which, false);
    },
    reload: (which: "devices" | "logins") => {
      store.setState((s) => ({ [which]: { ...s[which], loaded: false } }) as Partial<SecurityState>);
      return load(which, false);
    },
    loadMore: (which: "devices" | "logins") => load(which, true),
    logoutOthers: async () => {
      if (store.getState().loggingOutOthers) return;
      const mine = resets;
      store.setState({ loggingOutOthers: true, logoutOthersError: null });
      try {
        const answer = (await deps.api.post<{ revokedCount?: unknown }>("users/signin/logout-others", {})) ?? {};
        if (mine !== resets) return;
        store.setState({ loggingOutOthers: false });
        deps.toast(typeof answer.revokedCount === "number" && answer.revokedCount > 0 ? "security.logoutOthers.done" : "security.logoutOthers.none");
        await load("devices", false);
      } catch (failure) {
        if (mine !== resets) return;
        const e = errorOf(failure, deps.networkText);
        const unknown = e.status === 503 && (e.code === "COMMIT_UNKNOWN" || e.code === "ROLLBACK_UNKNOWN");
        store.setState({ loggingOutOthers: false, logoutOthersError: unknown ? { message: e.message, hint: "security.logoutOthers.unknown" } : { message: e.message } });
        if (e.status === 404) deps.rereadCapabilities();
        if (unknown) await load("devices", false);
      }
    },
    reset: () => {
      resets += 1;
      store.setState({ devices: emptyList(), logins: emptyList(), loggingOutOthers: false, logoutOthersError: null });
    },
  };
}
