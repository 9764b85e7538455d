import { useEffect, useRef, useState, type ComponentType } from "react";
import { createPortal } from "react-dom";
import { BookOpen, Cast, ChevronLeft, ChevronRight, Flame, Library, ListChecks, Map as MapIcon, MapPin, Maximize2, Newspaper, PictureInPicture2, Search, X } from "lucide-react";
import { t } from "../i18n/t";
import { captionParts, positionText, stepImage, type Screenshot } from "../game/toolPages";

// A large tool card's pictures: the main picture with its caption, the
// thumbnails, and the lightbox that shows one picture over the window.
// The selection belongs to the card, so its feature rows can point at a
// picture too.

export const SHOT_ICONS: Readonly<Record<string, ComponentType<{ "aria-hidden"?: boolean | "true" }>>> = {
  map: MapIcon,
  pin: MapPin,
  search: Search,
  library: Library,
  checklist: ListChecks,
  heatmap: Flame,
  overlay: PictureInPicture2,
  stream: Cast,
  news: Newspaper,
  guide: BookOpen,
};

export function ShotIcon({ name }: { name: string | null }) {
  const Icon = name ? SHOT_ICONS[name] : undefined;
  return Icon ? <Icon aria-hidden="true" /> : null;
}

/** The caption of a picture: its title and caption, else the tool's generic one. */
export function shotCaption(shot: Screenshot, toolName: string): string {
  const parts = captionParts(shot);
  if (!parts) return t("tool.screenshot.title", { name: toolName }) ?? "";
  return parts.map((part) => t(part.key) ?? "").join(" · ");
}

function Lightbox({ images, toolName, index, onSelect, onClose }: { images: readonly Screenshot[]; toolName: string; index: number; onSelect: (index: number) => void; onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  const count = images.length;
  const shot = images[index]!;
  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    box.current?.focus();
    return () => before?.focus();
  }, []);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "ArrowLeft" || event.key === "ArrowRight") {
        event.preventDefault();
        onSelect(stepImage(index, count, event.key === "ArrowLeft" ? -1 : 1));
      } else if (event.key === "Escape") {
        event.preventDefault();
        onClose();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [index, count, onSelect, onClose]);
  const caption = shotCaption(shot, toolName);
  return createPortal(
    <div
      ref={box}
      className="lightbox"
      role="dialog"
      aria-modal="true"
      aria-label={caption}
      tabIndex={-1}
      onClick={(event) => {
        // A click beside the picture closes; the picture and the buttons keep it open.
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <figure className="lightbox__figure">
        <img src={shot.src} alt={caption} data-key={shot.key} />
        <figcaption>
          <span className="lightbox__position">{positionText(index, count)}</span> {caption}
        </figcaption>
      </figure>
      {count > 1 ? (
        <>
          <button type="button" className="lightbox__nav lightbox__nav--previous" aria-label={t("tool.screenshot.previous") ?? ""} onClick={() => onSelect(stepImage(index, count, -1))}>
            <ChevronLeft aria-hidden="true" />
          </button>
          <button type="button" className="lightbox__nav lightbox__nav--next" aria-label={t("tool.screenshot.next") ?? ""} onClick={() => onSelect(stepImage(index, count, 1))}>
            <ChevronRight aria-hidden="true" />
          </button>
        </>
      ) : null}
      <button type="button" className="lightbox__close" aria-label={t("common.close") ?? ""} onClick={onClose}>
        <X aria-hidden="true" />
      </button>
    </div>,
    document.body,
  );
}

export function ToolGallery({ images, toolName, selected, onSelect }: { images: readonly Screenshot[]; toolName: string; selected: number; onSelect: (index: number) => void }) {
  const [enlarged, setEnlarged] = useState(false);
  if (images.length === 0) return null;
  const index = Math.min(Math.max(selected, 0), images.length - 1);
  const shot = images[index]!;
  const caption = shotCaption(shot, toolName);
  return (
    <div className="tool-gallery">
      <figure className="tool-gallery__main">
        <img src={shot.src} alt={caption} data-key={shot.key} loading="lazy" />
        <button type="button" className="tool-gallery__enlarge" aria-label={t("tool.screenshot.enlarge", { caption }) ?? ""} title={t("tool.screenshot.enlarge", { caption }) ?? undefined} onClick={() => setEnlarged(true)}>
          <Maximize2 aria-hidden="true" />
        </button>
        <figcaption>{caption}</figcaption>
      </figure>
      {images.length > 1 ? (
        <ul className="tool-gallery__thumbs">
          {images.map((image, i) => (
            <li key={image.key}>
              <button type="button" aria-pressed={i === index} data-key={image.key} aria-label={shotCaption(image, toolName)} onClick={() => onSelect(i)}>
                <img src={image.src} alt="" loading="lazy" />
                {image.title ? (
                  <span className="tool-gallery__thumb-title">
                    <ShotIcon name={image.icon} />
                    {t(image.title)}
                  </span>
                ) : null}
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      {enlarged ? <Lightbox images={images} toolName={toolName} index={index} onSelect={onSelect} onClose={() => setEnlarged(false)} /> : null}
    </div>
  );
}
