// Texts the maker's service attaches to a published version: a short notice
// shown after the install, and the message of a maintenance. They reach the
// player as they are, so they are held to what such a text can be: short,
// one line (the maintenance message up to three short lines), no control or
// line-separator characters, and no addresses or markup, which no notice
// needs and which could pass off a foreign link as ours. A text that fails is
// dropped (the maintenance stays in force with the fallback wording) and the
// rule it broke is reported back, so the service's editors hear of it.

export type NoticeRule = "notString" | "tooLong" | "control" | "forbidden" | "maintenanceMessage";

const notice_control = /[\u0000-\u001f\u007f-\u009f\u2028\u2029]/u;
const message_control = /[\u0000-\u0009\u000b-\u001f\u007f-\u009f\u2028\u2029]/u;
const notice_forbidden = /http|www\.|[<>{}]/iu;
const message_forbidden = /http|www\.|[<>]/iu;
const length = (text: string): number => [...text].length;

/** An install notice, or none; a notice that breaks a rule is dropped and names the rule. */
export function checkInstallNotice(raw: unknown): { notice: string | null; rejected: NoticeRule | null } {
  if (raw === undefined || raw === null) return { notice: null, rejected: null };
  if (typeof raw !== "string") return { notice: null, rejected: "notString" };
  if (length(raw) > 80) return { notice: null, rejected: "tooLong" };
  if (notice_control.test(raw)) return { notice: null, rejected: "control" };
  if (notice_forbidden.test(raw)) return { notice: null, rejected: "forbidden" };
  const trimmed = raw.trim();
  return { notice: trimmed === "" ? null : trimmed, rejected: null };
}

/** Whether a maintenance message may be shown as it is. */
export function maintenanceMessageFits(message: string): boolean {
  const text = message.replace(/\r\n/g, "\n");
  const lines = text.split("\n");
  if (lines.length > 3) return false;
  if (lines.some((line) => line.trim() === "" || length(line) > 36)) return false;
  if (lines.reduce((sum, line) => sum + length(line), 0) > 108) return false;
  return !message_control.test(text) && !message_forbidden.test(text);
}

/**
 * A maintenance record: only `active` exactly true counts. Its message is
 * kept when it fits, else null (the panel's fallback text) with the rule.
 */
export function checkMaintenance(raw: unknown): { maintenance: { message: string | null } | null; rejected: NoticeRule | null } {
  if (typeof raw !== "object" || raw === null || (raw as { active?: unknown }).active !== true) return { maintenance: null, rejected: null };
  const message = (raw as { message?: unknown }).message;
  if (message === undefined || message === null) return { maintenance: { message: null }, rejected: null };
  if (typeof message === "string" && maintenanceMessageFits(message)) return { maintenance: { message: message.replace(/\r\n/g, "\n") }, rejected: null };
  return { maintenance: { message: null }, rejected: "maintenanceMessage" };
}
