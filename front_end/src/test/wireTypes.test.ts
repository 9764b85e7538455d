import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { wireFormsText } from "./wire";

// src/ipc/wireForms.ts holds the types of the recorded forms; it is written
// from tests/wire, and a record that changed without it fails here.
const FILE = join(__dirname, "..", "ipc", "wireForms.ts");

describe("wire form types", () => {
  it("are those of the recorded forms", () => {
    const wanted = wireFormsText();
    if (process.env.RIDOD_WIRE_UPDATE === "1") writeFileSync(FILE, wanted);
    expect(readFileSync(FILE, "utf8"), "src/ipc/wireForms.ts is out of date: RIDOD_WIRE_UPDATE=1 npx vitest run src/test/wireTypes.test.ts").toBe(wanted);
  });
});
