import { StrictMode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../test/fakeBridge";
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
});
