// The privacy policy comes from the API service as HTML. Only a fixed set
// of plain elements is kept, with no attribute but a link's address; links
// open in the system browser and only over "https:".
import { plainHtml, type PlainHtmlPolicy } from "../app/plainHtml";

const ALLOWED = new Set(["h1", "h2", "h3", "p", "br", "ul", "ol", "li", "strong", "em", "table", "thead", "tbody", "tr", "th", "td", "a"]);
const DROPPED_WITH_CONTENT = new Set(["script", "style", "template", "iframe", "object", "embed", "noscript", "svg", "math"]);

const POLICY: PlainHtmlPolicy = {
  allowed: ALLOWED,
  dropped: DROPPED_WITH_CONTENT,
  keep: (element, copy) => {
    if (copy.localName === "a") {
      const href = element.getAttribute("href");
      if (href !== null) copy.setAttribute("href", href);
    }
    return true;
  },
  // A table scrolls in a region of its own, which a keyboard can reach.
  place: (copy, into, doc) => {
    if (copy.localName !== "table") {
      into.appendChild(copy);
      return;
    }
    const region = doc.createElement("div");
    region.setAttribute("role", "region");
    region.setAttribute("aria-label", "隐私政策表格");
    region.setAttribute("tabindex", "0");
    region.className = "policy__table";
    region.appendChild(copy);
    into.appendChild(region);
  },
};

/** The policy's HTML reduced to the allowed elements, as a detached fragment's markup. */
export function sanitizePolicy(html: string): string {
  return plainHtml(html, POLICY);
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
