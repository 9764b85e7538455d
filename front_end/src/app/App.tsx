import { GameClosePrompt } from "../blocks/GameClosePrompt";
import { HostChoice } from "../blocks/HostChoice";
import { lazy, Suspense, useCallback, useEffect, useMemo, useState } from "react";
import { BlockFrameHost } from "../blocks/BlockFrameHost";
import { useBlockPeeks } from "../blocks/useBlockPeeks";
import { BLOCK_GAMES } from "../blocks/frameHost";
import { ErrorBoundary } from "../errors/ErrorBoundary";
import { ToastViewport } from "../components/ui/Toast";
import { refresh, useFeatureFlags } from "./featureFlags";
import { goLibrary, reconcileGta6Placeholder, rememberedRegion, setAccountLinkSource, useGamesStore } from "./navigator";
import { useRestoreLaunchWait } from "./restoreWait";
import { resolveRoute, useRouteStore, type Route } from "./route";
import { Sidebar } from "./Sidebar";
import { useSettingsDialog } from "./dialogs";
import { FeedbackDialog } from "../feedback/FeedbackDialog";
import { TitleBar } from "./TitleBar";
import { QuitDialog } from "./QuitDialog";
import { UpdateDialog } from "./UpdateDialog";
import { useConsentSync, useLibraryStart, useOpenRequests, useQuitListeners, useRebuiltRecordsNotice, useStartupSession, useToolAutomation, useChunkService } from "./rootServices";
import { useSignIn } from "../auth";

// Pages and dialogs are loaded when first opened, so the main view stays small.
const SignInDialog = lazy(() => import("../auth/SignInDialog"));
const HomePage = lazy(() => import("../pages/HomePage"));
const GamePage = lazy(() => import("../pages/GamePage"));
const PlaceholderPage = lazy(() => import("../pages/PlaceholderPage"));
const SettingsDialog = lazy(() => import("../pages/SettingsDialog"));
const AccountLinkPage = lazy(() => import("../pages/AccountLinkPage"));

setAccountLinkSource(() => useFeatureFlags.getState().enabled);

/**
 * The tool list for the whole run, and the account-link flag read after it.
 * The tools' code is loaded with it, after the main view is up.
 */
function useAccountLinkFlag(): void {
  useChunkService(
    () => import("../game/toolListStart"),
    (m) => m.startToolListWatch(),
    () => void refresh(),
  );
}

function useShownRoute(): Route {
  const route = useRouteStore((s) => s.route);
  const games = useGamesStore((s) => s.games);
  const accountLinkEnabled = useFeatureFlags((s) => s.enabled);
  const shown = useMemo(() => resolveRoute(route, { games, accountLinkEnabled, rememberedRegion }), [route, games, accountLinkEnabled]);
  useEffect(() => {
    if (route.kind === "accountLink" && !accountLinkEnabled) goLibrary();
  }, [route, accountLinkEnabled]);
  useEffect(() => {
    reconcileGta6Placeholder();
  }, [route, games]);
  return shown;
}

function Page({ shown }: { shown: Route }) {
  // Each page sits in its own error boundary so a failing page leaves the
  // title bar, sidebar and overlays usable.
  switch (shown.kind) {
    case "game":
      return (
        <ErrorBoundary key={`${shown.game}:${shown.regionId}`} game={{ key: shown.game, region: String(shown.regionId) }}>
          <Suspense fallback={null}>
            {BLOCK_GAMES.has(shown.game) ? (
              <BlockFrameHost
                game={shown.game}
                legacyMods={shown.game === "pbz" ? <GamePage game={shown.game} regionId={shown.regionId} view="mods" /> : undefined}
              >
                <GamePage game={shown.game} regionId={shown.regionId} />
              </BlockFrameHost>
            ) : (
              <GamePage game={shown.game} regionId={shown.regionId} />
            )}
          </Suspense>
        </ErrorBoundary>
      );
    case "placeholder":
      return (
        <ErrorBoundary key={`placeholder:${shown.name}`}>
          <Suspense fallback={null}>
            <PlaceholderPage game={shown.name} />
          </Suspense>
        </ErrorBoundary>
      );
    case "accountLink":
      return (
        <ErrorBoundary key="accountLink">
          <Suspense fallback={null}>
            <AccountLinkPage />
          </Suspense>
        </ErrorBoundary>
      );
    default:
      return (
        <ErrorBoundary key="library">
          <Suspense fallback={null}>
            <HomePage />
          </Suspense>
        </ErrorBoundary>
      );
  }
}

/** The sign-in dialog's chunk is loaded the first time the dialog opens. */
function SignInOverlay() {
  const visible = useSignIn((s) => s.signinModalVisible);
  const [wanted, setWanted] = useStateOnce(visible);
  useEffect(() => {
    if (visible) setWanted();
  }, [visible, setWanted]);
  return wanted ? (
    <Suspense fallback={null}>
      <SignInDialog />
    </Suspense>
  ) : null;
}

function SettingsOverlay() {
  const open = useSettingsDialog((s) => s.open);
  const [wanted, setWanted] = useStateOnce(open);
  useEffect(() => {
    if (open) setWanted();
  }, [open, setWanted]);
  return wanted ? (
    <Suspense fallback={null}>
      <SettingsDialog />
    </Suspense>
  ) : null;
}

/** A flag that turns on once and stays on. */
function useStateOnce(initial: boolean): [boolean, () => void] {
  const [on, setOn] = useState(initial);
  const turnOn = useCallback(() => setOn(true), []);
  return [on, turnOn];
}

/** The main window's root: title bar, sidebar, page area and the window-wide overlays. */
export default function App() {
  useStartupSession();
  useLibraryStart();
  useRebuiltRecordsNotice();
  useRestoreLaunchWait();
  const shown = useShownRoute();
  useAccountLinkFlag();
  useQuitListeners();
  useConsentSync();
  useToolAutomation();
  useOpenRequests();
  useBlockPeeks(shown.kind === "library");
  return (
    <div className="shell">
      <TitleBar />
      <div className="shell__row">
        <Sidebar shown={shown} />
        <main className="shell__page">
          <Page shown={shown} />
        </main>
      </div>
      <SettingsOverlay />
      <SignInOverlay />
      <FeedbackDialog />
      <ToastViewport />
      <QuitDialog />
      <GameClosePrompt />
      <HostChoice />
      <UpdateDialog />
    </div>
  );
}
