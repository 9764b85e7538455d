import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach } from "vitest";

// The program's own style sheets in the test document, for tests of how a
// view is drawn: the test environment loads no CSS through imports, but it
// computes styles from the style elements of the document, so a test reads
// the sheets the build ships and asks `getComputedStyle` what the window
// would draw.

// Vitest gives each module its own folder as `__dirname`, as Node does.
const SOURCE_FOLDER = join(__dirname, "..");

/**
 * Puts the named sheets (paths below front_end/src, in the order the
 * program loads them) into the document before each test of the file and
 * takes them out after it.
 */
export function styleSheetsPerTest(paths: readonly string[]): void {
  let sheets: HTMLStyleElement[] = [];
  beforeEach(() => {
    sheets = paths.map((path) => {
      const sheet = document.createElement("style");
      sheet.dataset.sheet = path;
      sheet.textContent = readFileSync(join(SOURCE_FOLDER, path), "utf8");
      document.head.appendChild(sheet);
      return sheet;
    });
  });
  afterEach(() => {
    for (const sheet of sheets) sheet.remove();
    sheets = [];
  });
}
