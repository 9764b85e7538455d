import { t } from "../i18n/t";
import { builtInGamesList, classify, displayName } from "../library/gamesList";
import { useLibrary } from "../library/libraryStore";
import "./pages.css";

/** The page of a listed game that is not available yet. */
export default function PlaceholderPage({ game }: { game: string }) {
  const entries = useLibrary((s) => s.entries) ?? builtInGamesList();
  const listed = classify(entries).find((k) => k.entry.name === game);
  const message = listed?.kind === "placeholder" ? listed.message : t("game.placeholder");
  return (
    <section className="page placeholder" data-page="placeholder" data-game={game}>
      <h1>{listed ? displayName(listed.entry) : game}</h1>
      <p>{message}</p>
    </section>
  );
}
