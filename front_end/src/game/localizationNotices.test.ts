import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, notBuilt, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { answerRecorded } from "../test/wire";
import { localizationOver, LOSTARK_LISTS, tableGet } from "../test/localizationKit";
import { checkInstallNotice, checkMaintenance } from "./localizationNotices";

// The service's notice and maintenance texts: which are shown, which are
// dropped (and reported back with the rule they broke).

describe("published texts", () => {
  it("shows an install notice only when it is a short plain line", () => {
    const cases: Array<[string, unknown, string | null, string | null]> = [
      ["absent", undefined, null, null],
      ["plain", "  装好后请重启游戏  ", "装好后请重启游戏", null],
      ["80 characters", "汉".repeat(80), "汉".repeat(80), null],
      ["81 characters", "汉".repeat(81), null, "tooLong"],
      ["not text", 5, null, "notString"],
      ["line separator", "第一行\u2028第二行", null, "control"],
      ["C1 control", "汉化\u0085", null, "control"],
      ["newline", "a\nb", null, "control"],
      ["address", "详见 WWW.example.com", null, "forbidden"],
      ["scheme", "去 Https 看看", null, "forbidden"],
      ["markup", "<b>重要</b>", null, "forbidden"],
      ["braces", "版本 {v}", null, "forbidden"],
      ["blank", "   ", null, null],
    ];
    for (const [name, raw, notice, rejected] of cases) expect(checkInstallNotice(raw), name).toEqual({ notice, rejected });
  });

  it("keeps a maintenance in force and shows its message only when it fits", () => {
    const line = (n: number) => "维".repeat(n);
    const cases: Array<[string, unknown, { message: string | null } | null, string | null]> = [
      ["none", undefined, null, null],
      ["not active", { active: "true", message: "x" }, null, null],
      ["no message", { active: true }, { message: null }, null],
      ["three lines", { active: true, message: `${line(36)}\r\n${line(36)}\n${line(36)}` }, { message: `${line(36)}\n${line(36)}\n${line(36)}` }, null],
      ["four lines", { active: true, message: "一\n二\n三\n四" }, { message: null }, "maintenanceMessage"],
      ["long line", { active: true, message: line(37) }, { message: null }, "maintenanceMessage"],
      ["blank line", { active: true, message: "一\n \n三" }, { message: null }, "maintenanceMessage"],
      ["tab", { active: true, message: "一\t二" }, { message: null }, "maintenanceMessage"],
      ["address", { active: true, message: "见 http://x" }, { message: null }, "maintenanceMessage"],
      ["markup", { active: true, message: "<i>维护</i>" }, { message: null }, "maintenanceMessage"],
      ["not text", { active: true, message: 3 }, { message: null }, "maintenanceMessage"],
    ];
    for (const [name, raw, maintenance, rejected] of cases) expect(checkMaintenance(raw), name).toEqual({ maintenance, rejected });
  });
});

describe("published texts in the flow", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeBridge();
  });
  afterEach(() => removeFakeBridge());

  it("reports a dropped text without failing the read, and holds a notice for the success card", async () => {
    const answers: Record<string, unknown> = {
      ...LOSTARK_LISTS,
      "games/lostark/localization/languagePacks/versions/latest?serverRegionId=1": { version: "2.0.0", installNotice: "装好后请重启游戏" },
      "games/lostark/localization/languagePacks/versions/latest?serverRegionId=2": { version: "2.0.0", installNotice: "看 www.example.com", maintenance: { active: true, message: "一\n二\n三\n四" } },
      "games/lostark/localization/languagePacks?serverRegionId=1": [{ id: 7, serverRegionId: 1, platformId: 1, languageId: 1, fontId: 2, downloadURL: "https://dl.example/p.zip" }],
    };
    bridge.handlers.set("localization_notice_rejected", notBuilt("localization_notice_rejected"));
    bridge.handlers.set("lostark_validate_game_path", answerRecorded("lostark_validate_game_path", "found"));
    const c = localizationOver("lostark", tableGet(answers));
    await c.init();
    const s = c.store.getState();
    expect([s.latest[2]?.maintenance, s.latest[2]?.installNotice, s.regionAvail[2]]).toEqual([{ message: null }, undefined, "available"]);
    expect(bridge.callsOf("localization_notice_rejected")).toEqual([
      { game: "lostark", serverRegionId: 2, rule: "forbidden" },
      { game: "lostark", serverRegionId: 2, rule: "maintenanceMessage" },
    ]);
    await c.selectRegion(1);
    await c.setTarget("D:\\LA", 1);
    await c.install("D:\\LA", 1);
    expect([c.store.getState().task.status, c.store.getState().task.installNotice]).toEqual(["success", "装好后请重启游戏"]);
  });
});
