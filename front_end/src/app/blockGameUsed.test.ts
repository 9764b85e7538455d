// The "block-game-used" listener: the named game's page region is marked
// used; another payload or a game without regions marks nothing.
import { describe, expect, it } from "vitest";
import { recordedPayload } from "../test/wire";
import { pageRegionOf, watchBlockGameUsed } from "./blockGameUsed";

describe("block-game-used", () => {
  it("marks the page region of the named game", () => {
    let handler: ((game: unknown) => void) | null = null;
    const used: [string, number][] = [];
    const stop = watchBlockGameUsed(
      (h) => {
        handler = h;
        return () => {
          handler = null;
        };
      },
      { use: (game, region) => used.push([game, region]) },
      () => 0,
    );
    handler!(recordedPayload("block-game-used", "gta6"));
    handler!(recordedPayload("block-game-used", "pbz"));
    handler!({ game: "gta6" });
    handler!("nosuchgame");
    expect(used).toEqual([
      ["gta6", 9041],
      ["pbz", 9031],
    ]);
    stop();
    expect(handler).toBeNull();
  });

  it("prefers the remembered region when the game has it", () => {
    expect(pageRegionOf("pbz", () => 9031)).toBe(9031);
    expect(pageRegionOf("pbz", () => 12345)).toBe(9031);
    expect(pageRegionOf("unknown", () => 0)).toBeNull();
  });
});
