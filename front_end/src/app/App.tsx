import { useEffect, useMemo } from "react";
import { BlockFrameHost } from "../blocks/BlockFrameHost";
import { BLOCK_GAMES } from "../blocks/frameHost";
import { ErrorBoundary } from "../errors/ErrorBoundary";
import { ToastViewport } from "../components/ui/Toast";
import { refresh, useFeatureFlags } from "./featureFlags";
import { goLibrary, reconcileGta6Placeholder, rememberedRegion, setAccountLinkSource, useGamesStore } from "./navigator";
import { useRestoreLaunchWait } from "./restoreWait";
import { resolveRoute, useRouteStore, type Route } from "./route";
import { Sidebar } from "./Sidebar";
import { TitleBar } from "./TitleBar";

setAccountLinkSource(() => useFeatureFlags.getState().enabled);

function useAccountLinkFlag(): void {
  useEffect(() => {
    void refresh();
    const onFocus = () => {
      if (useFeatureFlags.getState().readComplete) void refresh();
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, []);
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
  // The pages themselves are built on this frame; each sits in its own
  // error boundary so a failing page leaves the title bar and sidebar usable.
  switch (shown.kind) {
    case "game":
      return (
        <ErrorBoundary key={`${shown.game}:${shown.regionId}`} game={{ key: shown.game, region: String(shown.regionId) }}>
          <section className="page" data-page="game" data-game={shown.game}>
            {BLOCK_GAMES.has(shown.game) ? <BlockFrameHost game={shown.game} /> : null}
          </section>
        </ErrorBoundary>
      );
    case "placeholder":
      return (
        <ErrorBoundary key={`placeholder:${shown.name}`}>
          <section className="page" data-page="placeholder" data-game={shown.name} />
        </ErrorBoundary>
      );
    case "accountLink":
      return (
        <ErrorBoundary key="accountLink">
          <section className="page" data-page="accountLink" />
        </ErrorBoundary>
      );
    default:
      return <section className="page" data-page="library" />;
  }
}

/** The main window's root: title bar, sidebar, page area and the window-wide overlays. */
export default function App() {
  useRestoreLaunchWait();
  const shown = useShownRoute();
  useAccountLinkFlag();
  return (
    <div className="shell">
      <TitleBar />
      <div className="shell__row">
        <Sidebar shown={shown} />
        <main className="shell__page">
          <Page shown={shown} />
        </main>
      </div>
      <ToastViewport />
    </div>
  );
}
