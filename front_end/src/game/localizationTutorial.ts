// A game's localization tutorial: an HTML text the maker's API service keeps
// under "settings/<key>", sometimes still wrapped in the serialized-string
// form its editor stores (s:<length>:"…";), sometimes with the wrapper's
// pieces in paragraphs of their own. What is shown is reduced to plain
// elements: no script or style, no attribute a page could act on, and of
// inline styles only a width.
import { plainHtml, type PlainHtmlPolicy } from "../app/plainHtml";

const TUTORIAL_KEYS: Readonly<Record<string, string>> = {
  lostark: "lostark_localization_guide",
  throneAndLiberty: "throneandliberty_localization_guide",
  poe1: "poe1_localization_guide",
};

/** The settings key of a game's tutorial. */
export function tutorialKey(game: string): string {
  return TUTORIAL_KEYS[game] ?? `${game}_localization_guide`;
}

const WRAPPED = /^\s*(?:<p>\s*)?s:\d+:"(?:\s*<\/p>)?([\s\S]*?)(?:<p>\s*)?";(?:\s*<\/p>)?\s*$/;

/** The text without its serialized-string wrappers, however deep. */
export function unwrapTutorial(text: string): string {
  let current = text;
  for (;;) {
    const m = WRAPPED.exec(current);
    if (!m) return current.trim();
    current = m[1]!;
  }
}

const ALLOWED = new Set(["h1", "h2", "h3", "h4", "p", "br", "ul", "ol", "li", "strong", "em", "b", "i", "a", "img", "table", "thead", "tbody", "tr", "th", "td", "span", "div", "blockquote", "code", "pre"]);
const DROPPED_WITH_CONTENT = new Set(["script", "style", "template", "iframe", "object", "embed", "noscript", "svg", "math", "form"]);

function keptWidth(style: string | null): string | null {
  const m = style ? /(?:^|;)\s*width\s*:\s*([0-9.]+(?:px|%|rem|em))\s*(?:;|$)/i.exec(style) : null;
  return m ? `width: ${m[1]}` : null;
}

function httpAddress(value: string | null): string | null {
  if (!value) return null;
  try {
    const url = new URL(value);
    return url.protocol === "https:" || url.protocol === "http:" ? url.href : null;
  } catch {
    return null;
  }
}

const TUTORIAL: PlainHtmlPolicy = {
  allowed: ALLOWED,
  dropped: DROPPED_WITH_CONTENT,
  keep: (element, copy) => {
    if (copy.localName === "a") {
      const href = httpAddress(element.getAttribute("href"));
      if (href) copy.setAttribute("href", href);
    }
    if (copy.localName === "img") {
      // A picture only from a secure address; without one it is left out.
      const src = httpAddress(element.getAttribute("src"));
      if (!src || !src.startsWith("https:")) return false;
      copy.setAttribute("src", src);
      copy.setAttribute("alt", element.getAttribute("alt") ?? "");
    }
    const width = keptWidth(element.getAttribute("style"));
    if (width) copy.setAttribute("style", width);
    return true;
  },
};

/** The tutorial's HTML reduced to what is shown, as markup. */
export function sanitizeTutorial(html: string): string {
  return plainHtml(html, TUTORIAL);
}

/** The address a tutorial link opens in the system browser, or null. */
export function tutorialLinkTarget(href: string | null): string | null {
  return httpAddress(href);
}

/** The shown tutorial of a game; null when it has none or it cannot be read. */
export async function loadTutorial(game: string, get: (path: string) => Promise<unknown>): Promise<string | null> {
  const key = tutorialKey(game);
  let data: unknown;
  try {
    data = await get(`settings/${key}`);
  } catch {
    return null;
  }
  const text = typeof data === "string" ? data : typeof data === "object" && data !== null ? (data as Record<string, unknown>)[key] : null;
  if (typeof text !== "string") return null;
  const shown = sanitizeTutorial(unwrapTutorial(text));
  return shown.trim() === "" ? null : shown;
}
