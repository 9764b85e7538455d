// GTA6's launch card over the program's own tool store and launch records,
// with the back end's recorded answers: while a tool's removal runs, 启动游戏
// cannot be pressed (the store would start no tool, so the start could only
// end as a failed preparation), and it can again once the removal ended;
// the launch tools under the card leave their removal results with the page.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { signIn } from "../auth";
import { consent } from "../app/services";
import { CURRENT_CONSENT } from "../flows/consent";
import { toolLaunch, toolStore } from "../game/services";
import { recordOf } from "../game/toolLaunch";
import { installFakeBridge, removeFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { signInAs } from "../test/signedIn";
import { recordedManifest, resetToolStore } from "../test/toolStoreKit";
import { answerRecorded, recordedAnswer } from "../test/wire";
import { windowRootPerTest } from "../test/windowRoot";
import { ToolLaunchCard } from "./ToolLaunchCard";

const FOLDER = "D:\\Games\\GTA6";
const LAUNCH_TOOLS = ["trellan-doctor", "trellan-saves"];

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  resetToolStore(toolStore);
  toolLaunch.store.setState({}, true);
  signInAs({ id: 42, nickname: "灯守", avatar: "" });
  consent.store.setState({ acceptedVersion: CURRENT_CONSENT });
  bridge.handlers.set(
    "ext_tools_manifest",
    () =>
      recordedManifest(
        [
          { id: "trellan-doctor", game: "gta6", name: "电脑体检", kind: "runtime", listed: true, install: { package: { size: 1048576, version: "0.3.0" } } },
          { id: "trellan-saves", game: "gta6", name: "存档管家", kind: "runtime", listed: true, install: { package: { size: 1048576, version: "1.0.0" } } },
        ],
        { resumeTools: [] },
      ),
  );
  // Both launch tools installed, in the back end's probe form.
  bridge.handlers.set(
    "ext_tools_probe",
    answerRecorded("ext_tools_probe", "probes", (probes: Array<Record<string, unknown>>) => LAUNCH_TOOLS.map((id) => ({ ...probes[0]!, id, version: id === "trellan-doctor" ? "0.3.0" : "1.0.0" }))),
  );
  bridge.handlers.set("ext_tools_running", answerRecorded("ext_tools_running", "none"));
  bridge.handlers.set("game_folder_check", answerRecorded("game_folder_check", "valid"));
  bridge.handlers.set("game_running", answerRecorded("game_running", "notRunning"));
  bridge.handlers.set("ext_tool_launch", answerRecorded("ext_tool_launch", "handedOff"));
});
afterEach(() => {
  signIn.setState({ user: null, isAuthenticated: false, sessionStatus: "anonymous" });
  removeFakeBridge();
});
const win = windowRootPerTest();

const launchCard = () => win.container.querySelector<HTMLElement>(".tool-launch")!;
const launchButton = () => [...launchCard().querySelectorAll<HTMLButtonElement>(".tool-launch__row button")].find((b) => b.textContent === "启动游戏")!;
async function showCard() {
  await act(async () => {
    await toolStore.init();
  });
  await win.render(
    <ToolLaunchCard
      game="gta6"
      gameName="GTA6"
      folder={FOLDER}
      folderFailed={null}
      gameRunning={false}
      context={{ facts: null, gameDir: FOLDER, region: null }}
      onChangeFolder={() => {}}
      onLaunched={() => {}}
    />,
    8,
  );
}
async function pressOn(scope: HTMLElement, text: string) {
  await act(async () => {
    [...scope.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === text)!.click();
    for (let i = 0; i < 16; i += 1) await settle();
  });
}
const toolCard = (id: string) => launchCard().querySelector<HTMLElement>(`.tool-card[data-tool="${id}"]`)!;
async function removeFromItsCard(id: string) {
  await pressOn(toolCard(id), "更多");
  await pressOn(toolCard(id), "卸载");
}

describe("GTA6's launch card while a launch tool is being removed", () => {
  it.each(LAUNCH_TOOLS)("offers no start while %s is removed, and starts once its removal failed", async (removed) => {
    let endRemoval: () => void = () => {};
    bridge.handlers.set("ext_tool_remove", () => new Promise((resolve) => (endRemoval = () => resolve(recordedAnswer("ext_tool_remove", "uninstallFailed")))));
    await showCard();
    expect(launchButton().disabled).toBe(false);
    await removeFromItsCard(removed);
    expect(toolCard(removed).textContent).toContain("正在卸载…");
    expect(launchButton().disabled).toBe(true);
    await pressOn(launchCard(), "启动游戏");
    expect(launchCard().textContent).not.toContain("GTA6 电脑体检没装上，游戏没有启动。");
    expect(recordOf(toolLaunch.store.getState(), "gta6").token).toBe(0);
    expect(["game_folder_check", "ext_tool_install", "ext_tool_launch"].map((cmd) => bridge.callsOf(cmd).length)).toEqual([0, 0, 0]);

    await act(async () => {
      endRemoval();
      for (let i = 0; i < 16; i += 1) await settle();
    });
    expect(launchButton().disabled).toBe(false);
    await pressOn(launchCard(), "启动游戏");
    expect(bridge.callsOf("ext_tool_launch")).toEqual([{ id: "trellan-doctor", action: "play", gameDir: FOLDER, region: null }]);
    expect(launchCard().textContent).not.toContain("GTA6 电脑体检没装上，游戏没有启动。");
  });

  it("leaves no launch tool's finished removal result once the page goes", async () => {
    bridge.handlers.set("ext_tool_remove", answerRecorded("ext_tool_remove", "uninstallFailed"));
    await showCard();
    for (const id of LAUNCH_TOOLS) await removeFromItsCard(id);
    expect(LAUNCH_TOOLS.map((id) => toolCard(id).textContent!.includes("没能卸载干净"))).toEqual([true, true]);
    await win.render(<div />, 2);
    await showCard();
    expect(LAUNCH_TOOLS.map((id) => toolCard(id).querySelector(".notice"))).toEqual([null, null]);
  });
});
