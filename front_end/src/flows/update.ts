import { createStore, type StoreApi } from "zustand/vanilla";

// The program's update: the signed feed checked at start and from the
// settings dialog, the package downloaded with progress, the back end's
// preparation (tools quit, reports out) and the install and relaunch. One
// store, one found update (its handle) at a time.
//
// The back end says with the offer where the running copy stands. A copy
// in a system location never replaces itself, so its offer takes the
// manual road from the start: nothing is downloaded, no tool is stopped,
// nothing is reported, and the dialog leads to the web site's download.

export interface UpdateAgreement {
  version: string;
  summary: string[];
}

export interface UpdateState {
  checking: boolean;
  available: boolean;
  downloading: boolean;
  progress: number;
  version: string;
  notes: string;
  error: string | null;
  blockedByToolInstall: boolean;
  toolsQuit: boolean;
  lastCheck: null | "latest" | "available" | "failed";
  agreement: UpdateAgreement | null;
  /** "install" when the program can replace itself, "manual" for a copy in a system location. */
  road: UpdateRoad;
}

export type UpdateRoad = "install" | "manual";

/** What the shell's feed check answers for a newer release. */
export interface FoundUpdate {
  rid: number;
  version: string;
  body?: string | null;
  rawJson?: Record<string, unknown> | null;
  /** Where the running copy stands: "userOwned" (it replaces itself) or "system". */
  installPlace?: string;
}

/** The road of an offer, by the place the back end gives the running copy. */
export function roadOf(found: FoundUpdate): UpdateRoad {
  return found.installPlace === "system" ? "manual" : "install";
}

export type DownloadEvent =
  | { event: "Started"; data?: { contentLength?: number } }
  | { event: "Progress"; data?: { chunkLength?: number } }
  | { event: "Finished" };

export interface UpdateFeedShell {
  check: () => Promise<FoundUpdate | null>;
  download: (rid: number, onEvent: (event: DownloadEvent) => void) => Promise<void>;
  install: (rid: number) => Promise<void>;
  close: (rid: number) => Promise<void>;
  relaunch: () => Promise<void>;
}

export interface UpdateDeps {
  shell: UpdateFeedShell;
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  /** Waits for the consent start-up read, then gives the accepted identifier. */
  acceptedConsent: () => Promise<string | null>;
  /** The accepted identifier as the page holds it now. */
  acceptedConsentNow: () => string | null;
  setAutomationSuspended: (suspended: boolean) => void;
  /** The time the agreement is accepted at, staged with it. */
  now: () => Date;
  report: (op: "update.agreement" | "update.download" | "update.prepare" | "update.install", error: unknown) => void;
}

export interface UpdateFlow {
  store: StoreApi<UpdateState>;
  checkForUpdate: () => Promise<"latest" | "available" | "failed">;
  downloadAndInstall: () => Promise<void>;
  dismiss: () => void;
  /** Whether installing needs the release's agreement accepted first. */
  agreementNeeded: () => boolean;
}

export const AGREEMENT_INVALID = "更新协议说明格式不正确，请稍后再试。";

const CONTROL = /[\u0000-\u001f\u007f]/;

function cleanLine(value: unknown, limit: number): string | null {
  if (typeof value !== "string") return null;
  if (value.length === 0 || value.trim() !== value || CONTROL.test(value)) return null;
  if ([...value].length > limit) return null;
  return value;
}

/** The release's agreement: none when absent, an error when malformed. */
export function readAgreement(raw: Record<string, unknown> | null | undefined): UpdateAgreement | null {
  const entry = raw?.agreement;
  if (entry === undefined || entry === null) return null;
  if (typeof entry !== "object" || Array.isArray(entry)) throw new Error(AGREEMENT_INVALID);
  const record = entry as Record<string, unknown>;
  const version = cleanLine(record.version, 200);
  const summary = record.summary;
  if (version === null || !Array.isArray(summary) || summary.length < 1 || summary.length > 3) {
    throw new Error(AGREEMENT_INVALID);
  }
  const lines = summary.map((line) => cleanLine(line, 30));
  if (lines.some((line) => line === null)) throw new Error(AGREEMENT_INVALID);
  return { version, summary: lines as string[] };
}

/** An error as the dialog shows it: its message, JSON for another object, else text. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "object" && error !== null) {
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return String(error);
}

function isBusyAnswer(value: unknown): boolean {
  return typeof value === "object" && value !== null && (value as { kind?: unknown }).kind === "busy";
}

const idle = (): UpdateState => ({
  checking: false,
  available: false,
  downloading: false,
  progress: 0,
  version: "",
  notes: "",
  error: null,
  blockedByToolInstall: false,
  toolsQuit: false,
  lastCheck: null,
  agreement: null,
  road: "install",
});

export function createUpdateFlow(deps: UpdateDeps): UpdateFlow {
  const store = createStore<UpdateState>()(idle);
  let handle: FoundUpdate | null = null;
  let downloaded = false;
  let running: Promise<"latest" | "available" | "failed"> | null = null;

  const closeQuietly = (found: FoundUpdate) => void deps.shell.close(found.rid).catch(() => undefined);

  function agreementNeeded(): boolean {
    const agreement = store.getState().agreement;
    return agreement !== null && agreement.version !== deps.acceptedConsentNow();
  }

  async function runCheck(): Promise<"latest" | "available" | "failed"> {
    store.setState({ checking: true });
    try {
      const steamBuild = await deps.invoke<boolean>("account_link_steam_enabled");
      const found = steamBuild === true ? null : await deps.shell.check();
      if (found === null) {
        store.setState({ lastCheck: "latest" });
        return "latest";
      }
      let agreement: UpdateAgreement | null;
      try {
        agreement = readAgreement(found.rawJson);
      } catch (error) {
        closeQuietly(found);
        throw error;
      }
      if (handle !== null && handle.version === found.version && downloaded) {
        closeQuietly(found);
      } else {
        if (handle !== null) closeQuietly(handle);
        handle = found;
        downloaded = false;
      }
      store.setState({
        agreement,
        available: true,
        version: found.version,
        notes: typeof found.body === "string" ? found.body : "",
        error: null,
        blockedByToolInstall: false,
        toolsQuit: false,
        progress: downloaded ? 100 : 0,
        lastCheck: "available",
        road: roadOf(found),
      });
      return "available";
    } catch {
      store.setState({ lastCheck: "failed" });
      return "failed";
    } finally {
      store.setState({ checking: false });
    }
  }

  function checkForUpdate(): Promise<"latest" | "available" | "failed"> {
    if (store.getState().downloading) return Promise.resolve("available");
    if (running) return running;
    running = runCheck().finally(() => {
      running = null;
    });
    return running;
  }

  function fail(op: Parameters<UpdateDeps["report"]>[0], error: unknown, extra: Partial<UpdateState> = {}) {
    deps.report(op, error);
    store.setState({ downloading: false, error: errorText(error), ...extra });
  }

  async function downloadAndInstall(): Promise<void> {
    const found = handle;
    if (found === null || store.getState().downloading) return;
    // A copy that can never install the release fetches nothing and stops nothing.
    if (store.getState().road === "manual") return;
    const mustAccept = agreementNeeded();
    store.setState({ downloading: true, error: null, blockedByToolInstall: false, toolsQuit: false, progress: downloaded ? 100 : 0 });

    if (mustAccept) {
      const agreement = store.getState().agreement!;
      try {
        const accepted = await deps.acceptedConsent();
        if (accepted !== agreement.version) {
          // The back end keeps the acceptance as given: its time is the moment the player accepted, in RFC 3339.
          await deps.invoke("ext_consent_stage_update", { version: agreement.version, at: deps.now().toISOString() });
        }
      } catch (error) {
        return fail("update.agreement", error);
      }
    }

    if (!downloaded) {
      let total = 0;
      let done = 0;
      try {
        await deps.shell.download(found.rid, (event) => {
          if (event.event === "Started") {
            total = event.data?.contentLength ?? 0;
          } else if (event.event === "Progress") {
            done += event.data?.chunkLength ?? 0;
            if (total > 0) store.setState({ progress: Math.min(99, Math.round((done * 100) / total)) });
          } else {
            store.setState({ progress: 100 });
          }
        });
      } catch (error) {
        return fail("update.download", error);
      }
      downloaded = true;
      store.setState({ progress: 100 });
    }

    deps.setAutomationSuspended(true);
    let quitTools = 0;
    try {
      const answer = await deps.invoke<{ kind?: string; quitTools?: number }>("lifecycle_prepare_update");
      if (isBusyAnswer(answer)) {
        deps.setAutomationSuspended(false);
        store.setState({ downloading: false, blockedByToolInstall: true });
        return;
      }
      quitTools = typeof answer?.quitTools === "number" ? answer.quitTools : 0;
    } catch (error) {
      if (isBusyAnswer(error)) {
        deps.setAutomationSuspended(false);
        store.setState({ downloading: false, blockedByToolInstall: true });
        return;
      }
      deps.report("update.prepare", error);
      await deps.invoke("lifecycle_cancel_update").catch(() => undefined);
      deps.setAutomationSuspended(false);
      store.setState({ downloading: false, error: errorText(error) });
      return;
    }

    try {
      await deps.shell.install(found.rid);
      downloaded = false;
      await deps.shell.relaunch();
    } catch (error) {
      let text = errorText(error);
      try {
        await deps.invoke("lifecycle_cancel_update");
      } catch (cancelError) {
        text += "\n" + errorText(cancelError);
      }
      deps.setAutomationSuspended(false);
      deps.report("update.install", error);
      store.setState({ downloading: false, error: text, toolsQuit: quitTools > 0 });
    }
  }

  function dismiss(): void {
    if (store.getState().downloading) return;
    if (!downloaded && handle !== null) {
      closeQuietly(handle);
      handle = null;
    }
    store.setState({
      available: false,
      version: "",
      notes: "",
      agreement: null,
      error: null,
      blockedByToolInstall: false,
      toolsQuit: false,
      progress: 0,
      road: "install",
    });
  }

  return { store, checkForUpdate, downloadAndInstall, dismiss, agreementNeeded };
}
