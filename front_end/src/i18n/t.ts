import { zhCN } from "./zh-CN";

export type TextParams = Readonly<Record<string, unknown>>;

const PLACEHOLDER = /\{(\w+)\}/g;

// One pass over the text: a value that itself contains braces is inserted as
// it is and never filled again; a placeholder without a parameter stays.
function fill(text: string, params: TextParams): string {
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

function lookup(dictionary: Readonly<Record<string, string>>, key: string, params?: TextParams): string | null {
  if (!Object.prototype.hasOwnProperty.call(dictionary, key)) return null;
  const text = dictionary[key]!;
  return params ? fill(text, params) : text;
}

/** The text for `key` with its placeholders filled; null when the key is unknown. */
export function t(key: string, params?: TextParams): string | null {
  return lookup(zhCN, key, params);
}

/** The same lookup, for callers that fall back to another key when this one is missing. */
export function tOrNull(key: string, params?: TextParams): string | null {
  return lookup(zhCN, key, params);
}

/** Lists of names are joined with the Chinese enumeration comma. */
export function joinNames(names: readonly string[]): string {
  return names.join("、");
}

const GIB = 1073741824;
const MIB = 1048576;

/**
 * The one size rule of every view: a byte count as "{n} GB" with one
 * decimal from 1 GiB up, else as whole MiB rounded, at least 1 (a count
 * that is not a number of bytes counts as none). A view where nothing is
 * routine (the cache, a managed plan's staging and backup) says "0 MB"
 * through `formatSizeOrZero`.
 */
export function formatSize(bytes: number): string {
  const count = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (count >= GIB) return t("facts.size.gb", { n: (count / GIB).toFixed(1) }) ?? "";
  return t("facts.size.mb", { n: Math.max(1, Math.round(count / MIB)) }) ?? "";
}

/**
 * The one size rule, except that nothing reads as "0 MB": where a view
 * routinely counts nothing, "1 MB" would claim space that is not there.
 */
export function formatSizeOrZero(bytes: number): string {
  return Number.isFinite(bytes) && bytes > 0 ? formatSize(bytes) : t("facts.size.mb", { n: 0 }) ?? "";
}

/** Splits a text at "{doc}" so that interactive elements can sit between the halves. */
export function splitAtDoc(text: string): [string, string] {
  const at = text.indexOf("{doc}");
  if (at < 0) return [text, ""];
  return [text.slice(0, at), text.slice(at + "{doc}".length)];
}
