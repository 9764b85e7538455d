// A game's localization tutorial: an HTML text the maker's API service keeps
// under "settings/<key>", sometimes still wrapped in the serialized-string
// form its editor stores (s:<length>:"…";), sometimes with the wrapper's
// pieces in paragraphs of their own. What is shown is reduced to plain
// elements: no script or style, no attribute a page could act on, and of
// inline styles only a width.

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

function cleanInto(source: Node, into: Node, doc: Document): void {
  for (const child of [...source.childNodes]) {
    if (child.nodeType === Node.TEXT_NODE) {
      into.appendChild(doc.createTextNode(child.textContent ?? ""));
      continue;
    }
    if (child.nodeType !== Node.ELEMENT_NODE) continue;
    const element = child as Element;
    const name = element.localName.toLowerCase();
    if (DROPPED_WITH_CONTENT.has(name)) continue;
    if (!ALLOWED.has(name)) {
      cleanInto(element, into, doc);
      continue;
    }
    const copy = doc.createElement(name);
    if (name === "a") {
      const href = httpAddress(element.getAttribute("href"));
      if (href) copy.setAttribute("href", href);
    }
    if (name === "img") {
      const src = httpAddress(element.getAttribute("src"));
      if (!src || !src.startsWith("https:")) continue;
      copy.setAttribute("src", src);
      copy.setAttribute("alt", element.getAttribute("alt") ?? "");
    }
    const width = keptWidth(element.getAttribute("style"));
    if (width) copy.setAttribute("style", width);
    cleanInto(element, copy, doc);
    into.appendChild(copy);
  }
}

/** The tutorial's HTML reduced to what is shown, as markup. */
export function sanitizeTutorial(html: string): string {
  const parsed = new DOMParser().parseFromString(html, "text/html");
  const out = document.implementation.createHTMLDocument("");
  const holder = out.createElement("div");
  cleanInto(parsed.body, holder, out);
  return holder.innerHTML;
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
