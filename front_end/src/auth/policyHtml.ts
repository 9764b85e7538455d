// The privacy policy comes from the API service as HTML. Only a fixed set
// of plain elements is kept, with no attribute but a link's address; links
// open in the system browser and only over "https:".

const ALLOWED = new Set(["h1", "h2", "h3", "p", "br", "ul", "ol", "li", "strong", "em", "table", "thead", "tbody", "tr", "th", "td", "a"]);
const DROPPED_WITH_CONTENT = new Set(["script", "style", "template", "iframe", "object", "embed", "noscript", "svg", "math"]);

function cleanChildren(source: Node, into: Node, doc: Document): void {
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
      cleanChildren(element, into, doc);
      continue;
    }
    const copy = doc.createElement(name);
    if (name === "a") {
      const href = element.getAttribute("href");
      if (href !== null) copy.setAttribute("href", href);
    }
    cleanChildren(element, copy, doc);
    if (name === "table") {
      const region = doc.createElement("div");
      region.setAttribute("role", "region");
      region.setAttribute("aria-label", "隐私政策表格");
      region.setAttribute("tabindex", "0");
      region.className = "policy__table";
      region.appendChild(copy);
      into.appendChild(region);
    } else {
      into.appendChild(copy);
    }
  }
}

/** The policy's HTML reduced to the allowed elements, as a detached fragment's markup. */
export function sanitizePolicy(html: string): string {
  const parsed = new DOMParser().parseFromString(html, "text/html");
  const out = document.implementation.createHTMLDocument("");
  const holder = out.createElement("div");
  cleanChildren(parsed.body, holder, out);
  return holder.innerHTML;
}

/** The address a policy link may open in the system browser, or null. */
export function policyLinkTarget(href: string | null): string | null {
  if (!href) return null;
  try {
    const url = new URL(href);
    return url.protocol === "https:" ? url.href : null;
  } catch {
    return null;
  }
}
