import { StrictMode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { getToasts } from "../components/ui/toast-store";
import { installFakeBridge } from "../test/fakeBridge";
import { catalogMod, catalogView } from "../test/modsWire";
import { windowRootPerTest } from "../test/windowRoot";
import { answerRecorded } from "../test/wire";
import { useLibraryStart, useOpenRequests, useRebuiltRecordsNotice, useStartupSession } from "./rootServices";

function StartOnly() {
  useLibraryStart();
  return null;
}

function LeftForTheWindow() {
  useOpenRequests();
  useRebuiltRecordsNotice();
  return null;
}

function SessionOnly() {
  useStartupSession();
  return null;
}

describe("window start", () => {
  // The other start-up services reach for the network; here nothing answers.
  afterEach(() => vi.unstubAllGlobals());
  const view = windowRootPerTest();

  it("loads the mods catalogue once with the startup trigger, through the shell's bridge", async () => {
    vi.stubGlobal("fetch", () => Promise.reject(new TypeError("offline")));
    const bridge = installFakeBridge();
    bridge.handlers.set("mods_catalog_load", () => catalogView([catalogMod("lantern-lights")], { stale: false, source: "network" }));
    // Strict mode mounts the effects twice, as a development build does.
    await view.render(
      <StrictMode>
        <StartOnly />
      </StrictMode>,
      3,
    );
    expect(bridge.callsOf("mods_catalog_load")).toEqual([{ game: "pbz", trigger: "startup" }]);
    const { pbzModsCatalog } = await import("../mods");
    expect(pbzModsCatalog.store.getState().mods).toEqual([catalogMod("lantern-lights")]);
  });

  it("tells the cloud saves each time the network comes back, and no more once the window went", async () => {
    vi.stubGlobal("fetch", () => Promise.reject(new TypeError("offline")));
    const bridge = installFakeBridge();
    bridge.handlers.set("cloud_save_network_recovered", answerRecorded("cloud_save_network_recovered", "woken"));
    await view.render(<SessionOnly />, 3);
    expect(bridge.callsOf("cloud_save_network_recovered")).toEqual([]);
    window.dispatchEvent(new Event("online"));
    window.dispatchEvent(new Event("online"));
    expect(bridge.callsOf("cloud_save_network_recovered")).toHaveLength(2);
    // Its failure is no one's business: the next return is told all the same.
    bridge.handlers.set("cloud_save_network_recovered", () => {
      throw "cloud saves are not running";
    });
    window.dispatchEvent(new Event("online"));
    expect(bridge.callsOf("cloud_save_network_recovered")).toHaveLength(3);
    view.unmount();
    window.dispatchEvent(new Event("online"));
    expect(bridge.callsOf("cloud_save_network_recovered")).toHaveLength(3);
  });

  it("takes the open request and the rebuilt records left for it when the window starts", async () => {
    vi.stubGlobal("fetch", () => Promise.reject(new TypeError("offline")));
    const bridge = installFakeBridge();
    bridge.handlers.set("take_open_request", answerRecorded("take_open_request", "none"));
    bridge.handlers.set("take_rebuilt_records", answerRecorded("take_rebuilt_records", "none"));
    await view.render(<LeftForTheWindow />, 3);
    expect([bridge.callsOf("take_open_request"), bridge.callsOf("take_rebuilt_records")]).toEqual([[{}], [{}]]);
  });

  it("tells the player when the start had no data folder", async () => {
    vi.stubGlobal("fetch", () => Promise.reject(new TypeError("offline")));
    const bridge = installFakeBridge();
    bridge.handlers.set("take_open_request", answerRecorded("take_open_request", "none"));
    bridge.handlers.set("take_rebuilt_records", answerRecorded("take_rebuilt_records", "noDataFolder"));
    await view.render(<LeftForTheWindow />, 3);
    expect(getToasts().map((item) => item.title)).toContain("Lanternhall这次没有能用的数据文件夹，设置、记录和日志都不会保存。");
  });
});
