import { compareVersions } from "./toolCards";
import type { Probe, Run, Tool } from "./tools";

// How a game page lays out its tools: which cards go to the launch area,
// the order of the tools section, when a card is shown large, and what a
// large card offers (entries into the tool's views, feature rows, a
// gallery). The page configuration is data (see toolPageData.ts); these
// rules are pure so every combination is tested as a table.

/** A picture of a tool shipped with the front end. Title and caption are dictionary keys. */
export interface Screenshot {
  key: string;
  /** Name of the icon shown with the title, or null. */
  icon: string | null;
  title: string | null;
  caption: string | null;
  /** Address of the image file. */
  src: string;
}

/** Buttons that open the tool straight into one of its views. */
export interface PageEntries {
  title: string;
  minToolVersion: string | null;
  views: ReadonlyArray<{ view: string; label: string }>;
}

/** Rows that describe the tool's views; each row belongs to the screenshot of the same key. */
export interface PageFeatureRows {
  title: string;
  minToolVersion: string | null;
  rows: ReadonlyArray<{ view: string; screenshot: string }>;
}

export interface ToolPage {
  /** "tool" pages put their featured tool first and show it large. */
  type: "tool" | "game";
  featured: string | null;
  /** Tools shown only in the launch area's compact grid. */
  launchTools: readonly string[];
  screenshots: readonly Screenshot[];
  entries: PageEntries | null;
  featureRows: PageFeatureRows | null;
}

export const PLAIN_PAGE: ToolPage = { type: "game", featured: null, launchTools: [], screenshots: [], entries: null, featureRows: null };

/** Games whose tools can be opened only while the game runs. */
const NEEDS_RUNNING_GAME: ReadonlySet<string> = new Set(["pbz"]);

export function needsRunningGame(game: string): boolean {
  return NEEDS_RUNNING_GAME.has(game);
}

/** The pictures a large card shows: the page's, else the tool's own, else its preview. */
export function galleryImages(page: ToolPage, builtIn: readonly Screenshot[], tool: Pick<Tool, "id" | "preview">): Screenshot[] {
  if (page.screenshots.length > 0) return [...page.screenshots];
  if (builtIn.length > 0) return [...builtIn];
  return tool.preview ? [{ key: "preview", icon: null, title: null, caption: null, src: tool.preview }] : [];
}

export type SectionItem = { kind: "tool"; tool: Tool; expanded: boolean } | { kind: "account" } | { kind: "localization" };

export interface SectionLayout {
  /** Cards of the launch area, in the page's order. */
  launch: Tool[];
  /** The tools section, in order. */
  items: SectionItem[];
  /** The number in the section's title. */
  count: number;
  /** One card of the "pbz" page and nothing else: shown large with the aside beside it. */
  solo: boolean;
}

export interface SectionInputs {
  game: string;
  tools: readonly Tool[];
  page: ToolPage;
  account: boolean;
  localization: boolean;
  /** The tool's own screenshots, when it ships some. */
  builtIn: (toolId: string) => readonly Screenshot[];
}

/**
 * The order of the tools section: the featured tool of a "tool" page, the
 * runtime tools, the account card, the content tools, then the
 * localization panel, which counts as a content entry.
 */
export function sectionLayout({ game, tools, page, account, localization, builtIn }: SectionInputs): SectionLayout {
  const launch = page.launchTools.map((id) => tools.find((tool) => tool.id === id)).filter((tool): tool is Tool => tool !== undefined);
  const rest = tools.filter((tool) => !page.launchTools.includes(tool.id));
  const featured = page.type === "tool" && page.featured !== null ? (rest.find((tool) => tool.id === page.featured) ?? null) : null;
  const others = rest.filter((tool) => tool !== featured);
  const cards = [...(featured ? [featured] : []), ...others.filter((tool) => tool.kind === "runtime"), ...others.filter((tool) => tool.kind === "content")];
  const solo = game === "pbz" && cards.length === 1 && !account && !localization && cards[0]!.game === "pbz";
  const expanded = (tool: Tool) => solo || (tool === featured && galleryImages(page, builtIn(tool.id), { id: tool.id, preview: null }).length > 0);
  const items: SectionItem[] = [
    ...cards.filter((tool) => tool.kind === "runtime" || tool === featured).map((tool) => ({ kind: "tool" as const, tool, expanded: expanded(tool) })),
    ...(account ? [{ kind: "account" as const }] : []),
    ...cards.filter((tool) => tool.kind === "content" && tool !== featured).map((tool) => ({ kind: "tool" as const, tool, expanded: expanded(tool) })),
    ...(localization ? [{ kind: "localization" as const }] : []),
  ];
  return { launch, items, count: items.length, solo };
}

/** True when the installed version is at least the minimum; a tool that is not installed meets none. */
export function meetsMinimum(installed: string | null, minimum: string | null): boolean {
  if (installed === null) return false;
  if (minimum === null) return true;
  return (compareVersions(installed, minimum) ?? -1) >= 0;
}

export interface FeatureRow {
  view: string;
  /** Index of the row's screenshot in the gallery. */
  image: number;
  icon: string | null;
  title: string | null;
  caption: string | null;
}

export interface Showcase {
  entries: { title: string; views: PageEntries["views"] } | null;
  rows: { title: string; rows: FeatureRow[] } | null;
  /** Entries and rows wait while the tool is opening or needs the game. */
  disabled: boolean;
  images: Screenshot[];
}

export interface ShowcaseInputs {
  game: string;
  tool: Tool;
  probe: Probe | undefined;
  run: Run | undefined;
  page: ToolPage;
  builtIn: readonly Screenshot[];
  gameRunning: boolean;
}

/** What a large card offers besides the plain card. */
export function showcase({ game, tool, probe, run, page, builtIn, gameRunning }: ShowcaseInputs): Showcase {
  const images = galleryImages(page, builtIn, tool);
  const version = probe?.install === "installed" && !probe.needsReinstall ? probe.version : null;
  const entries = page.entries && page.entries.views.length > 0 && meetsMinimum(version, page.entries.minToolVersion) ? { title: page.entries.title, views: page.entries.views } : null;
  let rows: Showcase["rows"] = null;
  if (page.featureRows && meetsMinimum(version, page.featureRows.minToolVersion)) {
    const list = page.featureRows.rows.flatMap((row) => {
      const image = images.findIndex((shot) => shot.key === row.screenshot);
      if (image < 0) return [];
      const shot = images[image]!;
      return [{ view: row.view, image, icon: shot.icon, title: shot.title, caption: shot.caption }];
    });
    rows = list.length > 0 ? { title: page.featureRows.title, rows: list } : null;
  }
  const disabled = run?.status === "launching" || (needsRunningGame(game) && !gameRunning);
  return { entries, rows, disabled, images };
}

/** The caption of a picture as keys: its title and caption, or the generic one with the tool's name. */
export function captionParts(shot: Screenshot): Array<{ key: string }> | null {
  if (!shot.caption) return null;
  return shot.title ? [{ key: shot.title }, { key: shot.caption }] : [{ key: shot.caption }];
}

/** The picture after `delta` steps in the lightbox: it wraps around at both ends. */
export function stepImage(index: number, count: number, delta: number): number {
  if (count <= 0) return 0;
  return (((index + delta) % count) + count) % count;
}

/** The lightbox's position text, for example "2 / 4". */
export function positionText(index: number, count: number): string {
  return `${index + 1} / ${count}`;
}

export type OptionsColumnWidth = "none" | "narrow" | "wide";

/** The localization-options column: from 1200 px of window width, wider from 1600 px. */
export function optionsColumnWidth(windowWidth: number): OptionsColumnWidth {
  if (windowWidth >= 1600) return "wide";
  if (windowWidth >= 1200) return "narrow";
  return "none";
}
