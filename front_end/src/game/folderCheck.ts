import type { GameKey } from "../app/games";

// The check of a folder the player picked by hand, per game: the games
// with a localization ask their own back-end check; the tools-only games
// check that the folder exists (and, for VevidovORO, holds its program).

export type FolderCheck = { valid: true } | { valid: false; reason: "notFound" | "missingGameFiles" | "checkFailed"; message?: string };

type Invoke = <T>(command: string, args: Record<string, unknown>) => Promise<T>;

const LOCALIZATION_CHECKS: Partial<Record<GameKey, string>> = {
  lostark: "lostark_validate_game_path",
  throneAndLiberty: "tl_validate_game_path",
  poe1: "poe_validate_game_path",
  aion2: "aion2_validate_game_path",
};

/** The back end's own folder check of a game with a localization; none for the others. */
export function localizationCheckCommand(game: string): string | undefined {
  return Object.hasOwn(LOCALIZATION_CHECKS, game) ? LOCALIZATION_CHECKS[game as GameKey] : undefined;
}

function joinPath(folder: string, relative: string): string {
  const sep = folder.includes("\\") && !folder.includes("/") ? "\\" : "/";
  return folder.replace(/[\\/]+$/, "") + sep + relative.split("/").join(sep);
}

const messageOf = (error: unknown): string | undefined =>
  typeof error === "string" ? error : typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string" ? (error as { message: string }).message : undefined;

export async function checkPickedFolder(game: GameKey, path: string, invoke: Invoke): Promise<FolderCheck> {
  try {
    const command = LOCALIZATION_CHECKS[game];
    if (command) return (await invoke<unknown>(command, { installPath: path })) === true ? { valid: true } : { valid: false, reason: "missingGameFiles" };
    if (game === "gta6") {
      const answer = await invoke<{ valid?: unknown } | null>("game_folder_check", { gameKey: game, installPath: path });
      return answer?.valid === true ? { valid: true } : { valid: false, reason: "missingGameFiles" };
    }
    if ((await invoke<unknown>("dir_exists", { installPath: path })) !== true) return { valid: false, reason: "notFound" };
    if (game === "pbz" && (await invoke<unknown>("file_exists", { path: joinPath(path, "platform/steam/PBZ.exe") })) !== true) {
      return { valid: false, reason: "missingGameFiles" };
    }
    return { valid: true };
  } catch (error) {
    const message = messageOf(error);
    return message === undefined ? { valid: false, reason: "checkFailed" } : { valid: false, reason: "checkFailed", message };
  }
}
