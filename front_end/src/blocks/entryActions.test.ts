// The outside entries a block page may open: which games have which, that
// only checked addresses are offered, and that the shell opens exactly the
// configured address.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeBridge, installFakeBridge, removeFakeBridge } from "../test/fakeBridge";
import { answerRecorded } from "../test/wire";
import { buildEntryActions, type EntrySettings } from "./entryActions";

const configured: EntrySettings = {
  communityGroupHost: "qm.qq.com",
  communityGroups: { gta6: "https://qm.qq.com/q/gta6", pbz: "https://qm.qq.com/q/pbz", aion2: "https://qm.qq.com/q/aion2" },
  downloadHost: "download.ridod.example",
  gta6MobileAppUrl: "https://download.ridod.example/mobile/gta6.html",
};
const signal = new AbortController().signal;

let ipc: FakeBridge;
beforeEach(() => {
  ipc = installFakeBridge();
  ipc.handlers.set("shell:open", answerRecorded("shell:open", "done"));
});
afterEach(() => removeFakeBridge());

describe("entry actions of a block page", () => {
  it.each([
    ["gta6", configured, ["game.openmobileapp", "game.openqqgroup"]],
    ["pbz", configured, ["game.openqqgroup"]],
    ["aion2", configured, []],
    ["gta6", { ...configured, gta6MobileAppUrl: "https://download.ridod.example/other/gta6.html" }, ["game.openqqgroup"]],
    ["gta6", { ...configured, gta6MobileAppUrl: "https://elsewhere.example/mobile/gta6.html" }, ["game.openqqgroup"]],
    ["pbz", { ...configured, communityGroups: { pbz: "https://evil.example/q/pbz" } }, []],
    ["pbz", { ...configured, communityGroups: { pbz: "http://qm.qq.com/q/pbz" } }, []],
    ["gta6", { ...configured, communityGroupHost: "", gta6MobileAppUrl: "" }, []],
  ])("offers %s the entries its checked addresses allow (%#)", (game, config, names) => {
    expect(Object.keys(buildEntryActions(game, config)).sort()).toEqual(names);
  });

  it("opens the configured address with the system shell and answers opened", async () => {
    const actions = buildEntryActions("gta6", configured);
    await expect(actions["game.openmobileapp"]!({}, signal)).resolves.toEqual({ opened: true });
    await expect(actions["game.openqqgroup"]!({}, signal)).resolves.toEqual({ opened: true });
    expect(ipc.callsOf("shell:open")).toEqual([{ path: "https://download.ridod.example/mobile/gta6.html" }, { path: "https://qm.qq.com/q/gta6" }]);
  });

  it("refuses arguments, and tells a shell that could not open it", async () => {
    const actions = buildEntryActions("pbz", configured);
    await expect(actions["game.openqqgroup"]!({ to: "x" }, signal)).rejects.toMatchObject({ code: "invalid_params" });
    await expect(actions["game.openqqgroup"]!(null, signal)).rejects.toMatchObject({ code: "invalid_params" });
    expect(ipc.callsOf("shell:open")).toEqual([]);
    const failing = buildEntryActions("pbz", configured, () => Promise.reject(new Error("no browser")));
    await expect(failing["game.openqqgroup"]!({}, signal)).rejects.toMatchObject({ code: "failed" });
  });
});
