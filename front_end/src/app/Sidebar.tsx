import { openSupport } from "./support";
import { useEffect, useRef, useState } from "react";
import { ExternalLink, Gamepad2, House, MessageSquareWarning, Pin, PinOff, Settings, Trash2 } from "lucide-react";
import { t } from "../i18n/t";
import { appVersion } from "../ipc/shell";
import { Spinner } from "../components/ui/Spinner";
import { cx } from "../components/ui/cx";
import { useSettingsDialog } from "./dialogs";
import { openFeedback, useFeedbackEnabled } from "../feedback/FeedbackDialog";
import { feedbackText } from "../feedback/texts";
import { useFeatureFlags } from "./featureFlags";
import { goLibrary, openAccountLink, openGame } from "./navigator";
import { entryKey, entrySubline, orderRecent, useRecentGames, type RecentEntry } from "./recent";
import { useRouteStore, type Route } from "./route";

const FLASH_MS = 1200;

function GameIcon({ entry }: { entry: RecentEntry }) {
  const [failed, setFailed] = useState<string | null>(null);
  const src = entry.icon ?? null;
  if (src && failed !== src) {
    return <img className="game-icon" src={src} alt="" draggable={false} onError={() => setFailed(src)} />;
  }
  return (
    <span className="game-icon game-icon--fallback" aria-hidden="true">
      <Gamepad2 />
    </span>
  );
}

function RecentItem({ entry, current, flashing }: { entry: RecentEntry; current: boolean; flashing: boolean }) {
  const actions = useRecentGames((s) => s.actions);
  let marker = null;
  if (entry.busy) marker = <Spinner label={t("nav.busy") ?? ""} />;
  else if (entry.hasUpdate) marker = <span className="nav-item__dot" role="img" aria-label={t("nav.hasUpdate") ?? ""} />;
  else if (entry.pinned) marker = <Pin className="nav-item__pin" role="img" aria-label={t("nav.pinned") ?? ""} />;
  const pinLabel = (entry.pinned ? t("nav.unpin") : t("nav.pin")) ?? "";
  return (
    <li className={cx("nav-item", "nav-item--game", current && "is-current", flashing && !current && "is-flashing")}>
      <button type="button" className="nav-item__main" aria-current={current ? "page" : undefined} onClick={() => openGame(entry.game, entry.regionId)}>
        <GameIcon entry={entry} />
        <span className="nav-item__text">
          <span className="nav-item__name">{entry.name}</span>
          <span className="nav-item__sub">{entrySubline(entry)}</span>
        </span>
      </button>
      <span className="nav-item__marker">{marker}</span>
      <span className="nav-item__tools">
        <button type="button" aria-label={pinLabel} title={pinLabel} onClick={() => (entry.pinned ? actions.unpin(entry) : actions.pin(entry))}>
          {entry.pinned ? <PinOff aria-hidden="true" /> : <Pin aria-hidden="true" />}
        </button>
        <button type="button" aria-label={t("nav.remove") ?? ""} title={t("nav.remove") ?? ""} onClick={() => actions.remove(entry)}>
          <Trash2 aria-hidden="true" />
        </button>
      </span>
    </li>
  );
}

function useFlash(route: Route): string | null {
  const [flashing, setFlashing] = useState<string | null>(null);
  const flash = route.kind === "library" ? route.flash : undefined;
  useEffect(() => {
    if (!flash) return;
    setFlashing(flash);
    const timer = setTimeout(() => setFlashing(null), FLASH_MS);
    return () => clearTimeout(timer);
  }, [flash]);
  return flashing;
}

function useVersion(): string | null {
  const [version, setVersion] = useState<string | null>(null);
  const asked = useRef(false);
  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    appVersion().then(setVersion, () => {});
  }, []);
  return version;
}

export function Sidebar({ shown }: { shown: Route }) {
  const route = useRouteStore((s) => s.route);
  const entries = useRecentGames((s) => s.entries);
  const accountLink = useFeatureFlags((s) => s.enabled);
  const feedback = useFeedbackEnabled();
  const flashing = useFlash(route);
  const version = useVersion();
  const ordered = orderRecent(entries);
  return (
    <nav className="sidebar" aria-label={t("nav.recent") ?? ""}>
      <button type="button" className={cx("nav-item", "nav-item--home", shown.kind === "library" && "is-current")} aria-current={shown.kind === "library" ? "page" : undefined} onClick={() => goLibrary()}>
        <House aria-hidden="true" />
        <span>{t("nav.home")}</span>
      </button>
      <h2 className="sidebar__heading">{t("nav.recent")}</h2>
      <ul className="sidebar__list">
        {ordered.map((entry) => (
          <RecentItem
            key={entryKey(entry)}
            entry={entry}
            current={shown.kind === "game" && shown.game === entry.game && shown.regionId === entry.regionId}
            flashing={flashing === entryKey(entry)}
          />
        ))}
      </ul>
      {ordered.length === 0 ? <p className="sidebar__empty">{t("nav.recent.empty")}</p> : null}
      <div className="sidebar__footer">
        {accountLink ? (
          <button type="button" className={cx("nav-item", shown.kind === "accountLink" && "is-current")} onClick={openAccountLink}>
            <span>{t("link.title")}</span>
          </button>
        ) : null}
        <button type="button" className="nav-item" onClick={() => void openSupport()}>
          <span>{t("nav.support")}</span>
          <ExternalLink className="nav-item__trailing" aria-hidden="true" />
        </button>
        {feedback ? (
          <button type="button" className="nav-item" data-action="feedback-open" onClick={() => openFeedback()}>
            <MessageSquareWarning aria-hidden="true" />
            <span>{feedbackText("feedback.open")}</span>
          </button>
        ) : null}
        <button type="button" className="nav-item" onClick={() => useSettingsDialog.getState().setOpen(true)}>
          <Settings aria-hidden="true" />
          <span>{t("nav.settings")}</span>
        </button>
        {version !== null ? <p className="sidebar__version">{t("nav.version", { version })}</p> : null}
      </div>
    </nav>
  );
}
