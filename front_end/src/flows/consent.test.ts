import { describe, expect, it } from "vitest";
import { heldToRecords, recordedAnswer, recordedError } from "../test/wire";
import { MemoryStorage } from "../auth/testKit";
import {
  CONSENT_KEY,
  CONSENT_VERSIONS,
  consentId,
  createConsent,
  CURRENT_CONSENT,
  grantsScope,
  isKnownConsent,
  isSufficientConsent,
} from "./consent";

function setup(local: string | null, startup: unknown = recordedAnswer("ext_consent_startup", "none")) {
  const storage = new MemoryStorage();
  if (local !== null) storage.setItem(CONSENT_KEY, JSON.stringify({ acceptedVersion: local }));
  const calls: Array<[string, Record<string, unknown>]> = [];
  let answerStartup: () => Promise<unknown> = () => Promise.resolve(startup);
  let answerSync: () => Promise<unknown> = () => Promise.resolve(recordedAnswer("ext_consent_sync", "synced"));
  const consent = createConsent({
    invoke: <T>(cmd: string, args: Record<string, unknown>) => {
      calls.push([cmd, args]);
      return heldToRecords<T>(cmd, () => (cmd === "ext_consent_startup" ? answerStartup() : answerSync()));
    },
    storage,
    now: () => new Date("2026-12-17T10:00:00Z"),
  });
  return {
    storage,
    calls,
    consent,
    setStartup: (fn: () => Promise<unknown>) => (answerStartup = fn),
    setSync: (fn: () => Promise<unknown>) => (answerSync = fn),
  };
}

describe("consent versions", () => {
  it("tell known, sufficient and granted scopes apart", () => {
    const cases: Array<[string | null, boolean, boolean, boolean]> = [
      // id, known, sufficient, grants mods.community
      [CURRENT_CONSENT, true, true, true],
      ["privacy-2026-12-03+terms-2026-11-30", true, true, true],
      ["privacy-2026-11-30+terms-2026-11-30", true, false, true],
      ["privacy-2026-09-27+terms-2026-11-01", true, false, false],
      ["privacy-2099-01-01+terms-2099-01-01", false, false, false],
      [null, false, false, false],
    ];
    for (const [id, known, sufficient, community] of cases) {
      expect([isKnownConsent(id), isSufficientConsent(id), grantsScope(id, "mods.community")], String(id)).toEqual([known, sufficient, community]);
    }
    expect(CURRENT_CONSENT).toBe("privacy-2026-12-08+terms-2026-11-30");
    expect(CONSENT_VERSIONS.map(consentId).length).toBe(7);
  });
});

describe("consent record", () => {
  it("takes the back end's record at start, and syncs each new pair once", async () => {
    const s = setup(null, { ...recordedAnswer<Record<string, unknown>>("ext_consent_startup", "accepted"), version: "privacy-2026-12-03+terms-2026-11-30", at: "2026-12-04T00:00:00Z", via: "login" });
    await s.consent.ensureConsentSynced();
    expect(s.consent.store.getState().acceptedVersion).toBe("privacy-2026-12-03+terms-2026-11-30");
    await s.consent.ensureConsentSynced();
    s.consent.recordConsent();
    await s.consent.ensureConsentSynced();
    await s.consent.ensureConsentSynced(true);
    expect(s.calls).toEqual([
      ["ext_consent_startup", { version: null }],
      ["ext_consent_sync", { version: "privacy-2026-12-03+terms-2026-11-30", accepted: true }],
      ["ext_consent_sync", { version: CURRENT_CONSENT, accepted: true }],
      ["ext_consent_sync", { version: CURRENT_CONSENT, accepted: true }],
    ]);
    expect(JSON.parse(s.storage.getItem(CONSENT_KEY)!)).toMatchObject({ acceptedVersion: CURRENT_CONSENT, acceptedVia: "login", acceptedAt: "2026-12-17T10:00:00.000Z" });
  });

  // The start-up, the block pages and the mods area ask for an unforced
  // sync: after one the back end could not store, the next one sends again,
  // and only a stored pair is not sent twice. The one who asked is told of
  // the refusal.
  it.each([{ force: false }, { force: true }])("sends the pair again after a sync that failed (forced: $force)", async ({ force }) => {
    const s = setup(CURRENT_CONSENT, recordedAnswer("ext_consent_startup", "accepted"));
    s.setSync(() => Promise.reject(recordedError("ext_consent_sync", "notWritten")));
    await expect(s.consent.ensureConsentSynced(force)).rejects.toBe(recordedError("ext_consent_sync", "notWritten"));
    s.setSync(() => Promise.resolve(recordedAnswer("ext_consent_sync", "synced")));
    await s.consent.ensureConsentSynced();
    await s.consent.ensureConsentSynced();
    const pair = { version: CURRENT_CONSENT, accepted: true };
    expect(s.calls).toEqual([
      ["ext_consent_startup", { version: CURRENT_CONSENT }],
      ["ext_consent_sync", pair],
      ["ext_consent_sync", pair],
    ]);
  });

  it("tries a failed start-up read again, and keeps working when the back end lacks the commands", async () => {
    const s = setup(CURRENT_CONSENT);
    s.setStartup(() => Promise.reject(new Error("Command ext_consent_startup is not built yet")));
    await expect(s.consent.startupRead()).rejects.toThrow();
    s.setStartup(() => Promise.resolve(recordedAnswer("ext_consent_startup", "accepted")));
    await s.consent.startupRead();
    expect(s.calls.filter(([c]) => c === "ext_consent_startup").length).toBe(2);
  });

  it("prompts a renewal once per current version for a known older version", () => {
    // id, dialog open at the first look, due then, due at a later look with the dialog closed
    const cases: Array<[string | null, boolean, boolean, boolean]> = [
      ["privacy-2026-12-03+terms-2026-11-30", false, true, false],
      ["privacy-2026-11-24+terms-2026-11-24", false, true, false],
      ["privacy-2026-11-24+terms-2026-11-24", true, false, true],
      [CURRENT_CONSENT, false, false, false],
      [null, false, false, false],
    ];
    for (const [id, dialogOpen, due, later] of cases) {
      const s = setup(id);
      expect(s.consent.takeRenewalPrompt(dialogOpen), String(id)).toBe(due);
      expect(s.consent.takeRenewalPrompt(false), String(id)).toBe(later);
    }
  });
});
