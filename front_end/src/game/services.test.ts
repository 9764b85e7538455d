// The program's localization controllers as the game pages get them: made
// over the real API client (its fetch stubbed with the service's answers),
// the call layer and the sign-in store. Every game's flow, shown or not,
// reads its packs again for whoever is signed in now, a sign-in kept from
// the last start among them once its check at start confirms it.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { signIn } from "../auth";
import { installFakeBridge, removeFakeBridge, settle } from "../test/fakeBridge";
import { serveApi } from "../test/serviceKit";
import { signInAs } from "../test/signedIn";
import { api } from "../api";
import { localizationOf } from "./services";

// Two games' catalogues; the signed-in pack lists name their download
// address, the public ones do not.
const API: Record<string, unknown> = {};
for (const [game, region] of [["lostark", 1], ["throneAndLiberty", 3]] as const) {
  const pack = { id: region * 10, serverRegionId: region, platformId: 1, languageId: 1, fontId: 2 };
  Object.assign(API, {
    [`games/${game}/servers/regions`]: [{ id: region, name: "美服", key: "us" }],
    [`games/${game}/localization/platforms`]: [],
    [`games/${game}/localization/languages`]: [{ id: 1, name: "简体中文" }],
    [`games/${game}/localization/fonts`]: [{ id: 2, name: "黑体" }],
    [`games/${game}/localization/languagePacks/versions/latest`]: { version: "2.0.1" },
    [`games/${game}/localization/languagePacks/public`]: [pack],
    [`games/${game}/localization/languagePacks`]: [{ ...pack, downloadURL: `https://dl.example/${game}.zip` }],
  });
}

let asked: string[];
beforeEach(() => {
  installFakeBridge();
  asked = serveApi(API);
});
afterEach(() => {
  signIn.setState({ user: null, isAuthenticated: false, sessionStatus: "anonymous" });
  api.clearToken();
  vi.unstubAllGlobals();
  removeFakeBridge();
});

const settleAll = async () => {
  for (let i = 0; i < 8; i += 1) await settle();
};

describe("the program's localization flows", () => {
  it("read every game's packs again when the player signs in and out, with no panel shown", async () => {
    const games = [
      { game: "lostark", region: 1 },
      { game: "throneAndLiberty", region: 3 },
    ];
    const flows = games.map(({ game }) => localizationOf(game)!);
    for (const [i, flow] of flows.entries()) {
      await flow.init();
      await flow.selectRegion(games[i]!.region);
    }
    const downloads = () => flows.map((flow) => flow.store.getState().plans.list.map((plan) => plan.pack.downloadURL ?? null));
    expect(downloads()).toEqual([[null], [null]]);
    const reads = (list: "languagePacks" | "languagePacks/public") =>
      games.map(({ game }) => asked.filter((p) => p === `games/${game}/localization/${list}`).length);
    expect(reads("languagePacks")).toEqual([0, 0]);

    signInAs({ id: 42, nickname: "灯守", avatar: "" });
    await settleAll();
    expect(reads("languagePacks")).toEqual([1, 1]);
    expect(downloads()).toEqual([["https://dl.example/lostark.zip"], ["https://dl.example/throneAndLiberty.zip"]]);

    const publicBefore = reads("languagePacks/public");
    signIn.setState({ user: null, isAuthenticated: false, sessionStatus: "anonymous" });
    await settleAll();
    expect(reads("languagePacks/public").map((n, i) => n - publicBefore[i]!)).toEqual([1, 1]);
    expect(downloads()).toEqual([[null], [null]]);
  });

  // At start the kept user is known and its token stored, and the sign-in
  // is being checked: what the check ends in, and the packs read for it.
  it.each<[string, Record<string, unknown>, number, Array<string | null>]>([
    ["confirmed for the same user", { sessionStatus: "authenticated" }, 1, ["https://dl.example/lostark.zip"]],
    ["refused", { user: null, isAuthenticated: false, sessionStatus: "anonymous" }, 0, [null]],
    ["offline", { sessionStatus: "offline" }, 0, [null]],
  ])("read the signed-in packs once a sign-in kept from the last start is %s, and not before", async (_label, ended, reads, plans) => {
    const flow = localizationOf("lostark")!;
    await flow.init();
    await flow.selectRegion(1);
    const signedInReads = () => asked.filter((p) => p === "games/lostark/localization/languagePacks").length;
    const download = () => flow.store.getState().plans.list.map((plan) => plan.pack.downloadURL ?? null);
    api.storeToken(`test-session/${Math.floor(Date.now() / 1000) + 3600}`);
    signIn.setState({ user: { id: 42, nickname: "灯守", avatar: "" }, isAuthenticated: true, sessionStatus: "checking" });
    await settleAll();
    const before = signedInReads();
    expect(download()).toEqual([null]);
    signIn.setState(ended);
    await settleAll();
    expect([signedInReads() - before, download()]).toEqual([reads, plans]);
  });
});
