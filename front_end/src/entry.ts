/** The notice window is asked for with "runtime-notice" in the address's query, with or without a value. */
export function wantsRuntimeNotice(search: string): boolean {
  return new URLSearchParams(search).has("runtime-notice");
}
