import { watchGameFiles } from "../library/localFactsStore";
import { watchBlockGameUsed } from "./blockGameUsed";
import { useEffect } from "react";
import { toast } from "../components/ui/Toast";
import { invoke } from "../ipc/core";
import { subscribe } from "../ipc/event";
import { signIn, startSignIn } from "../auth";
import { whenRead } from "./featureFlags";
import { openAccountLink } from "./navigator";
import { consent, quitFlow, rebuiltNotice, updateFlow } from "./services";
import { loadGamesList, myGames, refreshGamesListIfOld, rescan, syncRecentGames } from "../library/libraryStore";
import { checkLegacyPbzMods } from "../library/myGames";
import { theme } from "../prefs";
import { pbzHub } from "../hub";
import { pbzModsCatalog } from "../mods";

// The root view's long-lived services, started on its first mount in the
// order the window needs them; each is detached when the root unmounts.

/** Start-up session: the update check, silent sign-in, and a passive reconnect on focus, when shown and when the network returns. */
export function useStartupSession(): void {
  useEffect(() => {
    void updateFlow.checkForUpdate();
    void startSignIn();
    const passive = () => signIn.getState().reconnectNow({ passive: true });
    const onVisible = () => {
      if (document.visibilityState === "visible") passive();
    };
    const onOnline = () => {
      passive();
      void invoke("cloud_save_network_recovered").catch(() => {});
    };
    window.addEventListener("focus", passive);
    document.addEventListener("visibilitychange", onVisible);
    window.addEventListener("online", onOnline);
    return () => {
      window.removeEventListener("focus", passive);
      document.removeEventListener("visibilitychange", onVisible);
      window.removeEventListener("online", onOnline);
    };
  }, []);
}

/** Records the back end had to rebuild: one toast a page lifetime per part. */
export function useRebuiltRecordsNotice(): void {
  useEffect(() => {
    const take = () => {
      invoke<unknown>("take_rebuilt_records").then(
        async (names) => {
          const list = Array.isArray(names) ? names.filter((n): n is string => typeof n === "string") : [];
          const text = await rebuiltNotice(list);
          if (text) toast({ title: text });
        },
        () => {},
      );
    };
    take();
    return subscribe("records-rebuilt", take);
  }, []);
}

/** The quit dialog's listeners: the tray's quit item and installers the quit waits for. */
export function useQuitListeners(): void {
  useEffect(() => {
    const stopQuit = subscribe("tray://quit-requested", () => void quitFlow.requestQuit());
    const stopWaiting = subscribe<{ update?: unknown; tools?: unknown }>("lifecycle-installers-waiting", (payload) => {
      if (payload?.update === true) return;
      const tools = Array.isArray(payload?.tools) ? payload.tools.filter((n): n is string => typeof n === "string") : [];
      quitFlow.installersWaiting(tools);
    });
    return () => {
      stopQuit();
      stopWaiting();
    };
  }, []);
}

/** Consent: synced on every change of the accepted version, with one renewal prompt per version. */
export function useConsentSync(): void {
  useEffect(() => {
    let first = true;
    // A sync the back end refused is sent again at the next change or
    // request; the renewal prompt does not wait for the back end's copy.
    const sync = () =>
      consent
        .ensureConsentSynced()
        .catch((error: unknown) => console.warn("[consent] the back end did not store the agreement", error))
        .then(() => {
          if (!first) return;
          first = false;
          if (consent.takeRenewalPrompt(signIn.getState().signinModalVisible)) signIn.getState().openConsentStep();
        });
    void sync();
    return consent.store.subscribe((record, previous) => {
      if (record.acceptedVersion !== previous.acceptedVersion) void sync();
    });
  }, []);
}

function settledSignIn(limitMs: number): Promise<boolean> {
  return new Promise((resolve) => {
    const done = () => signIn.getState().sessionStatus !== "checking";
    if (done()) return resolve(signIn.getState().sessionStatus === "authenticated");
    const timer = window.setTimeout(() => finish(), limitMs);
    const stop = signIn.subscribe(() => done() && finish());
    function finish() {
      window.clearTimeout(timer);
      stop();
      resolve(signIn.getState().sessionStatus === "authenticated");
    }
  });
}

async function handleOpenRequest(request: unknown): Promise<void> {
  if (typeof request !== "object" || request === null) return;
  const open = (request as { open?: unknown }).open;
  if (open === "account-link") {
    const enabled = await new Promise<boolean>((resolve) => whenRead(10_000, resolve));
    if (!enabled) return;
    const signedIn = await settledSignIn(10_000);
    if (!(await new Promise<boolean>((resolve) => whenRead(0, resolve)))) return;
    openAccountLink();
    if (!signedIn) signIn.getState().setSigninModalVisible(true);
    return;
  }
  if (!(await settledSignIn(10_000))) signIn.getState().setSigninModalVisible(true);
}

/** Open requests from the command line or a second start. */
export function useOpenRequests(): void {
  useEffect(() => {
    invoke<unknown>("take_open_request").then((request) => void handleOpenRequest(request), () => {});
    return subscribe("app://open-request", (request) => void handleOpenRequest(request));
  }, []);
}

// The legacy VevidovORO mods check of this window: asked once, whatever
// the root's mounts.
let legacyPbzCheck: Promise<void> | null = null;

/** The games list, the machine search, the hub, the mods catalogue, the sidebar's recent games and the legacy VevidovORO mods check; the list is read again on focus when old. */
export function useLibraryStart(): void {
  useEffect(() => {
    void theme;
    void loadGamesList();
    void rescan();
    void pbzHub.load();
    void pbzModsCatalog.loadAtStart();
    const stopRecent = syncRecentGames();
    const stopFiles = watchGameFiles();
    const stopBlockUsed = watchBlockGameUsed();
    legacyPbzCheck ??= checkLegacyPbzMods(myGames, () => invoke<unknown>("mods_legacy_pbz_count"));
    const onFocus = () => refreshGamesListIfOld();
    const onVisible = () => document.visibilityState === "visible" && refreshGamesListIfOld();
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      stopRecent();
      stopFiles();
      stopBlockUsed();
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, []);
}

/**
 * The tool automation for the window's lifetime. Its code comes with the
 * tools' chunk, loaded after the main view is up; unmounting stops it and
 * clears the watched installs.
 */
export function useToolAutomation(): void {
  useChunkService(
    () => import("../game/toolAutomationStart"),
    (m) => m.startToolAutomation(),
  );
}

/**
 * A service whose code comes in a chunk of its own, run for the window's
 * lifetime: it starts once the chunk is in, unless the window went first;
 * unmounting stops it. `onLoadFailed` runs when the chunk cannot be loaded.
 * The service is started once: later renders do not start it again.
 */
export function useChunkService<M>(load: () => Promise<M>, start: (chunk: M) => () => void, onLoadFailed: () => void = () => undefined): void {
  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    void load().then(
      (chunk) => {
        if (!gone) stop = start(chunk);
      },
      () => onLoadFailed(),
    );
    return () => {
      gone = true;
      stop?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- started once for the window's lifetime
  }, []);
}
