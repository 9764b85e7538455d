import { describe, expect, it } from "vitest";
import { groupAddress, mobileAppAddress } from "./entries";

describe("outside addresses of a game page", () => {
  it("opens a group only on its host, securely, without credentials", () => {
    const cases: Array<[string, string | null]> = [
      ["https://qun.example.cn/j/123", "https://qun.example.cn/j/123"],
      ["http://qun.example.cn/j/123", null],
      ["https://evil.example/j/123", null],
      ["https://user:pw@qun.example.cn/j", null],
      ["https://qun.example.cn/j/@x", null],
      ["https://qun.example.cn.evil.example/", null],
      ["javascript:alert(1)", null],
      ["", null],
    ];
    for (const [address, expected] of cases) expect(groupAddress(address, "qun.example.cn"), address).toBe(expected);
    expect(groupAddress("https://qun.example.cn/j", "")).toBeNull();
  });

  it("offers the mobile app only under /mobile/ on the download host", () => {
    const cases: Array<[string, string | null]> = [
      ["https://dl.example.cn/mobile/gta6.apk", "https://dl.example.cn/mobile/gta6.apk"],
      ["https://dl.example.cn/desktop/setup.exe", null],
      ["https://dl.example.cn/mobile", null],
      ["https://other.example.cn/mobile/x.apk", null],
      ["https://a@dl.example.cn/mobile/x.apk", null],
    ];
    for (const [address, expected] of cases) expect(mobileAppAddress(address, "dl.example.cn"), address).toBe(expected);
  });
});
