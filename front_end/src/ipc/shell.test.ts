import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { openableAddress, openExternal, openGameFolder, type WebScheme } from "./shell";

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
    await openGameFolder("poe1", "/games/poe");
    expect(bridge.calls).toEqual([
      { cmd: "shell:open", args: { path: "https://ridod.test/a" } },
      { cmd: "open_install_folder", args: { gameKey: "poe1", installPath: "/games/poe" } },
    ]);
  });
});
