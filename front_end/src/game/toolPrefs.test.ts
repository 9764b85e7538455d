import { beforeEach, describe, expect, it } from "vitest";
import { readToolLifecycle, TOOL_LIFECYCLE_KEY } from "../prefs/preferences";
import { createToolPrefs } from "./toolPrefs";

// The tool preferences over the page's real local storage, read back the way
// the next start of the program reads them.

const storage = window.localStorage;
const open = () =>
  createToolPrefs({
    read: () => readToolLifecycle(storage.getItem(TOOL_LIFECYCLE_KEY)),
    write: (next) => storage.setItem(TOOL_LIFECYCLE_KEY, JSON.stringify(next)),
  });
const stored = () => JSON.parse(storage.getItem(TOOL_LIFECYCLE_KEY) ?? "null") as unknown;
const DIGEST = "AB".repeat(32);

beforeEach(() => storage.clear());

describe("tool preferences", () => {
  it("claims a tool's preparation once, also across a restart", () => {
    const prefs = open();
    expect(prefs.prepared("trellan-map")).toBe(false);
    expect([prefs.claimPreparation("trellan-map"), prefs.claimPreparation("trellan-map")]).toEqual([true, false]);
    expect(open().claimPreparation("trellan-map")).toBe(false);
    expect(open().claimPreparation("trellan-doctor")).toBe(true);
    expect(stored()).toEqual({
      initialized: false,
      tray: true,
      autoPrepare: true,
      tools: { "trellan-map": { autoOpen: true, autoPrepared: true }, "trellan-doctor": { autoOpen: true, autoPrepared: true } },
    });
  });

  it("claims an update once per tool and digest, kept lower-cased and without repeats", () => {
    const cases: Array<[string, string, string, boolean]> = [
      ["first claim", "trellan-map", DIGEST, true],
      ["same digest again", "trellan-map", DIGEST, false],
      ["same digest lower-cased", "trellan-map", DIGEST.toLowerCase(), false],
      ["same digest for another tool", "trellan-saves", DIGEST, true],
      ["new digest", "trellan-map", "0".repeat(64), true],
      ["too short", "trellan-map", "ab", false],
      ["not hexadecimal", "trellan-map", "g".repeat(64), false],
    ];
    for (const [name, id, digest, want] of cases) {
      // Each claim is made by a fresh store, as after a restart.
      expect(open().claimUpdate(id, digest), name).toBe(want);
    }
    expect(readToolLifecycle(storage.getItem(TOOL_LIFECYCLE_KEY)).tools["trellan-map"]?.attemptedUpdates).toEqual(["ab".repeat(32), "0".repeat(64)]);
    expect(open().attempted("trellan-map", DIGEST)).toBe(true);
    expect(open().attempted("trellan-doctor", DIGEST)).toBe(false);
  });

  it("sets autoOpen and autoPrepare without touching the tray switch, and tells listeners", () => {
    storage.setItem(TOOL_LIFECYCLE_KEY, JSON.stringify({ initialized: true, tray: false, tools: { x: { attemptedUpdates: [DIGEST, DIGEST, "junk"] } } }));
    const prefs = open();
    let told = 0;
    prefs.subscribe(() => (told += 1));
    prefs.setAutoOpen("x", false);
    prefs.setAutoOpen("x", false);
    prefs.setAutoPrepare(false);
    expect(told).toBe(2);
    expect(open().autoOpen("x")).toBe(false);
    expect(open().autoOpen("y")).toBe(true);
    expect(stored()).toEqual({ initialized: true, tray: false, autoPrepare: false, tools: { x: { autoOpen: false, autoPrepared: false, attemptedUpdates: ["ab".repeat(32)] } } });
  });
});
