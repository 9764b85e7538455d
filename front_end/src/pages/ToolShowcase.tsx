import { useState } from "react";
import { BookOpen, Check } from "lucide-react";
import { Button } from "../components/ui/Button";
import { t } from "../i18n/t";
import type { ToolGuide } from "../game/toolGuides";
import type { Screenshot, Showcase } from "../game/toolPages";
import { ShotIcon, ToolGallery } from "./ToolGallery";
import { ToolGuideDrawer } from "./ToolGuideDrawer";

// What a large (featured or solo) tool card adds to the plain card: the
// description with its marks, the entries straight into the tool's views,
// the feature rows that point at their picture, the tutorial trigger and
// the gallery. Opening a view is the card's action, handed in.

export function ToolShowcase({
  name,
  description,
  model,
  guide,
  guideShots,
  onOpenView,
}: {
  name: string;
  description: readonly string[];
  model: Showcase;
  guide: ToolGuide | null;
  /** The tool's own pictures, which the tutorial's steps show. */
  guideShots: readonly Screenshot[];
  onOpenView: (view: string) => void;
}) {
  const [selected, setSelected] = useState(0);
  const [guideOpen, setGuideOpen] = useState(false);
  return (
    <div className="tool-showcase">
      <div className="tool-showcase__text">
        {description.length > 0 ? (
          <ul className="tool-showcase__features">
            {description.map((line) => (
              <li key={line}>
                <Check aria-hidden="true" />
                {line}
              </li>
            ))}
          </ul>
        ) : null}
        {model.entries ? (
          <div className="tool-showcase__entries">
            <h3>{t(model.entries.title)}</h3>
            <div className="tool-showcase__entry-buttons">
              {model.entries.views.map((entry) => (
                <Button key={entry.view} size="sm" variant="outline" data-view={entry.view} disabled={model.disabled} onClick={() => onOpenView(entry.view)}>
                  {t(entry.label)}
                </Button>
              ))}
            </div>
          </div>
        ) : null}
        {model.rows ? (
          <div className="tool-showcase__rows">
            <h3>{t(model.rows.title)}</h3>
            <ul>
              {model.rows.rows.map((row) => (
                <li key={row.view}>
                  <button
                    type="button"
                    className="tool-showcase__row"
                    data-view={row.view}
                    aria-current={row.image === selected}
                    disabled={model.disabled}
                    onMouseEnter={() => setSelected(row.image)}
                    onFocus={() => setSelected(row.image)}
                    onClick={() => onOpenView(row.view)}
                  >
                    <ShotIcon name={row.icon} />
                    <span className="tool-showcase__row-text">
                      <strong>{row.title ? t(row.title) : null}</strong>
                      <span className="muted">{row.caption ? t(row.caption) : null}</span>
                    </span>
                  </button>
                </li>
              ))}
            </ul>
          </div>
        ) : null}
        {guide ? (
          <Button size="sm" variant="ghost" onClick={() => setGuideOpen(true)}>
            <BookOpen aria-hidden="true" />
            {t("tool.tutorial.action")}
          </Button>
        ) : null}
      </div>
      <ToolGallery images={model.images} toolName={name} selected={selected} onSelect={setSelected} />
      {guide && guideOpen ? <ToolGuideDrawer guide={guide} screenshots={guideShots} onClose={() => setGuideOpen(false)} /> : null}
    </div>
  );
}
