import { StrictMode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../test/fakeBridge";
import { answerRecorded } from "../test/wire";
import { windowRootPerTest } from "../test/windowRoot";
import { useLibraryStart } from "./rootServices";

// The window's start asks the back end, once, whether an earlier version
// left VevidovORO mods installed; a test file of its own, since the check
// is the window's and runs once per window.
function StartOnly() {
  useLibraryStart();
  return null;
}

describe("window start", () => {
  afterEach(() => vi.unstubAllGlobals());
  const view = windowRootPerTest();

  it("asks once for VevidovORO mods of an earlier version and adds the game to my games", async () => {
    vi.stubGlobal("fetch", () => Promise.reject(new TypeError("offline")));
    const bridge = installFakeBridge();
    bridge.handlers.set("mods_legacy_pbz_count", answerRecorded("mods_legacy_pbz_count", "counted"));
    await view.render(
      <StrictMode>
        <StartOnly />
      </StrictMode>,
      3,
    );
    expect(bridge.callsOf("mods_legacy_pbz_count")).toHaveLength(1);
    const { myGames } = await import("../library/libraryStore");
    expect(myGames.ordered().filter((e) => e.game === "pbz").map((e) => [e.regionId, e.source, e.pinned])).toEqual([[9031, "migrated", false]]);
    expect(myGames.store.getState().legacyPbzModsChecked).toBe(true);
  });
});

