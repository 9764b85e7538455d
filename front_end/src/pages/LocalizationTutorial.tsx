import { useEffect, useId, useState } from "react";
import { useDrawerFocus } from "./drawerFocus";
import { createPortal } from "react-dom";
import { X } from "lucide-react";
import { t } from "../i18n/t";
import { openExternal } from "../ipc/shell";
import { tutorialLinkTarget } from "../game/localizationTutorial";
import type { LocalizationController } from "../game/localization";
import "./toolShowcase.css";

/** A game's localization tutorial, read once per panel; null while there is none. */
export function useLocalizationTutorial(controller: Pick<LocalizationController, "tutorial">): string | null {
  const [html, setHtml] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    setHtml(null);
    void controller.tutorial().then((shown) => alive && setHtml(shown));
    return () => {
      alive = false;
    };
  }, [controller]);
  return html;
}

/** A click inside the tutorial: its web links open in the system browser only. */
function openTutorialLink(event: React.MouseEvent) {
  const link = (event.target as Element).closest?.("a");
  if (!link) return;
  event.preventDefault();
  const target = tutorialLinkTarget(link.getAttribute("href"));
  if (target) void openExternal(target, ["https:", "http:"]).catch(() => undefined);
}

/** The tutorial drawer, sliding in from the right below the title bar. */
export function LocalizationTutorialDrawer({ gameName, html, onClose }: { gameName: string; html: string | null; onClose: () => void }) {
  const panel = useDrawerFocus(onClose);
  const titleId = useId();
  return createPortal(
    <>
      <div className="guide-drawer__overlay" onClick={onClose} />
      <aside ref={panel} className="guide-drawer loc-tutorial" role="dialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1}>
        <header className="guide-drawer__header">
          <h2 id={titleId}>{t("tutorial.title", { game: gameName })}</h2>
          <button type="button" className="icon-button" aria-label={t("common.close") ?? ""} onClick={onClose}>
            <X aria-hidden="true" />
          </button>
        </header>
        {html ? (
          <div className="loc-tutorial__body" onClick={openTutorialLink} onAuxClick={openTutorialLink} dangerouslySetInnerHTML={{ __html: html }} />
        ) : (
          <p className="muted">{t("tutorial.empty")}</p>
        )}
      </aside>
    </>,
    document.body,
  );
}
