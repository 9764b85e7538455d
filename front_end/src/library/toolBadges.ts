// The tool badges of a home card: only tools that are available, in a fixed
// order (runtime tools, then the localization with the voice pack after it,
// then content tools), at most three drawn and the rest counted.

export type ToolKind = "runtime" | "localization" | "voice" | "content";

export interface RowTool {
  key: string;
  kind: ToolKind;
  name: string;
  icon: string | null;
  status: string;
}

export const MAX_BADGES = 3;
const ORDER: readonly ToolKind[] = ["runtime", "localization", "voice", "content"];

export function toolBadges(tools: readonly RowTool[]): { shown: RowTool[]; more: number } {
  const available = tools.filter((tool) => tool.status === "available");
  const ordered = ORDER.flatMap((kind) => available.filter((tool) => tool.kind === kind));
  return { shown: ordered.slice(0, MAX_BADGES), more: Math.max(0, ordered.length - MAX_BADGES) };
}

/** A found or led region shows on the home page when it has no tools, or one that is neither pending nor coming soon. */
export function hasUsableTools(tools: readonly RowTool[]): boolean {
  return tools.length === 0 || tools.some((tool) => tool.status !== "pending" && tool.status !== "comingSoon");
}

/**
 * The tools of a library row: the localization entry with its status (when
 * the game offers one), then the game's external tools. A tool list the back
 * end could not give, or a catalogue that could not be read, adds nothing a
 * badge is drawn for.
 */
export function rowTools(localization: { status: string } | null, external: readonly RowTool[]): RowTool[] {
  const entry: RowTool[] = localization ? [{ key: "localization", kind: "localization", name: "汉化", icon: null, status: localization.status }] : [];
  return [...entry, ...external];
}
