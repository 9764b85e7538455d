import type { User } from "../auth/signInStore";

// The profile dialog's rules: credential rows with their masks, the
// security capabilities, the profile record and the nickname editor's checks.

export interface Profile {
  nickname: string;
  avatar: string;
  nicknameNextChangeAt: number | null;
  avatarRemainingToday: number;
  profileEditingEnabled: boolean;
  wechatProfileSyncEnabled: boolean;
  canWechatSyncNickname: boolean;
  canWechatSyncAvatar: boolean;
}

export function readProfile(raw: unknown): Profile | null {
  if (typeof raw !== "object" || raw === null) return null;
  const p = raw as Record<string, unknown>;
  return {
    nickname: typeof p.nickname === "string" ? p.nickname : "",
    avatar: typeof p.avatar === "string" ? p.avatar : "",
    nicknameNextChangeAt: typeof p.nicknameNextChangeAt === "number" && p.nicknameNextChangeAt > 0 ? p.nicknameNextChangeAt : null,
    avatarRemainingToday: typeof p.avatarRemainingToday === "number" ? p.avatarRemainingToday : 0,
    profileEditingEnabled: p.profileEditingEnabled === true,
    wechatProfileSyncEnabled: p.wechatProfileSyncEnabled === true,
    canWechatSyncNickname: p.canWechatSyncNickname === true,
    canWechatSyncAvatar: p.canWechatSyncAvatar === true,
  };
}

export interface Capabilities {
  sessions: boolean;
  logoutOthers: boolean;
  loginHistory: boolean;
}

export const NO_CAPABILITIES: Capabilities = { sessions: false, logoutOthers: false, loginHistory: false };

export function readCapabilities(raw: unknown): Capabilities {
  const c = typeof raw === "object" && raw !== null ? (raw as { capabilities?: Record<string, unknown> }).capabilities : undefined;
  if (typeof c !== "object" || c === null) return NO_CAPABILITIES;
  return { sessions: c.sessions === true, logoutOthers: c.logoutOthers === true, loginHistory: c.loginHistory === true };
}

/** Advice for a lost phone, by whether the account may sign its other devices out. */
export function lostPhoneSteps(c: Capabilities): string[] {
  return c.logoutOthers
    ? ["account.lostPhone.logoutOthers", "account.lostPhone.supportDisable", "account.lostPhone.sim"]
    : ["account.lostPhone.password", "account.lostPhone.support", "account.lostPhone.sim"];
}

/** The first 3 characters, "****", then the characters from the eighth on. */
export function maskPhone(phone: string): string {
  const chars = [...phone];
  return chars.slice(0, 3).join("") + "****" + chars.slice(7).join("");
}

/** A local part of at most 2 characters becomes "**"; a longer one keeps its first and last character. */
export function maskEmail(email: string): string {
  const at = email.indexOf("@");
  const local = [...(at < 0 ? email : email.slice(0, at))];
  const domain = at < 0 ? "" : email.slice(at);
  const masked = local.length <= 2 ? "**" : local[0] + "*".repeat(local.length - 2) + local[local.length - 1];
  return masked + domain;
}

export interface CredentialRow {
  title: string;
  description: string;
  bound: boolean;
  action: string;
}

export function credentialRows(user: User, wechatBound: boolean): CredentialRow[] {
  const hasPassword = user.password === true;
  const email = user.email ?? "";
  const phone = user.phoneNumber ?? "";
  return [
    { title: "密码", description: hasPassword ? "已设置" : "未设置", bound: hasPassword, action: hasPassword ? "修改" : "设置" },
    {
      title: "邮箱",
      description: email ? maskEmail(email) : "未绑定",
      bound: email !== "" && user.emailVerified === true,
      action: email === "" ? "绑定" : user.emailVerified === true ? "修改" : "验证",
    },
    { title: "手机号", description: phone ? maskPhone(phone) : "未绑定", bound: phone !== "", action: phone ? "修改" : "绑定" },
    { title: "微信", description: wechatBound ? "已绑定" : "未绑定", bound: wechatBound, action: wechatBound ? "换绑" : "绑定" },
  ];
}

/** The nickname to save, or the key of the text that refuses it. */
export function checkNickname(value: string): { ok: true; nickname: string } | { ok: false; text: "profile.nickname.length" } {
  const nickname = value.trim();
  const length = [...nickname].length;
  return length < 2 || length > 20 ? { ok: false, text: "profile.nickname.length" } : { ok: true, nickname };
}

const two = (n: number) => String(n).padStart(2, "0");

/** "YYYY-MM-DD hh:mm" in local time. */
export function formatChangeTime(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export interface SaveFailure {
  text: string | null;
  textKey: string | null;
  nextChangeAt: number | null;
  rereadProfile: boolean;
}

/** What a failed save shows under the form. */
export function saveFailure(error: unknown, profile: Profile | null): SaveFailure {
  const e = (typeof error === "object" && error !== null ? error : {}) as { message?: unknown; network?: unknown; code?: unknown; status?: unknown; details?: unknown };
  if (e.status === 401) return { text: null, textKey: null, nextChangeAt: null, rereadProfile: false };
  let textKey: string | null = null;
  if (e.network !== true && e.code === undefined) {
    if (e.status === 413) textKey = "profile.error.bodyTooLarge";
    if (e.status === 429) textKey = "profile.error.rateLimited";
  }
  const message = typeof e.message === "string" && e.message !== "" ? e.message : null;
  let nextChangeAt: number | null = null;
  if (e.code === "NICKNAME_COOLDOWN") {
    const fromDetails = (e.details as { nicknameNextChangeAt?: unknown } | undefined)?.nicknameNextChangeAt;
    nextChangeAt = typeof fromDetails === "number" && fromDetails > 0 ? fromDetails : (profile?.nicknameNextChangeAt ?? null);
  }
  return { text: textKey ? null : message, textKey: textKey ?? (message ? null : "err.serverTemporary"), nextChangeAt, rereadProfile: e.code === "PROFILE_CONFLICT" };
}
