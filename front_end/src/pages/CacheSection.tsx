import { useEffect, useSyncExternalStore } from "react";
import { Info } from "lucide-react";
import { useStore } from "zustand";
import { Button } from "../components/ui/Button";
import { Spinner } from "../components/ui/Spinner";
import { formatSizeOrZero, t } from "../i18n/t";
import type { createCachePanel } from "../prefs/preferences";


export interface CacheSectionProps {
  panel: ReturnType<typeof createCachePanel>;
  /** The game task lock: while it is held nothing is cleared. */
  lock: { held: () => boolean; subscribe: (changed: () => void) => () => void };
}

/**
 * The storage section of the settings: the size of the language-pack and
 * game-art caches, and the button that empties them. The usage is read
 * each time the section opens; the button waits while a game task holds
 * the lock, while a clear runs and while there is nothing to clear.
 */
export function CacheSection({ panel, lock }: CacheSectionProps) {
  const { usage, clear } = useStore(panel.store);
  const locked = useSyncExternalStore(lock.subscribe, lock.held);
  useEffect(() => {
    void panel.open();
  }, [panel]);
  let shown: React.ReactNode;
  if (usage.state === "loading") shown = <><Spinner /> {t("settings.cache.calculating")}</>;
  else if (usage.state === "error") shown = t("settings.cache.usageFailed");
  else if (usage.packs === 0 && usage.art === 0) shown = t("settings.cache.empty");
  else shown = t("settings.cache.usage", { packs: formatSizeOrZero(usage.packs), art: formatSizeOrZero(usage.art) });
  const empty = usage.state === "ready" && usage.packs === 0 && usage.art === 0;
  return (
    <section className="settings-section">
      <h3>{t("settings.storage")}</h3>
      <div className="settings-row">
        <div className="settings-row__text">
          <span className="settings-row__label">{t("settings.cache.label")}</span>
        </div>
        <span className="settings-cache__usage">{shown}</span>
      </div>
      <p className="settings-note">
        <Info aria-hidden="true" />
        {t("settings.cache.note")}
      </p>
      {clear.state === "done" ? (
        <p className="settings-cache__result">
          {clear.skipped > 0
            ? t("settings.cache.clearedSkipped", { size: formatSizeOrZero(clear.freed), n: clear.skipped })
            : t("settings.cache.cleared", { size: formatSizeOrZero(clear.freed) })}
        </p>
      ) : null}
      {clear.state === "error" ? <p className="settings-row__error">{t("settings.cache.failed")}</p> : null}
      <Button
        size="sm"
        variant="outline"
        disabled={locked || clear.state === "clearing" || empty}
        title={locked ? (t("settings.cache.busy") ?? undefined) : undefined}
        onClick={() => void panel.clear()}
      >
        {clear.state === "clearing" ? <><Spinner /> {t("settings.cache.clearing")}</> : t("settings.cache.clear")}
      </Button>
      {locked ? <p className="muted">{t("settings.cache.busy")}</p> : null}
    </section>
  );
}
