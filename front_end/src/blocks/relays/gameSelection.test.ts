import { describe, expect, it } from "vitest";
import { currentInstallId, installIdOfState, setSelectedInstallId, subscribeInstallId } from "./gameRelay";

describe("installation selection of a game page", () => {
  it.each([
    ["ready selection", { selection: { installId: "abc", installState: "ready" } }, "abc"],
    ["select_required hides the id", { selection: { installId: "abc", installState: "select_required" } }, null],
    ["null id", { selection: { installId: null, installState: "missing" } }, null],
    ["empty id", { selection: { installId: "", installState: "ready" } }, null],
    ["no selection", { revision: 3 }, null],
    ["not an object", "state", null],
  ])("%s", (_name, state, expected) => {
    expect(installIdOfState(state)).toBe(expected);
  });

  it("tells listeners of changes only, per game", () => {
    const heard: Array<string | null> = [];
    const other: Array<string | null> = [];
    const stop = subscribeInstallId("gta6", (id) => heard.push(id));
    const stopOther = subscribeInstallId("pbz", (id) => other.push(id));
    setSelectedInstallId("gta6", "one");
    setSelectedInstallId("gta6", "one");
    setSelectedInstallId("gta6", "two");
    setSelectedInstallId("gta6", null);
    expect(heard).toEqual(["one", "two", null]);
    expect(other).toEqual([]);
    expect(currentInstallId("gta6")).toBeNull();
    stop();
    setSelectedInstallId("gta6", "three");
    expect(heard).toEqual(["one", "two", null]);
    expect(currentInstallId("gta6")).toBe("three");
    setSelectedInstallId("gta6", null);
    stopOther();
  });
});
