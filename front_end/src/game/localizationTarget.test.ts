import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { invoke } from "../ipc/core";
import { installFakeBridge, notBuilt, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { MapStorage } from "../test/localizationKit";
import { checkLocalizationFolder, loadMemory, memoryName, parentFolder, saveMemory } from "./localizationTarget";

// The folder check of each localization game through the call layer, with
// the fake bridge answering as the back end's checks would, and the flow's
// memory in a storage of its own.

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(() => removeFakeBridge());

describe("localization folder check", () => {
  it("checks the game's folder, cutting back the subfolders players pick", async () => {
    // Which folders the back end's check accepts, per command.
    const games: Array<[string, string, string[], string, unknown]> = [
      ["lostark at its root", "lostark", ["D:\\LOSTARK"], "D:\\LOSTARK", { valid: true, normalizedPath: "D:\\LOSTARK" }],
      ["lostark at EFGame", "lostark", ["D:\\Games\\LOSTARK"], "D:\\Games\\LOSTARK\\efgame\\", { valid: true, normalizedPath: "D:\\Games\\LOSTARK" }],
      ["lostark on a drive root", "lostark", ["D:\\"], "D:\\EFGame", { valid: true, normalizedPath: "D:\\" }],
      ["lostark elsewhere", "lostark", [], "D:\\Other", { valid: false, reason: "missingGameFiles", normalizedPath: "D:\\Other" }],
      ["tl at TL, parent passes", "throneAndLiberty", ["E:\\TL Game"], "E:\\TL Game\\TL", { valid: true, normalizedPath: "E:\\TL Game" }],
      ["tl at TL that passes itself", "throneAndLiberty", ["E:\\TL Game\\TL", "E:\\TL Game"], "E:\\TL Game\\TL", { valid: true, normalizedPath: "E:\\TL Game\\TL" }],
      ["tl elsewhere", "throneAndLiberty", ["E:\\TL Game"], "E:\\TL Game\\Binaries", { valid: false, reason: "missingGameFiles", normalizedPath: "E:\\TL Game\\Binaries" }],
      ["aion2 at its subfolder", "aion2", ["F:\\AION2"], "F:\\AION2\\Aion2", { valid: true, normalizedPath: "F:\\AION2" }],
      ["poe1", "poe1", ["C:/PoE"], "C:/PoE", { valid: true, normalizedPath: "C:/PoE" }],
    ];
    const commands = ["lostark_validate_game_path", "tl_validate_game_path", "aion2_validate_game_path", "poe_validate_game_path"];
    for (const [name, game, accepted, folder, want] of games) {
      for (const cmd of commands) bridge.handlers.set(cmd, (args) => accepted.includes(args.installPath as string));
      expect(await checkLocalizationFolder(game, folder, (c, a) => invoke(c, a)), name).toEqual(want);
    }
    expect(bridge.callsOf("lostark_validate_game_path")[1]).toEqual({ installPath: "D:\\Games\\LOSTARK" });
  });

  it("counts a check that cannot be made as failed, not as a folder without the game", async () => {
    const cases: Array<[string, string, Record<string, () => unknown>, string]> = [
      ["not built", "lostark", { lostark_validate_game_path: notBuilt("lostark_validate_game_path") }, "checkFailed"],
      ["subfolder: both fail", "aion2", { aion2_validate_game_path: notBuilt("aion2_validate_game_path") }, "checkFailed"],
      ["poe2 folder gone", "poe2", { dir_exists: () => false }, "missingGameFiles"],
      ["poe2 check fails", "poe2", { dir_exists: notBuilt("dir_exists") }, "checkFailed"],
    ];
    for (const [name, game, handlers, reason] of cases) {
      bridge = installFakeBridge();
      for (const [cmd, handler] of Object.entries(handlers)) bridge.handlers.set(cmd, handler);
      const result = await checkLocalizationFolder(game, "G:\\Game\\aion2", (c, a) => invoke(c, a));
      expect([result.valid, result.valid ? null : result.reason], name).toEqual([false, reason]);
    }
    expect([parentFolder("C:\\a\\b\\"), parentFolder("C:\\a"), parentFolder("/home/x/y")]).toEqual(["C:\\a", "C:\\", "/home/x"]);
  });
});

describe("localization flow memory", () => {
  it("keeps bindings and the last region, and leaves other fields of the record alone", () => {
    const storage = new MapStorage();
    storage.setItem(memoryName("lostark"), JSON.stringify({ version: 1, blockVersions: { a: 1 }, bindings: { "d:\\la": { regionId: 2, regionSource: "asked", packId: null }, broken: 3 } }));
    const memory = loadMemory(storage, "lostark");
    expect(memory.bindings).toEqual({ "d:\\la": { regionId: 2, regionSource: "asked", packId: null } });
    memory.bindings["e:\\la"] = { regionId: null, regionSource: null, packId: 9 };
    memory.lastRegion = { regionId: 2, source: "user", basis: null };
    saveMemory(storage, "lostark", memory);
    const stored = JSON.parse(storage.getItem(memoryName("lostark"))!) as Record<string, unknown>;
    expect(stored.blockVersions).toEqual({ a: 1 });
    expect(loadMemory(storage, "lostark")).toEqual(memory);
  });

  it("reads a damaged or foreign record as empty", () => {
    const cases: Array<[string, string | null]> = [
      ["none", null],
      ["not JSON", "{"],
      ["another version", JSON.stringify({ version: 2, bindings: { a: { regionId: 1 } } })],
      ["a list", "[]"],
    ];
    for (const [name, raw] of cases) {
      const storage = new MapStorage();
      if (raw !== null) storage.setItem(memoryName("tl"), raw);
      expect(loadMemory(storage, "tl"), name).toEqual({ lastRegion: null, bindings: {} });
    }
  });
});
