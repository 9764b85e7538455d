// What becomes of an install asked for while signed out each time the plans
// are ready: it starts once the player is signed in and a plan can be
// installed, waits while only the signed-out list (without download
// addresses) is known, and is dropped when its folder, region or the
// region's state no longer allow it.
import { describe, expect, it } from "vitest";
import { plansReloadOnSignIn } from "./localization";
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

describe("the plans a flow reads again when the sign-in changes", () => {
  type Facts = Parameters<typeof plansReloadOnSignIn>[0];
  const shown: Facts = { catalog: { status: "ready", data: null, error: null }, regionId: 1, pendingInstall: null, task: { status: "idle" } };
  it.each<[string, Partial<Facts>, number | null]>([
    ["a ready catalogue reads its region's plans", {}, 1],
    ["a pending install reads its own region's", { regionId: 2, pendingInstall: { folder: "D:\\LA", regionId: 1 } }, 1],
    ["a pending install before any region of the flow's", { regionId: null, pendingInstall: { folder: "D:\\LA", regionId: 1 } }, 1],
    ["no region yet", { regionId: null }, null],
    ["the catalogue still loading", { catalog: { status: "loading", data: null, error: null } }, null],
    ["a task running reads them at its end", { task: { status: "working" } }, null],
    ["a stalled download still runs", { task: { status: "stalled" } }, null],
  ])("%s", (_label, over, region) => {
    expect(plansReloadOnSignIn({ ...shown, ...over })).toBe(region);
  });
});
