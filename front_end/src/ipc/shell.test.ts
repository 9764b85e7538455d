import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { answerRecorded, recordedPayload } from "../test/wire";
import { closeUpdate, downloadUpdate, installUpdate, openableAddress, openExternal, openGameFolder, relaunch, windowOp, type UpdateDownloadEvent, type WebScheme } from "./shell";

describe("addresses a caller may open", () => {
  it("follows the caller's schemes and refuses files, programs and other handlers", () => {
    const web: WebScheme[] = ["https:"];
    const support: WebScheme[] = ["https:", "http:", "mailto:", "tel:"];
    const cases: Array<[string, readonly WebScheme[], boolean]> = [
      ["https://ridod.test/support", web, true],
      ["http://ridod.test/", web, false],
      ["http://ridod.test/", support, true],
      ["mailto:help@ridod.test", support, true],
      ["mailto:help@ridod.test", web, false],
      ["tel:+8610123456", support, true],
      ["file:///etc/passwd", support, false],
      ["/usr/bin/xterm", support, false],
      ["C:\\Windows\\notepad.exe", support, false],
      ["javascript:alert(1)", support, false],
      ["steam://run/1", support, false],
      ["https://", support, false],
      ["HTTPS://ridod.test/", support, false],
      [" https://ridod.test/", support, false],
      ["https://ridod.test/\n", support, false],
      ["https://ridod.test/\u007f", support, false],
      ["", support, false],
    ];
    for (const [address, schemes, ok] of cases) expect(openableAddress(address, schemes), address).toBe(ok ? address : null);
  });
});

describe("opening through the shell", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeBridge();
  });
  afterEach(() => removeFakeBridge());

  it("sends only the checked address and never a program", async () => {
    await openExternal("https://ridod.test/a");
    await expect(openExternal("file:///etc/passwd")).rejects.toThrow();
    await openGameFolder("/games/poe");
    expect(bridge.calls).toEqual([
      { cmd: "shell:open", args: { path: "https://ridod.test/a" } },
      { cmd: "open_install_folder", args: { installPath: "/games/poe" } },
    ]);
  });
});

describe("the window and the update through the shell", () => {
  let bridge: FakeBridge;
  let listeners: Array<{ event: string; handler: number; id: number }>;
  beforeEach(() => {
    bridge = installFakeBridge();
    listeners = [];
    bridge.handlers.set("shell:event_listen", (args) => {
      listeners.push({ event: String(args.event), handler: Number(args.handler), id: listeners.length + 1 });
      return listeners.length;
    });
    bridge.handlers.set("shell:event_unlisten", answerRecorded("shell:event_unlisten", "done"));
  });
  afterEach(() => removeFakeBridge());

  it("asks the window's operations by name", async () => {
    bridge.handlers.set("shell:window", (args) => (args.op === "is_maximized" ? answerRecorded("shell:window", "isMaximized")() : null));
    expect(await windowOp<boolean>("is_maximized")).toBe(true);
    await windowOp("minimize");
    expect(bridge.callsOf("shell:window")).toEqual([{ op: "is_maximized" }, { op: "minimize" }]);
  });

  it("hears only its own download's progress, and names its offer at every step", async () => {
    const own = 7;
    const heard: UpdateDownloadEvent[] = [];
    const emit = (name: string, rid: number) => {
      for (const l of listeners.filter((x) => x.event === "ridod://update-download")) {
        bridge.runCallback(l.handler, { event: l.event, id: l.id, payload: { ...recordedPayload<object>("ridod://update-download", name), rid } });
      }
    };
    bridge.handlers.set("shell:update_download", () => {
      emit("Started", own);
      emit("Progress", own + 1);
      emit("Progress", own);
      emit("Finished", own);
      return answerRecorded("shell:update_download", "downloaded")();
    });
    bridge.handlers.set("shell:update_install", answerRecorded("shell:update_install", "installed"));
    bridge.handlers.set("shell:update_close", answerRecorded("shell:update_close", "closed"));
    bridge.handlers.set("shell:relaunch", answerRecorded("shell:relaunch", "done"));
    await downloadUpdate(own, (event) => heard.push(event));
    expect(heard.map((e) => e.event)).toEqual(["Started", "Progress", "Finished"]);
    await installUpdate(own);
    await closeUpdate(own);
    await relaunch();
    expect(bridge.calls.filter((c) => c.cmd.startsWith("shell:update_") || c.cmd === "shell:relaunch")).toEqual([
      { cmd: "shell:update_download", args: { rid: own } },
      { cmd: "shell:update_install", args: { rid: own } },
      { cmd: "shell:update_close", args: { rid: own } },
      { cmd: "shell:relaunch", args: {} },
    ]);
  });
});
