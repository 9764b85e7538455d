import { describe, expect, it } from "vitest";
import { FakeBridge } from "../test/fakeBridge";
import { answerRecorded, heldPayload, payloadDeparture, recordedAnswer, recordedPayload } from "../test/wire";
import { AGREEMENT_INVALID, createUpdateFlow, readAgreement, type DownloadEvent, type FoundUpdate } from "./update";

interface Options {
  found?: Array<FoundUpdate | null>;
  events?: DownloadEvent[];
  downloadFails?: Error;
  prepare?: unknown;
  prepareRejects?: unknown;
  installFails?: Error;
  cancelFails?: Error;
  steam?: boolean;
  accepted?: string | null;
}

function setup(options: Options = {}) {
  const calls: string[] = [];
  const closed: number[] = [];
  const reports: string[] = [];
  const suspended: boolean[] = [];
  let downloads = 0;
  let relaunched = false;
  const offered = { ...recordedAnswer<FoundUpdate>("shell:update_check", "offered"), rid: 1, version: "2.10.5", body: "说明", rawJson: {} };
  const found = [...(options.found ?? [offered])];
  // The commands go through the fake bridge, which holds their answers to
  // the back end's recorded forms and keeps the calls for its readers.
  const bridge = new FakeBridge();
  bridge.handlers.set("account_link_steam_enabled", () => options.steam === true);
  bridge.handlers.set("lifecycle_prepare_update", () => {
    if (options.prepareRejects !== undefined) throw options.prepareRejects;
    return options.prepare ?? recordedAnswer("lifecycle_prepare_update", "ready");
  });
  bridge.handlers.set("lifecycle_cancel_update", () => {
    if (options.cancelFails) throw options.cancelFails;
    return recordedAnswer("lifecycle_cancel_update", "cancelled");
  });
  bridge.handlers.set("ext_consent_stage_update", answerRecorded("ext_consent_stage_update", "staged"));
  const flow = createUpdateFlow({
    shell: {
      check: async () => found.shift() ?? null,
      download: async (rid, onEvent) => {
        downloads += 1;
        if (options.downloadFails) throw options.downloadFails;
        // Delivered as the shell's download hands them on: the event's
        // payload whole, its offer's handle included.
        for (const e of options.events ?? [{ event: "Started", data: { contentLength: 200 } }, { event: "Progress", data: { chunkLength: 100 } }, { event: "Finished" }]) {
          const payload = { ...e, rid };
          onEvent(heldPayload("ridod://update-download", payload));
        }
      },
      install: async () => {
        if (options.installFails) throw options.installFails;
      },
      close: async (rid) => void closed.push(rid),
      relaunch: async () => void (relaunched = true),
    },
    invoke: async <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push(args && Object.keys(args).length > 0 ? `${cmd} ${JSON.stringify(args)}` : cmd);
      return (await bridge.invoke(cmd, args)) as T;
    },
    acceptedConsent: async () => options.accepted ?? null,
    acceptedConsentNow: () => options.accepted ?? null,
    setAutomationSuspended: (s) => suspended.push(s),
    now: () => new Date(ACCEPTED_AT),
    report: (op) => reports.push(op),
  });
  return { flow, calls, closed, reports, suspended, downloads: () => downloads, relaunched: () => relaunched };
}

const ACCEPTED_AT = "2026-12-31T01:50:00.000Z";
const busy = () => recordedAnswer("lifecycle_prepare_update", "busy");

const agreement = (summary: unknown, version: unknown = "privacy-2027-01-01+terms-2027-01-01") => ({ agreement: { version, summary } });

describe("update agreement", () => {
  it("takes 1 to 3 trimmed lines of at most 30 characters and refuses the rest", () => {
    expect(readAgreement({})).toBeNull();
    expect(readAgreement(agreement(["新增云存档"]))).toEqual({ version: "privacy-2027-01-01+terms-2027-01-01", summary: ["新增云存档"] });
    expect(readAgreement(agreement(["一".repeat(30)]))?.summary).toHaveLength(1);
    for (const bad of [agreement([]), agreement(["a", "b", "c", "d"]), agreement(["一".repeat(31)]), agreement([" a"]), agreement(["a\u0007"]), agreement(["a"], ""), agreement(["a"], "x".repeat(201)), { agreement: "text" }]) {
      expect(() => readAgreement(bad)).toThrow(AGREEMENT_INVALID);
    }
  });
});

describe("update flow", () => {
  it("finds a release, downloads it with progress, prepares, installs and relaunches", async () => {
    const s = setup();
    expect(await s.flow.checkForUpdate()).toBe("available");
    expect(s.flow.store.getState()).toMatchObject({ available: true, version: "2.10.5", notes: "说明", progress: 0, lastCheck: "available" });
    const progress: number[] = [];
    s.flow.store.subscribe((st) => progress.push(st.progress));
    await s.flow.downloadAndInstall();
    expect(progress).toContain(50);
    expect(s.calls).toContain("lifecycle_prepare_update");
    expect(s.suspended).toEqual([true]);
    expect(s.relaunched()).toBe(true);
    expect(s.reports).toEqual([]);
  });

  it("answers latest without asking the feed on a build whose feed is disabled, or when nothing is newer", async () => {
    expect(await setup({ steam: true }).flow.checkForUpdate()).toBe("latest");
    expect(await setup({ found: [null] }).flow.checkForUpdate()).toBe("latest");
  });

  it("fails the check on a malformed agreement and closes the found release", async () => {
    const s = setup({ found: [{ rid: 4, version: "2.10.5", rawJson: agreement(["a", "b", "c", "d"]) }] });
    expect(await s.flow.checkForUpdate()).toBe("failed");
    expect(s.flow.store.getState().available).toBe(false);
    expect(s.closed).toEqual([4]);
  });

  it("keeps a downloaded package when the same version is found again", async () => {
    const s = setup({ found: [{ rid: 1, version: "2.10.5" }, { rid: 2, version: "2.10.5" }], prepare: busy() });
    await s.flow.checkForUpdate();
    await s.flow.downloadAndInstall();
    expect(s.flow.store.getState().blockedByToolInstall).toBe(true);
    expect(await s.flow.checkForUpdate()).toBe("available");
    expect(s.closed).toEqual([2]);
    expect(s.flow.store.getState().progress).toBe(100);
    await s.flow.downloadAndInstall();
    expect(s.downloads()).toBe(1);
  });

  it("adds each progress piece to the bar, which ends at 100 %", async () => {
    // The back end's events as it records them, with the package's length
    // split into pieces as a download that reports three times sends them:
    // each "Progress" carries the bytes since the one before.
    const event = "ridod://update-download";
    const started = recordedPayload<DownloadEvent & { rid: number }>(event, "Started");
    const total = (started as { data: { contentLength: number } }).data.contentLength;
    const quarter = Math.floor(total / 4);
    const piece = (chunkLength: number) => ({ ...recordedPayload<{ data: object }>(event, "Progress"), data: { chunkLength } });
    const events = [started, piece(quarter), piece(quarter), piece(total - 2 * quarter), recordedPayload(event, "Finished")];
    for (const e of events) expect(payloadDeparture(event, e)).toBeNull();
    const s = setup({ events: events as DownloadEvent[], prepare: busy() });
    await s.flow.checkForUpdate();
    const seen: number[] = [];
    s.flow.store.subscribe((st) => {
      if (st.progress !== seen[seen.length - 1]) seen.push(st.progress);
    });
    await s.flow.downloadAndInstall();
    expect(seen).toEqual([0, 25, 50, 99, 100]);
    expect(s.flow.store.getState().progress).toBe(100);
  });

  it("shows 0 % until the end when the total size is unknown", async () => {
    const s = setup({ events: [{ event: "Started", data: { contentLength: 0 } }, { event: "Progress", data: { chunkLength: 10 } }], prepare: busy() });
    await s.flow.checkForUpdate();
    const seen: number[] = [];
    s.flow.store.subscribe((st) => seen.push(st.progress));
    await s.flow.downloadAndInstall();
    expect(seen.filter((p) => p > 0 && p < 100)).toEqual([]);
  });

  it("stops with the busy notice when a tool installs, and clears the suspension", async () => {
    for (const opts of [{ prepare: busy() }]) {
      const s = setup(opts);
      await s.flow.checkForUpdate();
      await s.flow.downloadAndInstall();
      expect(s.flow.store.getState()).toMatchObject({ blockedByToolInstall: true, downloading: false, error: null });
      expect(s.suspended).toEqual([true, false]);
      expect(s.reports).toEqual([]);
    }
  });

  it("undoes a failed preparation and a failed install, and says when tools were quit", async () => {
    const prepared = setup({ prepareRejects: new Error("工具没能退出，更新未开始") });
    await prepared.flow.checkForUpdate();
    await prepared.flow.downloadAndInstall();
    expect(prepared.reports).toEqual(["update.prepare"]);
    expect(prepared.calls).toContain("lifecycle_cancel_update");
    expect(prepared.flow.store.getState().error).toBe("工具没能退出，更新未开始");

    const installed = setup({ prepare: { ...recordedAnswer<object>("lifecycle_prepare_update", "ready"), quitTools: 2 }, installFails: new Error("更新包签名校验失败，未安装"), cancelFails: new Error("更新退出准备尚未完成") });
    await installed.flow.checkForUpdate();
    await installed.flow.downloadAndInstall();
    expect(installed.reports).toEqual(["update.install"]);
    expect(installed.relaunched()).toBe(false);
    expect(installed.flow.store.getState()).toMatchObject({ error: "更新包签名校验失败，未安装\n更新退出准备尚未完成", toolsQuit: true, downloading: false });
    expect(installed.suspended).toEqual([true, false]);
  });

  it("stages the release's agreement before downloading when another one is accepted", async () => {
    const found = { rid: 1, version: "2.10.5", rawJson: agreement(["新增云存档"]) };
    const s = setup({ found: [found], accepted: "privacy-2026-12-08+terms-2026-11-30", prepare: busy() });
    await s.flow.checkForUpdate();
    expect(s.flow.agreementNeeded()).toBe(true);
    await s.flow.downloadAndInstall();
    // Staged with the moment it was accepted, as the back end requires it.
    expect(s.calls).toContain(`ext_consent_stage_update {"version":"privacy-2027-01-01+terms-2027-01-01","at":"${ACCEPTED_AT}"}`);
    expect(s.reports).toEqual([]);
    const same = setup({ found: [found], accepted: "privacy-2027-01-01+terms-2027-01-01", prepare: busy() });
    await same.flow.checkForUpdate();
    expect(same.flow.agreementNeeded()).toBe(false);
    await same.flow.downloadAndInstall();
    expect(same.calls.some((c) => c.startsWith("ext_consent_stage_update"))).toBe(false);
  });

  it("reports a failed download and keeps the dialog with the error; dismissing closes the release", async () => {
    const s = setup({ downloadFails: new Error("下载失败，HTTP状态码: 503") });
    await s.flow.checkForUpdate();
    await s.flow.downloadAndInstall();
    expect(s.reports).toEqual(["update.download"]);
    expect(s.flow.store.getState()).toMatchObject({ available: true, error: "下载失败，HTTP状态码: 503" });
    s.flow.dismiss();
    expect(s.flow.store.getState()).toMatchObject({ available: false, error: null, version: "" });
    expect(s.closed).toEqual([1]);
  });

  it("leads a copy in a system location to the manual download before anything is fetched or stopped", async () => {
    // The back end's offer to such a copy, as it records it.
    const systemOffer = recordedAnswer<FoundUpdate>("shell:update_check", "offeredToSystemCopy");
    const s = setup({ found: [systemOffer] });
    expect(await s.flow.checkForUpdate()).toBe("available");
    expect(s.flow.store.getState()).toMatchObject({ available: true, road: "manual", version: systemOffer.version, error: null });
    await s.flow.downloadAndInstall();
    expect(s.downloads()).toBe(0);
    expect(s.calls.filter((c) => c.startsWith("lifecycle_"))).toEqual([]);
    expect(s.suspended).toEqual([]);
    expect(s.reports).toEqual([]);
    expect(s.relaunched()).toBe(false);
    expect(s.flow.store.getState()).toMatchObject({ downloading: false, error: null, road: "manual" });
    // Closing drops the offer; nothing of it was kept.
    s.flow.dismiss();
    expect(s.closed).toEqual([systemOffer.rid]);
    expect(s.flow.store.getState()).toMatchObject({ available: false, road: "install" });
  });

  it("joins a running check", async () => {
    const s = setup();
    const [a, b] = await Promise.all([s.flow.checkForUpdate(), s.flow.checkForUpdate()]);
    expect([a, b]).toEqual(["available", "available"]);
    expect(s.calls.filter((c) => c === "account_link_steam_enabled")).toHaveLength(1);
  });
});
