import { t } from "../i18n/t";

// Sizes and last-play times of an install, as the library and the game page
// show them; the size is the dictionary's one rule.

export { formatSize } from "../i18n/t";

export const GIB = 1073741824;

function dayNumber(date: Date): number {
  return Math.floor(Date.UTC(date.getFullYear(), date.getMonth(), date.getDate()) / 86_400_000);
}

const two = (n: number) => String(n).padStart(2, "0");

/** "today", "yesterday", days ago up to 30 local calendar days, else a date (with the year when another year). */
export function formatLastPlayed(seconds: number, now: Date): string {
  const played = new Date(seconds * 1000);
  const days = dayNumber(now) - dayNumber(played);
  if (days <= 0) return t("facts.played.today") ?? "";
  if (days === 1) return t("facts.played.yesterday") ?? "";
  if (days <= 30) return t("facts.played.daysAgo", { n: days }) ?? "";
  const date = { year: played.getFullYear(), month: two(played.getMonth() + 1), day: two(played.getDate()) };
  return (played.getFullYear() === now.getFullYear() ? t("facts.played.date", date) : t("facts.played.dateYear", date)) ?? "";
}

/** A folder compared as one: no long-path prefix, "/" separators, no trailing separator, lower case. */
export function factsFolderKey(path: string): string {
  let p = path;
  if (p.startsWith("\\\\?\\UNC\\")) p = "\\\\" + p.slice(8);
  else if (p.startsWith("\\\\?\\")) p = p.slice(4);
  return p.replace(/\\/g, "/").replace(/\/+$/, "").toLowerCase();
}
