import { describe, expect, it } from "vitest";
import { ApiError } from "../api/errors";
import { checkNickname, credentialRows, lostPhoneSteps, maskEmail, maskPhone, readCapabilities, readProfile, saveFailure } from "./profileModel";

describe("profile model", () => {
  it("masks phone numbers and e-mail addresses", () => {
    expect(maskPhone("13812345678")).toBe("138****5678");
    expect(maskEmail("ab@x.cn")).toBe("**@x.cn");
    expect(maskEmail("alice@x.cn")).toBe("a***e@x.cn");
    expect(maskEmail("灯守人@x.cn")).toBe("灯*人@x.cn");
  });

  it("builds the four credential rows", () => {
    const rows = credentialRows({ id: 1, nickname: "n", avatar: "", password: true, email: "alice@x.cn", emailVerified: false, phoneNumber: "" }, true);
    expect(rows.map((r) => [r.title, r.description, r.bound, r.action])).toEqual([
      ["密码", "已设置", true, "修改"],
      ["邮箱", "a***e@x.cn", false, "验证"],
      ["手机号", "未绑定", false, "绑定"],
      ["微信", "已绑定", true, "换绑"],
    ]);
  });

  it("reads capabilities and profiles strictly", () => {
    expect(readCapabilities({ capabilities: { sessions: true, logoutOthers: "yes" } })).toEqual({ sessions: true, logoutOthers: false, loginHistory: false });
    expect(readCapabilities(null)).toEqual({ sessions: false, logoutOthers: false, loginHistory: false });
    expect(readProfile({ nickname: "x", nicknameNextChangeAt: -1, profileEditingEnabled: 1 })).toMatchObject({ nicknameNextChangeAt: null, profileEditingEnabled: false });
  });

  it("checks nickname length in code points after trimming", () => {
    const cases: Array<[string, boolean]> = [[" a ", false], ["灯守", true], ["一".repeat(20), true], ["一".repeat(21), false], ["😀😀", true]];
    for (const [value, ok] of cases) expect(checkNickname(value).ok, value).toBe(ok);
  });

  it("maps save failures to their texts", () => {
    const profile = readProfile({ nicknameNextChangeAt: 1900000000 });
    const cases: Array<[unknown, Partial<ReturnType<typeof saveFailure>>]> = [
      [new ApiError("", { status: 413 }), { textKey: "profile.error.bodyTooLarge" }],
      [new ApiError("太频繁", { status: 429 }), { textKey: "profile.error.rateLimited", text: null }],
      [new ApiError("改不了", { status: 400, code: "NICKNAME_COOLDOWN", details: { nicknameNextChangeAt: 1950000000 } }), { text: "改不了", nextChangeAt: 1950000000 }],
      [new ApiError("改不了", { status: 400, code: "NICKNAME_COOLDOWN" }), { nextChangeAt: 1900000000 }],
      [new ApiError("冲突", { status: 409, code: "PROFILE_CONFLICT" }), { rereadProfile: true }],
      [new ApiError("", { status: 401 }), { text: null, textKey: null }],
      [new ApiError("", { status: 500, code: 500 }), { textKey: "err.serverTemporary" }],
    ];
    for (const [error, expected] of cases) expect(saveFailure(error, profile)).toMatchObject(expected);
  });

  it("advises on a lost phone by the logout-others capability", () => {
    expect(lostPhoneSteps({ sessions: true, logoutOthers: true, loginHistory: false })).toEqual(["account.lostPhone.logoutOthers", "account.lostPhone.supportDisable", "account.lostPhone.sim"]);
    expect(lostPhoneSteps({ sessions: true, logoutOthers: false, loginHistory: true })).toEqual(["account.lostPhone.password", "account.lostPhone.support", "account.lostPhone.sim"]);
  });
});
