// One version for the whole program: the one the front end judges tools by
// and names itself with is the build description's project version, and
// the front end's package states no other.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { CLIENT_VERSION, PROGRAM_VERSION } from "./programVersion";

const read = (path: string) => readFileSync(new URL(path, import.meta.url), "utf8");
const projectVersion = /^project\(\s*ridod_tidewell\s+VERSION\s+(\S+?)\s/m.exec(read("../../CMakeLists.txt"))?.[1];

describe("the program's version", () => {
  it("is the build description's project version wherever the front end uses it", () => {
    expect(projectVersion).toMatch(/^\d+\.\d+\.\d+$/);
    expect([PROGRAM_VERSION, CLIENT_VERSION]).toEqual([projectVersion, `desktop/${projectVersion}`]);
  });

  it("is the version the front end's package and its lock file state", () => {
    const lock = JSON.parse(read("../package-lock.json")) as { version?: string; packages?: Record<string, { version?: string }> };
    const pkg = JSON.parse(read("../package.json")) as { version?: string };
    expect([pkg.version, lock.version, lock.packages?.[""]?.version]).toEqual([projectVersion, projectVersion, projectVersion]);
  });
});
