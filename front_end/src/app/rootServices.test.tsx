import { StrictMode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { LEGACY_PBZ_REGION } from "../library/myGames";
import { installFakeBridge } from "../test/fakeBridge";
import { answerRecorded } from "../test/wire";
import { catalogView } from "../test/modsWire";
import { windowRootPerTest } from "../test/windowRoot";
import { useLibraryStart } from "./rootServices";

function StartOnly() {
  useLibraryStart();
  return null;
}

describe("window start", () => {
  // The other start-up services reach for the network; here nothing answers.
  afterEach(() => vi.unstubAllGlobals());
  const view = windowRootPerTest();

  it("loads the mods catalogue once with the startup trigger, through the shell's bridge", async () => {
    vi.stubGlobal("fetch", () => Promise.reject(new TypeError("offline")));
    const bridge = installFakeBridge();
    bridge.handlers.set("mods_catalog_load", () => catalogView([{ id: "lantern-lights" }], { stale: false, source: "network" }));
    // Strict mode mounts the effects twice, as a development build does.
    await view.render(
      <StrictMode>
        <StartOnly />
      </StrictMode>,
      3,
    );
    expect(bridge.callsOf("mods_catalog_load")).toEqual([{ game: "pbz", trigger: "startup" }]);
    const { pbzModsCatalog } = await import("../mods");
    expect(pbzModsCatalog.store.getState().mods).toEqual([{ id: "lantern-lights" }]);
  });

  it("asks the back end once for the earlier version's VevidovORO mods and adds VevidovORO to my games", async () => {
    vi.stubGlobal("fetch", () => Promise.reject(new TypeError("offline")));
    const bridge = installFakeBridge();
    bridge.handlers.set("mods_legacy_pbz_count", answerRecorded("mods_legacy_pbz_count", "counted"));
    await view.render(<StartOnly />, 3);
    expect(bridge.callsOf("mods_legacy_pbz_count")).toHaveLength(1);
    const { myGames } = await import("../library/libraryStore");
    const entry = myGames.store.getState().entries.find((e) => e.game === "pbz" && e.regionId === LEGACY_PBZ_REGION);
    expect(entry?.source).toBe("migrated");
    expect(myGames.store.getState().legacyPbzModsChecked).toBe(true);
  });
});
