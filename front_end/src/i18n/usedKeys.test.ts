import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { zhCN } from "./zh-CN";

// Every text the views ask for by a fixed key is in the dictionary: a
// missing key would show nothing where a label belongs.
function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

describe("dictionary", () => {
  it("holds every fixed key the views use", () => {
    const root = join(__dirname, "..");
    const missing: string[] = [];
    for (const file of sources(root)) {
      const text = readFileSync(file, "utf8");
      for (const match of text.matchAll(/\bt(?:OrNull)?\(\s*"([A-Za-z0-9_.]+)"/g)) {
        if (!Object.prototype.hasOwnProperty.call(zhCN, match[1]!)) missing.push(`${match[1]} (${file.slice(root.length + 1)})`);
      }
    }
    expect(missing).toEqual([]);
  });
});
