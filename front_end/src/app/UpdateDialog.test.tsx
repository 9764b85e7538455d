// The update dialog after a failed install, over the real update flow and
// the back end's recorded answers: a failure a retry may mend offers
// "重试" and the next start, while a copy in a system location, which
// never installs an update itself, offers only the web site's download and
// closing, with the back end's reason below. Such a copy's offer, which
// the back end marks as it checks, goes that way from the start.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { answerRecorded, recordedError, rejectRecorded } from "../test/wire";
import { windowRootPerTest } from "../test/windowRoot";
import { updateFlow } from "./services";
import { settings } from "../settings";
import { SYSTEM_COPY_OFFER, updateFailureRoad, UpdateDialog } from "./UpdateDialog";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.handlers.set("account_link_steam_enabled", answerRecorded("account_link_steam_enabled", "thisBuild"));
  bridge.handlers.set("shell:update_check", answerRecorded("shell:update_check", "offered"));
  bridge.handlers.set("shell:update_download", answerRecorded("shell:update_download", "downloaded"));
  bridge.handlers.set("lifecycle_prepare_update", answerRecorded("lifecycle_prepare_update", "ready"));
  bridge.handlers.set("lifecycle_cancel_update", answerRecorded("lifecycle_cancel_update", "cancelled"));
});
afterEach(() => {
  updateFlow.dismiss();
  removeFakeBridge();
});
const win = windowRootPerTest();

const dialogText = () => document.querySelector(".update-dialog")?.textContent ?? "";
// The dialog's named buttons (its close cross has no text).
const buttons = () =>
  [...document.querySelectorAll<HTMLButtonElement>(".update-dialog button")].map((b) => b.textContent ?? "").filter((text) => text !== "");

describe("the update dialog after a failed install", () => {
  it.each([
    ["a handle that went stale", "unknownOffer", ["到官网手动下载", "重试", "关闭"], "自动更新没有成功。可以到官网下载新版本手动安装，或者先关掉，下次启动时再试。"],
    ["a copy in a system location", "systemCopy", ["到官网手动下载", "关闭"], "自动更新没有成功。可以到官网下载新版本手动安装。"],
  ])("offers only the roads that can succeed after %s", async (_label, answer, offered, line) => {
    bridge.handlers.set("shell:update_install", rejectRecorded("shell:update_install", answer));
    await win.render(<UpdateDialog />);
    await act(async () => {
      await updateFlow.checkForUpdate();
      await settle();
    });
    const update = [...document.querySelectorAll<HTMLButtonElement>(".update-dialog button")].find((b) => b.textContent === "立即更新");
    expect(update).toBeDefined();
    await act(async () => {
      update!.click();
      for (let i = 0; i < 8; i += 1) await settle();
    });
    const reason = recordedError<string>("shell:update_install", answer);
    expect(updateFlow.store.getState().error).toBe(reason);
    expect(document.querySelector(".update-dialog__error p")?.textContent).toBe(line);
    expect(document.querySelector(".update-dialog__error-text")?.textContent).toBe(reason);
    expect(buttons()).toEqual(offered);
    expect(dialogText().includes("下次启动时再试")).toBe(answer !== "systemCopy");
  });

  it("reads the road from the back end's answer, even with a failed cancel appended", () => {
    const systemCopy = recordedError<string>("shell:update_install", "systemCopy");
    const cases: Array<[string, ReturnType<typeof updateFailureRoad>]> = [
      [systemCopy, "elsewhere"],
      [`${systemCopy}\n${recordedError<string>("lifecycle_cancel_update", "notSettled")}`, "elsewhere"],
      [recordedError<string>("shell:update_install", "notDownloaded"), "retry"],
      [`下载失败：${systemCopy}`, "retry"],
    ];
    for (const [error, road] of cases) expect(updateFailureRoad(error), error).toBe(road);
  });
});

describe("the update dialog for a copy in a system location", () => {
  it("leads straight to the web site's download and may be closed, with nothing fetched or stopped", async () => {
    bridge.handlers.set("shell:update_check", answerRecorded("shell:update_check", "offeredToSystemCopy"));
    bridge.handlers.set("shell:open", answerRecorded("shell:open", "done"));
    await win.render(<UpdateDialog />);
    await act(async () => {
      await updateFlow.checkForUpdate();
      await settle();
    });
    expect(buttons()).toEqual(["到官网手动下载", "关闭"]);
    expect(dialogText()).toContain(SYSTEM_COPY_OFFER);
    const manual = [...document.querySelectorAll<HTMLButtonElement>(".update-dialog button")].find((b) => b.textContent === "到官网手动下载");
    await act(async () => {
      manual!.click();
      for (let i = 0; i < 4; i += 1) await settle();
    });
    expect(bridge.callsOf("shell:open")).toEqual([{ path: settings.websiteUrl }]);
    for (const command of ["shell:update_download", "shell:update_install", "lifecycle_prepare_update"]) {
      expect(bridge.callsOf(command), command).toEqual([]);
    }
    expect(updateFlow.store.getState().error).toBeNull();
    await act(async () => {
      document.querySelector(".update-dialog")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      for (let i = 0; i < 4; i += 1) await settle();
    });
    expect(updateFlow.store.getState().available).toBe(false);
    expect(document.querySelector(".update-dialog")).toBeNull();
  });
});
