import { createStore, type StoreApi } from "zustand/vanilla";

// The user's consent to the user agreement and the privacy policy: which
// version was accepted (kept in the page, mirrored to the back end), and the
// predicates the sign-in dialog, the renewal prompt and the tool features
// ask of it.

export interface ConsentVersion {
  privacy: string;
  terms: string;
  scopes: readonly string[];
  allowsExistingFeatures: boolean;
}

const ALL_SCOPES = ["tools.prepare", "tools.autoOpen", "tools.capture", "tools.gameMods", "mods.community"] as const;

/** Newest first; the first row is the current version. */
export const CONSENT_VERSIONS: readonly ConsentVersion[] = [
  { privacy: "2026-12-08", terms: "2026-11-30", scopes: ALL_SCOPES, allowsExistingFeatures: true },
  { privacy: "2026-12-03", terms: "2026-11-30", scopes: ALL_SCOPES, allowsExistingFeatures: true },
  { privacy: "2026-11-30", terms: "2026-11-30", scopes: ALL_SCOPES, allowsExistingFeatures: false },
  { privacy: "2026-11-24", terms: "2026-11-24", scopes: ALL_SCOPES, allowsExistingFeatures: false },
  { privacy: "2026-09-27", terms: "2026-11-07", scopes: ALL_SCOPES, allowsExistingFeatures: false },
  { privacy: "2026-09-27", terms: "2026-11-01", scopes: ALL_SCOPES.slice(0, 4), allowsExistingFeatures: false },
  { privacy: "2026-09-27", terms: "2026-10-27", scopes: ALL_SCOPES.slice(0, 3), allowsExistingFeatures: false },
];
export const PRIVACY_POLICY_VERSION = "1.5.8";

export function consentId(v: Pick<ConsentVersion, "privacy" | "terms">): string {
  return `privacy-${v.privacy}+terms-${v.terms}`;
}

export const CURRENT_CONSENT = consentId(CONSENT_VERSIONS[0]!);

function row(id: string | null): ConsentVersion | undefined {
  return id === null ? undefined : CONSENT_VERSIONS.find((v) => consentId(v) === id);
}

export const isKnownConsent = (id: string | null): boolean => row(id) !== undefined;
export const isCurrentConsent = (id: string | null): boolean => id === CURRENT_CONSENT;
export function isSufficientConsent(id: string | null): boolean {
  if (isCurrentConsent(id)) return true;
  const r = row(id);
  return r !== undefined && r.allowsExistingFeatures && r.terms === CONSENT_VERSIONS[0]!.terms;
}
export function grantsScope(id: string | null, scope: string): boolean {
  return row(id)?.scopes.includes(scope) ?? false;
}

export interface ConsentRecord {
  acceptedVersion: string | null;
  acceptedAt: string | null;
  acceptedVia: string | null;
  renewalPromptedFor: string | null;
}

export const CONSENT_KEY = "ridod.consent";

export interface ConsentDeps {
  invoke: <T>(cmd: string, args: Record<string, unknown>) => Promise<T>;
  storage: Pick<Storage, "getItem" | "setItem">;
  now: () => Date;
}

function emptyRecord(): ConsentRecord {
  return { acceptedVersion: null, acceptedAt: null, acceptedVia: null, renewalPromptedFor: null };
}

function readRecord(storage: Pick<Storage, "getItem">): ConsentRecord {
  try {
    const raw = storage.getItem(CONSENT_KEY);
    if (!raw) return emptyRecord();
    const parsed = JSON.parse(raw) as Partial<ConsentRecord>;
    const text = (v: unknown) => (typeof v === "string" ? v : null);
    return {
      acceptedVersion: text(parsed.acceptedVersion),
      acceptedAt: text(parsed.acceptedAt),
      acceptedVia: text(parsed.acceptedVia),
      renewalPromptedFor: text(parsed.renewalPromptedFor),
    };
  } catch {
    return emptyRecord();
  }
}

export interface Consent {
  store: StoreApi<ConsentRecord>;
  /** The start-up read, once per page lifetime (a failed one is tried again). */
  startupRead: () => Promise<void>;
  /** Rejects with the back end's refusal when the pair could not be stored. */
  ensureConsentSynced: (force?: boolean) => Promise<void>;
  recordConsent: () => void;
  /** Whether the renewal prompt is due now; marks it shown when it is. */
  takeRenewalPrompt: (dialogOpen: boolean) => boolean;
}

export function createConsent(deps: ConsentDeps): Consent {
  const store = createStore<ConsentRecord>()(() => readRecord(deps.storage));
  store.subscribe((record) => {
    try {
      deps.storage.setItem(CONSENT_KEY, JSON.stringify(record));
    } catch {
      // The back end keeps its own copy of the accepted version.
    }
  });

  let startup: Promise<void> | null = null;
  let lastSent: string | null = null;
  let syncChain: Promise<void> = Promise.resolve();

  function startupRead(): Promise<void> {
    if (startup) return startup;
    const local = store.getState().acceptedVersion;
    startup = deps
      .invoke<{ version?: unknown; at?: unknown; via?: unknown } | null>("ext_consent_startup", { version: local })
      .then((answer) => {
        const now = store.getState().acceptedVersion;
        if (now !== local && isKnownConsent(now)) {
          return deps.invoke("ext_consent_sync", { version: now, accepted: true }).then(() => undefined);
        }
        const text = (v: unknown) => (typeof v === "string" ? v : null);
        store.setState({ acceptedVersion: text(answer?.version), acceptedAt: text(answer?.at), acceptedVia: text(answer?.via) });
        return undefined;
      })
      .catch((error: unknown) => {
        startup = null;
        throw error;
      });
    return startup;
  }

  function ensureConsentSynced(force = false): Promise<void> {
    // A start-up read the back end refused does not stop the sync: the
    // page's own record is what is sent.
    const sync = syncChain
      .then(() => startupRead().catch(() => undefined))
      .then(async () => {
        const version = store.getState().acceptedVersion ?? "";
        const pair = JSON.stringify([version, isKnownConsent(version)]);
        if (pair === lastSent && !force) return;
        await deps.invoke("ext_consent_sync", { version, accepted: isKnownConsent(version) });
        lastSent = pair;
      });
    // The caller is told of a refused sync; the next sync in line still runs
    // (and sends the unsent pair again).
    syncChain = sync.then(
      () => undefined,
      () => undefined,
    );
    return sync;
  }

  return {
    store,
    startupRead,
    ensureConsentSynced,
    recordConsent: () => {
      if (store.getState().acceptedVersion === CURRENT_CONSENT) return;
      store.setState({ acceptedVersion: CURRENT_CONSENT, acceptedAt: deps.now().toISOString(), acceptedVia: "login" });
    },
    takeRenewalPrompt: (dialogOpen) => {
      const record = store.getState();
      const due =
        isKnownConsent(record.acceptedVersion) &&
        !isCurrentConsent(record.acceptedVersion) &&
        !dialogOpen &&
        record.renewalPromptedFor !== CURRENT_CONSENT;
      if (due) store.setState({ renewalPromptedFor: CURRENT_CONSENT });
      return due;
    },
  };
}
