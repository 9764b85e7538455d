import type { WireAnswer } from "../ipc/wireForms";

// The back end's answer to an install that may need the player's word first.
//
// When the game's files no longer match what the package was made for, the
// install writes nothing and answers "needsConfirmation" with how many files
// differ, how it would go on (leave those files out, or write the whole
// package) and a one-time token. The player is shown that offer; confirming
// repeats the same install with the token. An offer belongs to what it was
// made for (folder, region, plan, version): when any of that changes the
// offer is withdrawn, so a token is never spent on another install.
//
// An answer that claims to need a confirmation but lacks any of its parts is
// refused as a failure: installing without the offer's facts would ask the
// player to agree to something nobody described.

export type ConfirmationMode = "skipMismatched" | "wholePackage";

export interface InstallOffer {
  /** Counts up from 1 per game; a confirmation names the offer it answers. */
  id: number;
  reason: "versionMismatch";
  mismatchCount: number;
  confirmationMode: ConfirmationMode;
  legacyPackageUnverifiedSources: boolean;
  languageSlotSkipped: boolean;
}

/** What the notice under the plan says about files that did not match. */
export interface MismatchFacts {
  /** Offered before installing, or what an install that went through left out. */
  phase: "offered" | "installed";
  mismatchCount: number;
  skippedCount: number;
  legacyPackageUnverifiedSources: boolean;
  languageSlotSkipped: boolean;
}

export type WriteResult =
  | { status: "none" }
  | { status: "needsConfirmation"; offer: Omit<InstallOffer, "id">; token: string }
  | { status: "installed" | "noChanges"; facts: MismatchFacts | null };

export const invalid_confirmation_text = "Invalid localization confirmation result";

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const count = (v: unknown): number | null => (typeof v === "number" && Number.isInteger(v) && v >= 0 ? v : null);

// The answer as the back end writes it: a read of a key it never writes
// does not compile.
type WrittenResult = Partial<WireAnswer<"aion2_execute_localization">>;

/**
 * What an offer says beyond the answer's counts: why a package's sources
 * could not be checked, or that the language slot is passed over. The back
 * end's install answer never tells either; Path of Exile's come from its
 * plan and status, which its own adapter reads (`installFacts`).
 */
export interface InstallFacts {
  legacyPackageUnverifiedSources: boolean;
  languageSlotSkipped: boolean;
}
const no_facts: InstallFacts = { legacyPackageUnverifiedSources: false, languageSlotSkipped: false };

/**
 * Reads an install's answer. Nothing (or no status) is a plain install; a
 * malformed offer throws the refusal text.
 */
export function readWriteResult(value: unknown, facts: InstallFacts = no_facts): WriteResult {
  if (!isRecord(value) || typeof value.status !== "string") return { status: "none" };
  const raw = value as WrittenResult;
  const { legacyPackageUnverifiedSources, languageSlotSkipped } = facts;
  if (raw.status === "needsConfirmation") {
    const mismatchCount = count(raw.mismatchCount);
    const mode = raw.confirmationMode;
    if (
      raw.reason !== "versionMismatch" ||
      typeof raw.confirmationToken !== "string" ||
      raw.confirmationToken === "" ||
      (mode !== "skipMismatched" && mode !== "wholePackage") ||
      mismatchCount === null ||
      raw.writtenCount !== 0
    ) {
      throw new Error(invalid_confirmation_text);
    }
    return {
      status: "needsConfirmation",
      token: raw.confirmationToken,
      offer: { reason: "versionMismatch", mismatchCount, confirmationMode: mode, legacyPackageUnverifiedSources, languageSlotSkipped },
    };
  }
  if (raw.status === "installed" || raw.status === "noChanges") {
    const mismatchCount = count(raw.mismatchCount) ?? 0;
    const skippedCount = count(raw.skippedCount) ?? 0;
    const mismatched = raw.reason === "versionMismatch" || mismatchCount > 0 || skippedCount > 0 || languageSlotSkipped;
    return { status: raw.status, facts: mismatched ? { phase: "installed", mismatchCount, skippedCount, legacyPackageUnverifiedSources, languageSlotSkipped } : null };
  }
  return { status: "none" };
}

/** The dictionary key of the notice about mismatched files, and its count. */
export function mismatchNotice(facts: MismatchFacts): { key: string; tone: "info" | "warning"; count: number } {
  if (facts.phase === "installed") {
    const skipped = facts.skippedCount > 0 ? ".skipped" : "";
    const base = facts.languageSlotSkipped ? "notice.languageSlotSkipped.installed" : "notice.versionMismatch.installed";
    return { key: `${base}${skipped}`, tone: "info", count: facts.skippedCount };
  }
  const key = facts.languageSlotSkipped ? "notice.languageSlotSkipped" : facts.legacyPackageUnverifiedSources ? "notice.versionMismatch.legacy" : "notice.versionMismatch";
  return { key, tone: "warning", count: facts.mismatchCount };
}

/** The question of an open offer. */
export function offerQuestion(offer: InstallOffer): string {
  return offer.languageSlotSkipped ? "confirm.languageSlotSkipped" : offer.legacyPackageUnverifiedSources ? "confirm.versionMismatch.legacy" : "confirm.versionMismatch";
}
