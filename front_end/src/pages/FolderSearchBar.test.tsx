// The legacy game page's folder search against the back end's recorded
// answers: the folder the finder names is taken, and a search that finds
// nothing says so.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { WireAnswer } from "../ipc/wireForms";
import { installFakeBridge, removeFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { answerRecorded, recordedAnswer } from "../test/wire";
import { windowRootPerTest } from "../test/windowRoot";
import { FOLDER_SEARCH_KEY_PREFIX, FolderSearchBar } from "./FolderSearchBar";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  window.localStorage.removeItem(FOLDER_SEARCH_KEY_PREFIX + "gta6");
});
afterEach(() => {
  removeFakeBridge();
  window.localStorage.clear();
});

const view = windowRootPerTest();

async function search(answer: string) {
  bridge.handlers.set("find_legacy_game_folder", answerRecorded("find_legacy_game_folder", answer));
  const accepted: string[] = [];
  await view.render(
    <FolderSearchBar
      game="gta6"
      folder={null}
      remembered={false}
      blocked={false}
      accept={async (path) => (accepted.push(path), true)}
      pickByHand={() => undefined}
      onController={() => undefined}
    />,
    8,
  );
  await act(async () => {
    for (let i = 0; i < 8; i += 1) await settle();
  });
  return accepted;
}

describe("the GTA6 folder search bar", () => {
  it("takes the folder the back end's search found", async () => {
    const found = recordedAnswer<WireAnswer<"find_legacy_game_folder">>("find_legacy_game_folder", "found");
    expect(await search("found")).toEqual([found.folders[0]!.directory]);
    expect(bridge.callsOf("find_legacy_game_folder")).toEqual([{ gameKey: "gta6", scanId: expect.any(String) }]);
    expect(view.container.querySelector(".folder-search")?.getAttribute("data-search")).not.toBe("missing");
  });

  it("says the folder was not found when the search found none", async () => {
    expect(await search("notFound")).toEqual([]);
    expect(view.container.querySelector(".folder-search")?.getAttribute("data-search")).toBe("missing");
  });
});
