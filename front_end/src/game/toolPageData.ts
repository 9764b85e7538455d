import gta6Overview from "../assets/tool-shots/gta6-overview.svg";
import gta6Detail from "../assets/tool-shots/gta6-detail.svg";
import gta6Search from "../assets/tool-shots/gta6-search.svg";
import gta6Database from "../assets/tool-shots/gta6-database.svg";
import gta6Checklist from "../assets/tool-shots/gta6-checklist.svg";
import gta6Heatmap from "../assets/tool-shots/gta6-heatmap.svg";
import gta6Overlay from "../assets/tool-shots/gta6-overlay.svg";
import gta6StreamAssistant from "../assets/tool-shots/gta6-stream-assistant.svg";
import gta6PcStatus from "../assets/tool-shots/gta6-pc-status.svg";
import pbzEntry from "../assets/tool-shots/pbz-entry.svg";
import pbzMap from "../assets/tool-shots/pbz-map.svg";
import pbzTrack from "../assets/tool-shots/pbz-track.svg";
import pbzNearby from "../assets/tool-shots/pbz-nearby.svg";
import { PLAIN_PAGE, type Screenshot, type ToolPage } from "./toolPages";

// The pages' tool data shipped with the front end: GTA6's page of type
// "tool" around its map, and the pictures the VevidovORO overlay tool
// brings along. The pictures are small schematic drawings of each view;
// they are files loaded only when a card shows them.

const GTA6_SHOTS: readonly Screenshot[] = [
  { key: "overview", icon: "map", title: "tool.screenshot.gta6.title.overview", caption: "tool.screenshot.gta6.overview", src: gta6Overview },
  { key: "detail", icon: "pin", title: "tool.screenshot.gta6.title.detail", caption: "tool.screenshot.gta6.detail", src: gta6Detail },
  { key: "search", icon: "search", title: "tool.screenshot.gta6.title.search", caption: "tool.screenshot.gta6.search", src: gta6Search },
  { key: "database", icon: "library", title: "game.gta6.entry.database", caption: "tool.screenshot.gta6.database", src: gta6Database },
  { key: "checklist", icon: "checklist", title: "game.gta6.entry.checklist", caption: "tool.screenshot.gta6.checklist", src: gta6Checklist },
  { key: "heatmap", icon: "heatmap", title: "game.gta6.entry.heatmap", caption: "tool.screenshot.gta6.heatmap", src: gta6Heatmap },
  { key: "overlay", icon: "overlay", title: "game.gta6.entry.overlay", caption: "tool.screenshot.gta6.overlay", src: gta6Overlay },
  { key: "stream-assistant", icon: "stream", title: "game.gta6.entry.streamAssistant", caption: "tool.screenshot.gta6.streamAssistant", src: gta6StreamAssistant },
  { key: "pc-status", icon: "news", title: "game.gta6.entry.pcStatus", caption: "tool.screenshot.gta6.pcStatus", src: gta6PcStatus },
];

export const TOOL_PAGES: Readonly<Record<string, ToolPage>> = {
  gta6: {
    type: "tool",
    featured: "trellan-map",
    launchTools: ["trellan-doctor", "trellan-saves"],
    screenshots: GTA6_SHOTS,
    entries: null,
    featureRows: {
      title: "game.gta6.entries.title",
      minToolVersion: "1.6.2",
      rows: ["database", "checklist", "heatmap", "overlay", "stream-assistant"].map((view) => ({ view, screenshot: view })),
    },
  },
};

export function toolPageOf(game: string): ToolPage {
  return TOOL_PAGES[game] ?? PLAIN_PAGE;
}

export const BUILT_IN_SCREENSHOTS: Readonly<Record<string, readonly Screenshot[]>> = {
  "trellan-overlay": [
    { key: "entry", icon: null, title: null, caption: "tool.screenshot.pbz.entry", src: pbzEntry },
    { key: "map", icon: null, title: null, caption: "tool.screenshot.pbz.map", src: pbzMap },
    { key: "track", icon: null, title: null, caption: "tool.screenshot.pbz.track", src: pbzTrack },
    { key: "nearby", icon: null, title: null, caption: "tool.screenshot.pbz.nearby", src: pbzNearby },
  ],
};

const NONE: readonly Screenshot[] = [];

export function builtInScreenshots(toolId: string): readonly Screenshot[] {
  return BUILT_IN_SCREENSHOTS[toolId] ?? NONE;
}
