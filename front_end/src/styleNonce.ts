// Style elements added at run time must carry the nonce the shell wrote into
// the served document, or the page's policy refuses them.

let nonce: string | undefined;

/** Reads the nonce of the document's "style#app-style-nonce" element, when there is one. */
export function readStyleNonce(doc: Document = document): string | undefined {
  const el = doc.querySelector<HTMLStyleElement>("style#app-style-nonce");
  if (!el) return undefined;
  // Browsers hide the attribute once the document is parsed; the property keeps it.
  const value = el.nonce || el.getAttribute("nonce");
  return value ? value : undefined;
}

export function setStyleNonce(value: string | undefined): void {
  nonce = value;
}

export function getStyleNonce(): string | undefined {
  return nonce;
}

/** Adds a style element with the nonce; returns a function that removes it again. */
export function injectStyle(css: string, doc: Document = document): () => void {
  const el = doc.createElement("style");
  if (nonce) el.setAttribute("nonce", nonce);
  el.textContent = css;
  doc.head.appendChild(el);
  return () => el.remove();
}
