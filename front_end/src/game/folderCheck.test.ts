import { describe, expect, it } from "vitest";
import type { GameKey } from "../app/games";
import { heldToRecords, recordedAnswer } from "../test/wire";
import { checkPickedFolder, type FolderCheck } from "./folderCheck";

const exists = (command: string) => recordedAnswer(command, "exists");
const missing = (command: string) => recordedAnswer(command, "missing");

describe("picked folder check", () => {
  it("asks each game's check and reads its answer", async () => {
    const notBuilt = "Command lostark_validate_game_path is not built yet";
    const cases: Array<[GameKey, string, Record<string, unknown>, FolderCheck, string[]]> = [
      ["poe1", "D:\\PoE", { poe_validate_game_path: recordedAnswer("poe_validate_game_path", "client") }, { valid: true }, ['poe_validate_game_path {"installPath":"D:\\\\PoE"}']],
      ["aion2", "/g/a", { aion2_validate_game_path: recordedAnswer("aion2_validate_game_path", "notFound") }, { valid: false, reason: "missingGameFiles" }, ['aion2_validate_game_path {"installPath":"/g/a"}']],
      ["lostark", "/g/l", { lostark_validate_game_path: new Error(notBuilt) }, { valid: false, reason: "checkFailed", message: notBuilt }, ['lostark_validate_game_path {"installPath":"/g/l"}']],
      ["gta6", "/g/6", { game_folder_check: recordedAnswer("game_folder_check", "valid") }, { valid: true }, ['game_folder_check {"gameKey":"gta6","installPath":"/g/6"}']],
      ["gta6", "/g/6", { game_folder_check: recordedAnswer("game_folder_check", "invalid") }, { valid: false, reason: "missingGameFiles" }, ['game_folder_check {"gameKey":"gta6","installPath":"/g/6"}']],
      ["pbz", "/g/p/", { dir_exists: exists("dir_exists"), file_exists: exists("file_exists") }, { valid: true }, ['dir_exists {"installPath":"/g/p/"}', 'file_exists {"path":"/g/p/platform/steam/PBZ.exe"}']],
      ["pbz", "E:\\P", { dir_exists: exists("dir_exists"), file_exists: missing("file_exists") }, { valid: false, reason: "missingGameFiles" }, ['dir_exists {"installPath":"E:\\\\P"}', 'file_exists {"path":"E:\\\\P\\\\platform\\\\steam\\\\PBZ.exe"}']],
      ["torchlightInfinite", "/g/t", { dir_exists: missing("dir_exists") }, { valid: false, reason: "notFound" }, ['dir_exists {"installPath":"/g/t"}']],
      ["poe2", "/g/2", { dir_exists: exists("dir_exists") }, { valid: true }, ['dir_exists {"installPath":"/g/2"}']],
    ];
    for (const [game, path, answers, expected, calls] of cases) {
      const seen: string[] = [];
      const result = await checkPickedFolder(game, path, <T>(command: string, args: Record<string, unknown>) =>
        heldToRecords<T>(command, () => {
          seen.push(`${command} ${JSON.stringify(args)}`);
          const a = answers[command];
          if (a instanceof Error) throw a.message;
          return a;
        }, args),
      );
      expect(result, `${game} ${path}`).toEqual(expected);
      expect(seen, `${game} ${path}`).toEqual(calls);
    }
  });
});
