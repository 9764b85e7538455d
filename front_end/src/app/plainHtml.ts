// HTML that one of the maker's services sends to be shown (a privacy
// policy, a game's tutorial), reduced to plain elements before it reaches
// the page. The walk is the same for every such text: text is copied as
// text, an element of `dropped` goes with all it holds, an element outside
// `allowed` gives way to its children, and a kept element is made anew, so
// nothing of the original (no handler, no style, no unknown attribute)
// comes along but what the text's own policy copies onto it.

export interface PlainHtmlPolicy {
  allowed: ReadonlySet<string>;
  dropped: ReadonlySet<string>;
  /** Copies what the policy keeps of `element` onto its new `copy`; false leaves the element out whole. */
  keep: (element: Element, copy: Element) => boolean;
  /** Puts a finished copy in place; appended to `into` when the policy does not say. */
  place?: (copy: Element, into: Node, doc: Document) => void;
}

function cleanInto(source: Node, into: Node, doc: Document, policy: PlainHtmlPolicy): void {
  for (const child of [...source.childNodes]) {
    if (child.nodeType === Node.TEXT_NODE) {
      into.appendChild(doc.createTextNode(child.textContent ?? ""));
      continue;
    }
    if (child.nodeType !== Node.ELEMENT_NODE) continue;
    const element = child as Element;
    const name = element.localName.toLowerCase();
    if (policy.dropped.has(name)) continue;
    if (!policy.allowed.has(name)) {
      cleanInto(element, into, doc, policy);
      continue;
    }
    const copy = doc.createElement(name);
    if (!policy.keep(element, copy)) continue;
    cleanInto(element, copy, doc, policy);
    if (policy.place) policy.place(copy, into, doc);
    else into.appendChild(copy);
  }
}

/** The HTML reduced to what `policy` keeps, as a detached fragment's markup. */
export function plainHtml(html: string, policy: PlainHtmlPolicy): string {
  const parsed = new DOMParser().parseFromString(html, "text/html");
  const out = document.implementation.createHTMLDocument("");
  const holder = out.createElement("div");
  cleanInto(parsed.body, holder, out, policy);
  return holder.innerHTML;
}
