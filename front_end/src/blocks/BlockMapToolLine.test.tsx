// The line a GTA6 page shows while it opens the map tool: the tool's name,
// the stage in the player's words, the bar while downloading, and the hint.
import { describe, expect, it } from "vitest";
import { windowRootPerTest } from "../test/windowRoot";
import { BlockMapToolLine } from "./BlockMapToolLine";
import type { MapToolProgress } from "./relays/tools";

const view = windowRootPerTest();

describe("map tool line", () => {
  it.each<[string, MapToolProgress, string, boolean]>([
    ["before a stage", { stage: "preparing", done: 0, total: 0 }, "GTA6 互动地图 装好后会自动打开。", false],
    ["downloading with sizes", { stage: "download", done: 1048576, total: 20971520 }, "GTA6 互动地图 · 正在下载 5% 装好后会自动打开。", true],
    ["downloading past the size", { stage: "download", done: 30, total: 20 }, "GTA6 互动地图 · 正在下载 100% 装好后会自动打开。", true],
    ["downloading without sizes", { stage: "download", done: 0, total: 0 }, "GTA6 互动地图 · 正在下载… 装好后会自动打开。", true],
    ["verifying", { stage: "verify", done: 20, total: 20 }, "GTA6 互动地图 · 正在校验… 装好后会自动打开。", false],
    ["installing", { stage: "install", done: 0, total: 0 }, "GTA6 互动地图 · 正在安装… 装好后会自动打开。", false],
  ])("%s", async (_name, progress, text, bar) => {
    await view.render(<BlockMapToolLine progress={progress} />);
    expect(view.container.querySelector("[data-block-line=map-tool]")?.textContent).toBe(text);
    expect(view.container.querySelector(".progress, [role=progressbar]") !== null).toBe(bar);
  });
});
