import { useEffect, useRef, useState } from "react";
import { ChevronLeft, ChevronRight } from "lucide-react";
import { Art } from "../components/ui/Art";
import { Button } from "../components/ui/Button";
import { openGame, openPlaceholder } from "../app/navigator";
import { t } from "../i18n/t";
import type { HomePromo } from "../library/gamesList";

// The home page's promotions as a row of snapping slides: the first one
// wide, the others narrower, so the next slide always peeks in and says
// there is more. With more than one slide the row has page dots and a
// previous and a next button, disabled at the ends. The slide in view is
// followed from the row's own scrolling (a wheel or a touch pad moves it
// too), and a new set of promotions starts again at its first slide: an
// index kept from the old set would point at a different promotion. A
// slide's picture is the game's banner or cover, else its icon blurred,
// else the brand's picture: a slide never shows a broken-image mark.

function PromoSlide({ promo }: { promo: HomePromo }) {
  const open = () => (promo.target.kind === "game" ? openGame(promo.target.game, promo.target.regionId) : openPlaceholder(promo.target.name));
  return (
    <li className="promo" data-promo={promo.id}>
      <Art
        sources={[promo.image]}
        className="promo__image"
        fallback={
          <Art
            sources={[promo.icon]}
            className="promo__image promo__image--blurred"
            fallback={<img className="promo__image promo__image--brand" src="/brand/ridod.svg" alt="" draggable={false} />}
          />
        }
      />
      {promo.tag ? <span className="promo__tag">{promo.tag}</span> : null}
      <strong>{promo.title}</strong>
      {promo.subtitle ? <span>{promo.subtitle}</span> : null}
      <Button size="sm" onClick={open}>
        {promo.cta ?? t("home.promo.go")}
      </Button>
    </li>
  );
}

export function PromoCarousel({ promos }: { promos: readonly HomePromo[] }) {
  const row = useRef<HTMLUListElement>(null);
  const [current, setCurrent] = useState(0);
  const set = promos.map((p) => p.id).join("\n");

  useEffect(() => {
    setCurrent(0);
    row.current?.scrollTo?.({ left: 0 });
  }, [set]);

  const show = (index: number) => {
    const target = Math.max(0, Math.min(promos.length - 1, index));
    setCurrent(target);
    const slide = row.current?.children[target] as HTMLElement | undefined;
    row.current?.scrollTo?.({ left: slide ? slide.offsetLeft - row.current.offsetLeft : 0, behavior: "smooth" });
  };
  // The slide whose start is nearest the row's start is the one in view.
  const follow = () => {
    const list = row.current;
    if (!list) return;
    const slides = [...list.children] as HTMLElement[];
    let nearest = 0;
    slides.forEach((slide, i) => {
      const distance = Math.abs(slide.offsetLeft - list.offsetLeft - list.scrollLeft);
      const best = Math.abs((slides[nearest]?.offsetLeft ?? 0) - list.offsetLeft - list.scrollLeft);
      if (distance < best) nearest = i;
    });
    setCurrent(nearest);
  };

  const paged = promos.length > 1;
  return (
    <div className="promo-carousel">
      <ul ref={row} className="promos" aria-label={t("home.promo.label") ?? ""} onScroll={follow}>
        {promos.map((promo) => (
          <PromoSlide key={promo.id} promo={promo} />
        ))}
      </ul>
      {paged ? (
        <div className="promo-carousel__nav">
          <Button size="sm" variant="outline" aria-label={t("home.promo.prev") ?? ""} disabled={current === 0} onClick={() => show(current - 1)}>
            <ChevronLeft aria-hidden="true" />
          </Button>
          <span className="promo-carousel__dots">
            {promos.map((promo, i) => (
              <button
                key={promo.id}
                type="button"
                className="promo-carousel__dot"
                aria-label={t("home.promo.page", { n: i + 1 }) ?? ""}
                aria-current={i === current ? "true" : undefined}
                onClick={() => show(i)}
              />
            ))}
          </span>
          <Button
            size="sm"
            variant="outline"
            aria-label={t("home.promo.next") ?? ""}
            disabled={current === promos.length - 1}
            onClick={() => show(current + 1)}
          >
            <ChevronRight aria-hidden="true" />
          </Button>
        </div>
      ) : null}
    </div>
  );
}
