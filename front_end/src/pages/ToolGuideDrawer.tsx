import { Fragment, useId } from "react";
import { useDrawerFocus } from "./drawerFocus";
import { createPortal } from "react-dom";
import { X } from "lucide-react";
import { t } from "../i18n/t";
import type { ToolGuide } from "../game/toolGuides";
import type { Screenshot } from "../game/toolPages";

// The tutorial a tool brings along, in a wide drawer that slides in from
// the right below the title bar: how to use it step by step (some steps
// with the tool's own picture), its hotkeys and common questions.

export function ToolGuideDrawer({ guide, screenshots, onClose }: { guide: ToolGuide; screenshots: readonly Screenshot[]; onClose: () => void }) {
  const panel = useDrawerFocus(onClose);
  const titleId = useId();
  const shotOf = (key: string | null) => (key ? (screenshots.find((s) => s.key === key) ?? null) : null);
  return createPortal(
    <>
      <div className="guide-drawer__overlay" onClick={onClose} />
      <aside ref={panel} className="guide-drawer guide-drawer--wide" role="dialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1}>
        <header className="guide-drawer__header">
          <h2 id={titleId}>{t(guide.title)}</h2>
          <button type="button" className="icon-button" aria-label={t("common.close") ?? ""} onClick={onClose}>
            <X aria-hidden="true" />
          </button>
        </header>
        <section className="guide-drawer__section" data-section="usage">
          <h3>{t(guide.usageTitle)}</h3>
          <ol>
            {guide.steps.map((step) => {
              const shot = shotOf(step.screenshot);
              return (
                <li key={step.text}>
                  <p>{t(step.text)}</p>
                  {shot ? <img src={shot.src} alt={shot.caption ? (t(shot.caption) ?? "") : ""} data-key={shot.key} loading="lazy" /> : null}
                </li>
              );
            })}
          </ol>
        </section>
        <section className="guide-drawer__section" data-section="hotkeys">
          <h3>{t(guide.hotkeysTitle)}</h3>
          <dl className="guide-drawer__hotkeys">
            {guide.hotkeys.map((hotkey) => (
              <Fragment key={hotkey.action}>
                <dt>
                  {hotkey.keys.map((key, i) => (
                    <Fragment key={key}>
                      {i > 0 ? " + " : null}
                      <kbd>{key}</kbd>
                    </Fragment>
                  ))}
                </dt>
                <dd>{t(hotkey.action)}</dd>
              </Fragment>
            ))}
          </dl>
          <p className="muted">{t(guide.hotkeysNote)}</p>
        </section>
        <section className="guide-drawer__section" data-section="questions">
          <h3>{t(guide.questionsTitle)}</h3>
          <dl className="guide-drawer__questions">
            {guide.questions.map((item) => (
              <Fragment key={item.question}>
                <dt>{t(item.question)}</dt>
                <dd>{t(item.answer)}</dd>
              </Fragment>
            ))}
          </dl>
        </section>
      </aside>
    </>,
    document.body,
  );
}
