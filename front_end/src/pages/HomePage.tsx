import { useEffect, useMemo, useState } from "react";
import { Pin, PinOff, RefreshCw } from "lucide-react";
import { useStore } from "zustand";
import { Art } from "../components/ui/Art";
import { Button } from "../components/ui/Button";
import { Notice } from "../components/ui/Notice";
import { Progress } from "../components/ui/Progress";
import { Skeleton } from "../components/ui/Spinner";
import { GAME_NAMES, type GameKey } from "../app/games";
import { openGame, openPlaceholder, rememberedRegion } from "../app/navigator";
import { t } from "../i18n/t";
import { builtInGamesList, classify, displayName, homePromos, nextPromoChange, type PromoRegions } from "../library/gamesList";
import { gamesListLoaded, loadCover, loadGamesList, myGames, rescan, useLibrary } from "../library/libraryStore";
import { BUILT_IN_REGIONS, entryRegion, isTaiwanRegion, type Region } from "../library/regions";
import { homeSections, libraryRows, type LibraryRow, type OtherRegion } from "../library/rows";
import { formatSize } from "../library/facts";
import { useLocalFacts } from "../library/localFactsStore";
import { rowTools, toolBadges } from "../library/toolBadges";
import { catalogRegionId, homeEntry, homeLocalizationStatus, type LocalizationState } from "../game/localization";
import { localizationOf, toolStore } from "../game/services";
import { toolFeatures, type ToolsState } from "../game/tools";
import { signIn } from "../auth";
import { PromoCarousel } from "./PromoCarousel";
import "./pages.css";

function Cover({ game }: { game: GameKey }) {
  const cover = useLibrary((s) => s.covers[game]);
  useEffect(() => loadCover(game), [game]);
  return <Art sources={[cover]} className="game-card__cover" fallback={<div className="game-card__cover game-card__cover--empty" aria-hidden="true" />} />;
}

function ToolBadges({ row }: { row: LibraryRow }) {
  const { shown, more } = toolBadges(row.tools);
  if (shown.length === 0) return null;
  return (
    <span className="game-card__tools">
      {shown.map((tool) => (
        <span key={tool.key} className="tool-badge" title={tool.name}>
          {tool.icon ? <img src={tool.icon} alt="" /> : null}
          {tool.name}
        </span>
      ))}
      {more > 0 ? <span className="tool-badge" title={t("game.tools.more", { n: more }) ?? undefined}>+{more}</span> : null}
    </span>
  );
}

function LocalCard({ row }: { row: LibraryRow }) {
  const pinned = useStore(myGames.store, (s) => s.entries.some((e) => e.game === row.game && e.regionId === row.regionId && e.pinned));
  // A region whose localization is not offered says nothing of one.
  const offersLocalization = row.tools.some((tool) => tool.key === "localization" && tool.status === "available");
  const status =
    row.status === "lead"
      ? t("home.local.needDir")
      : offersLocalization && row.localization
        ? t(row.localization.key, { version: row.localization.version ?? "" })
        : null;
  const facts = useLocalFacts(row.game, row.status === "found" ? row.installRoot : null);
  return (
    <li className="game-card" data-game={row.game} data-region={row.regionId}>
      <button type="button" className="game-card__open" onClick={() => openGame(row.game, row.regionId)}>
        <Cover game={row.game} />
        <span className="game-card__platform">{row.platformName}</span>
        <span className="game-card__title">{[row.gameName, row.regionName].join(" · ")}</span>
        {status ? <span className="game-card__status">{status}</span> : null}
        {facts?.sizeBytes != null ? <span className="game-card__size">{formatSize(facts.sizeBytes)}</span> : null}
        <ToolBadges row={row} />
      </button>
      <button
        type="button"
        className="game-card__pin"
        aria-label={(pinned ? t("nav.unpin") : t("nav.pin")) ?? ""}
        onClick={() => myGames.pin(row.game, row.regionId, !pinned)}
      >
        {pinned ? <PinOff aria-hidden="true" /> : <Pin aria-hidden="true" />}
      </button>
    </li>
  );
}

/**
 * The regions a promotion may lead to: a game's loaded catalogue regions
 * when there are any, else its built-in ones, never one this program does
 * not support.
 */
function promoRegions(localizations: Partial<Record<string, LocalizationState>>): PromoRegions {
  const regionsOf = (game: GameKey): readonly Region[] => {
    const loaded = localizations[game]?.catalog.data?.regions ?? [];
    return loaded.length > 0 ? loaded.map((r) => ({ id: r.id, name: r.name, key: r.key ?? undefined })) : BUILT_IN_REGIONS[game];
  };
  return {
    offered: (game, regionId) => regionsOf(game).some((r) => r.id === regionId && !isTaiwanRegion(r)),
    belongs: (game, regionId) => regionsOf(game).some((r) => r.id === regionId),
    entryRegion: (game) => entryRegion(regionsOf(game), rememberedRegion(game) || null, localizations[game]?.regionId ?? null),
    catalogueRegion: (game, regionId) => {
      const client = BUILT_IN_REGIONS[game].find((r) => r.id === regionId)?.client;
      return catalogRegionId(localizations[game]?.catalog.data ?? null, regionId, client) ?? regionId;
    },
  };
}

/** Draws the page again when the next promotion starts or ends. */
function usePromoClock(entries: Parameters<typeof nextPromoChange>[0]): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const next = nextPromoChange(entries, now);
    if (next === null) return undefined;
    const wait = next - Date.now();
    // A timer holds at most about 24.8 days; a later change is waited for in steps.
    const step = Math.min(wait, 2 ** 31 - 1);
    // A timer may fire while the wall clock still reads a moment before the
    // change (it runs by another clock, and the wall clock can be set back):
    // once the whole wait is over the page is drawn as of the change, so it
    // never waits again for a clock that may read the same as before.
    const timer = setTimeout(() => setNow(step === wait ? Math.max(Date.now(), next) : Date.now()), step);
    return () => clearTimeout(timer);
  }, [entries, now]);
  return now;
}

const LOCALIZED_GAMES = ["lostark", "throneAndLiberty", "poe1", "aion2", "poe2"] as const;

/** Starts the tool list and every game's localization catalogue, and follows their states. */
function useLocalizationStates(): Partial<Record<string, LocalizationState>> {
  const [states, setStates] = useState<Partial<Record<string, LocalizationState>>>({});
  useEffect(() => {
    void toolStore.refreshIfStale();
    const stops = LOCALIZED_GAMES.map((game) => {
      const controller = localizationOf(game)!;
      if (controller.store.getState().catalog.status === "idle") void controller.init();
      const take = (state: LocalizationState) => setStates((s) => ({ ...s, [game]: state }));
      take(controller.store.getState());
      return controller.store.subscribe(take);
    });
    // The tool list is read again when the window comes back and it is old.
    const onFocus = () => void toolStore.refreshIfStale();
    window.addEventListener("focus", onFocus);
    return () => {
      window.removeEventListener("focus", onFocus);
      stops.forEach((stop) => stop());
    };
  }, []);
  return states;
}

/** Asks each found folder's install record once, so that every found card can say what is installed there. */
function useFoundFolderRecords(rows: readonly LibraryRow[]): void {
  const wanted = JSON.stringify(
    rows.filter((row) => row.status === "found" && row.installRoot !== null && localizationOf(row.game)).map((row) => [row.game, row.installRoot]),
  );
  useEffect(() => {
    const byGame = new Map<string, string[]>();
    for (const [game, folder] of JSON.parse(wanted) as Array<[string, string]>) byGame.set(game, [...(byGame.get(game) ?? []), folder]);
    for (const [game, folders] of byGame) void localizationOf(game)?.readFoundFolders(folders);
  }, [wanted]);
}

function localizationOfRow(row: LibraryRow, localizations: Partial<Record<string, LocalizationState>>) {
  const state = localizations[row.game];
  if (!state || row.status !== "found") return null;
  const region = BUILT_IN_REGIONS[row.game].find((r) => r.id === row.regionId);
  return homeLocalizationStatus(state, row.installRoot, row.regionId, region?.client);
}

function toolsOfRow(row: LibraryRow, tools: ToolsState, localizations: Partial<Record<string, LocalizationState>>) {
  const controller = localizationOf(row.game);
  const state = localizations[row.game];
  const region = BUILT_IN_REGIONS[row.game].find((r) => r.id === row.regionId);
  const localization = controller && state ? homeEntry(controller.adapter, state, row.regionId, region?.client) : null;
  return rowTools(localization, toolFeatures(tools, row.game));
}

/** The home page: promotions, the games found on this machine, and the other supported games. */
export default function HomePage() {
  const entries = useLibrary((s) => s.entries) ?? builtInGamesList();
  const findings = useLibrary((s) => s.findings);
  const leads = useLibrary((s) => s.leads);
  const finderError = useLibrary((s) => s.finderError);
  const listed = useMemo(() => classify(entries), [entries]);
  const tools = useStore(toolStore.store);
  const localizations = useLocalizationStates();

  const rows = useMemo(
    () =>
      listed.flatMap((k) => {
        if (k.kind !== "game" || k.key === "gta6") return [];
        const finding = findings[k.key] ?? { state: "loading" as const };
        return libraryRows(k.key, BUILT_IN_REGIONS[k.key], finding, leads[k.key] ?? [], displayName(k.entry)).map((row) => ({
          ...row,
          tools: toolsOfRow(row, tools, localizations),
          localization: localizationOfRow(row, localizations),
        }));
      }),
    [listed, findings, leads, tools, localizations],
  );
  useFoundFolderRecords(rows);
  const sections = useMemo(() => homeSections(rows), [rows]);
  const { local, scanning, found } = sections;
  // A game whose regions are not rows here (GTA6: its page decides) offers every built-in region.
  const otherRegionsOf = (key: GameKey): OtherRegion[] =>
    rows.some((r) => r.game === key) ? (sections.others.get(key) ?? []) : BUILT_IN_REGIONS[key].map((r) => ({ regionId: r.id, regionName: r.name }));
  const others = listed.filter((k) => k.kind === "placeholder" || otherRegionsOf(k.key).length > 0);
  const failedCatalogues = LOCALIZED_GAMES.filter(
    (game) => listed.some((k) => k.kind === "game" && k.key === game) && localizations[game]?.catalog.status === "error",
  );
  const retryCatalogues = () => {
    signIn.getState().reconnectNow();
    if (!gamesListLoaded()) void loadGamesList();
    for (const game of failedCatalogues) void localizationOf(game)?.init();
  };
  const promoNow = usePromoClock(entries);
  const promos = homePromos(entries, promoNow, promoRegions(localizations));

  return (
    <section className="page home" data-page="library">
      {promos.length > 0 ? <PromoCarousel promos={promos} /> : null}
      <header className="home__head">
        <h2>{t("home.local.title")}</h2>
        <span className="home__scan" role="status">
          {scanning ? (
            <>
              {t("scan.running")}
              {found > 0 ? <span className="home__scan-count">{t("scan.running.count", { n: found })}</span> : null}
              <span className="muted home__scan-note">{t("scan.running.note")}</span>
            </>
          ) : found > 0 ? (
            (t("scan.done", { n: found }) ?? "").replace(/。$/, "")
          ) : (
            t("scan.done.none")
          )}
        </span>
        <Button size="sm" variant="outline" disabled={scanning} onClick={() => void rescan()}>
          <RefreshCw aria-hidden="true" />
          {t("scan.rescan")}
        </Button>
      </header>
      {finderError ? <Notice tone="warning">{finderError}</Notice> : null}
      {failedCatalogues.length > 0 ? (
        <Notice
          tone="warning"
          className="home__catalog-error"
          action={
            <Button size="sm" variant="outline" onClick={retryCatalogues}>
              {t("catalog.error.retry")}
            </Button>
          }
        >
          {t("library.toolInfoError")}
        </Notice>
      ) : null}
      {scanning ? (
        <>
          <Progress />
          <ul className="game-cards">
            {[0, 1, 2, 3].map((i) => (
              <li key={i} className="game-card">
                <Skeleton className="game-card__cover" />
              </li>
            ))}
          </ul>
        </>
      ) : local.length === 0 ? (
        <div className="home__empty">
          <h3>{t("home.empty.title")}</h3>
          <p>{t("home.empty.body")}</p>
        </div>
      ) : (
        <ul className="game-cards">
          {local.map((row) => (
            <LocalCard key={`${row.game}:${row.regionId}`} row={row} />
          ))}
        </ul>
      )}
      <h2>{t("home.other.title")}</h2>
      <ul className="other-games">
        {others.map((k) => (
          <li key={k.entry.id} className="other-game" data-game={k.entry.name}>
            <span className="other-game__name">{displayName(k.entry)}</span>
            {k.kind === "placeholder" ? (
              <button type="button" className="link-button" onClick={() => openPlaceholder(k.entry.name)}>
                {k.message}
              </button>
            ) : (
              otherRegionsOf(k.key).map((r) => (
                <Button key={r.regionId} size="sm" variant="secondary" onClick={() => openGame(k.key, r.regionId)}>
                  {r.regionName}
                </Button>
              ))
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}

export const gameNameOf = (key: string): string => GAME_NAMES[key as GameKey] ?? key;
