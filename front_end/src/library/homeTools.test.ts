import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ApiError } from "../api/errors";
import { installFakeBridge, removeFakeBridge, type FakeBridge, notBuilt } from "../test/fakeBridge";
import { localizationOver, tableGet } from "../test/localizationKit";
import { recordedManifest, toolStoreOverBridge } from "../test/toolStoreKit";
import { homeEntry } from "../game/localization";
import { toolFeatures } from "../game/tools";
import { hasUsableTools, rowTools, toolBadges } from "./toolBadges";

// The tool badges of a home card follow the back end's tool list and the
// game's localization catalogue: what they cannot give draws no badge.

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(() => removeFakeBridge());

const CATALOG: Record<string, unknown> = {
  "games/lostark/servers/regions": [{ id: 1, name: "美服", key: "us" }],
  "games/lostark/localization/platforms": [],
  "games/lostark/localization/languages": [],
  "games/lostark/localization/fonts": [],
  "games/lostark/localization/languagePacks/versions/latest": { version: "1.0.0" },
};

async function badgesFor(manifest: () => unknown, catalog: Record<string, unknown> | "down", regionId = 1): Promise<{ keys: string[]; more: number; shown: boolean }> {
  bridge.handlers.set("ext_tools_manifest", manifest);
  bridge.handlers.set("ext_tools_probe", (args) => (args.ids as string[]).map((id) => ({ id, install: "notInstalled", version: null, needsReinstall: false })));
  const tools = toolStoreOverBridge();
  const down = async (): Promise<never> => {
    throw new ApiError("网络连接中断了", { network: true });
  };
  const localization = localizationOver("lostark", catalog === "down" ? down : tableGet(catalog, { keys: "path" }), { signedIn: () => false });
  await Promise.all([tools.init(), localization.init()]);
  const listed = rowTools(homeEntry(localization.adapter, localization.store.getState(), regionId, undefined), toolFeatures(tools.store.getState(), "lostark"));
  const badges = toolBadges(listed);
  return { keys: badges.shown.map((b) => b.key), more: badges.more, shown: hasUsableTools(listed) };
}

describe("home tool badges", () => {
  it("draw only what the tool list and the catalogue answered", async () => {
    const manifest = () =>
      recordedManifest([
        { id: "la-meter", game: "lostark", name: "伤害统计", kind: "runtime", listed: true },
        { id: "la-map", game: "lostark", name: "地图", kind: "content", listed: true },
        { id: "la-guide", game: "lostark", name: "攻略", kind: "content", listed: true },
        { id: "other", game: "poe1", name: "别的", kind: "content", listed: true },
      ]);
    // "shown": whether a found install of the region stays on the home page.
    const cases: Array<[string, () => unknown, Record<string, unknown> | "down", { keys: string[]; more: number; shown: boolean }]> = [
      ["both answer", manifest, CATALOG, { keys: ["ext:la-meter", "localization", "ext:la-map"], more: 1, shown: true }],
      ["tools not built", notBuilt("ext_tools_manifest"), CATALOG, { keys: ["localization"], more: 0, shown: true }],
      ["catalogue unreachable", manifest, "down", { keys: ["ext:la-meter", "ext:la-map", "ext:la-guide"], more: 0, shown: true }],
      ["neither", notBuilt("ext_tools_manifest"), "down", { keys: [], more: 0, shown: true }],
      ["no version published", notBuilt("ext_tools_manifest"), { ...CATALOG, "games/lostark/localization/languagePacks/versions/latest": { version: "" } }, { keys: [], more: 0, shown: false }],
    ];
    for (const [name, m, catalog, want] of cases) expect(await badgesFor(m, catalog), name).toEqual(want);
  });
});
