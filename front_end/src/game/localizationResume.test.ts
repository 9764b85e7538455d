// What becomes of an install asked for while signed out each time the plans
// are ready: it starts once the player is signed in and a plan can be
// installed, waits while only the signed-out list (without download
// addresses) is known, and is dropped when its folder, region or the
// region's state no longer allow it.
import { describe, expect, it } from "vitest";
import { pendingInstallStep, type PendingFacts, type PendingStep } from "./localizationResume";

const ready: PendingFacts = {
  signedIn: true,
  maintenance: false,
  sameFolder: true,
  sameRegion: true,
  taskRunning: false,
  recoveryRequired: false,
  chosen: { downloadable: true },
  anyDownloadable: true,
  needsDownload: true,
};

describe("an install waiting for the sign-in", () => {
  it.each<[string, Partial<PendingFacts>, PendingStep]>([
    ["signed in with a plan to download", {}, "start"],
    ["still signed out", { signedIn: false }, "wait"],
    ["only the signed-out list, without download addresses", { chosen: { downloadable: false }, anyDownloadable: false }, "wait"],
    ["the chosen plan has no address though another has", { chosen: { downloadable: false } }, "drop"],
    ["a game that downloads nothing first", { chosen: { downloadable: false }, anyDownloadable: false, needsDownload: false }, "start"],
    ["the region went into maintenance", { maintenance: true }, "drop"],
    ["another folder was chosen meanwhile", { sameFolder: false }, "drop"],
    ["another region was chosen meanwhile", { sameRegion: false }, "drop"],
    ["another task runs", { taskRunning: true }, "drop"],
    ["the folder must be restored first", { recoveryRequired: true }, "drop"],
    ["no plan for the account", { chosen: null, anyDownloadable: false }, "wait"],
  ])("%s", (_label, over, step) => {
    expect(pendingInstallStep({ ...ready, ...over })).toBe(step);
  });
});
