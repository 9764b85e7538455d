// Tutorials that tools bring along, shown in a drawer from their card. All
// texts are dictionary keys; a step may show one of the tool's own
// screenshots (by its key).

export interface GuideStep {
  text: string;
  screenshot: string | null;
}

export interface ToolGuide {
  title: string;
  usageTitle: string;
  steps: readonly GuideStep[];
  hotkeysTitle: string;
  hotkeys: ReadonlyArray<{ keys: readonly string[]; action: string }>;
  hotkeysNote: string;
  questionsTitle: string;
  questions: ReadonlyArray<{ question: string; answer: string }>;
}

const P = "tool.tutorial.pbz";

export const TOOL_GUIDES: Readonly<Record<string, ToolGuide>> = {
  "trellan-overlay": {
    title: `${P}.title`,
    usageTitle: `${P}.usage`,
    steps: [
      { text: `${P}.step.launch`, screenshot: "entry" },
      { text: `${P}.step.progress`, screenshot: null },
      { text: `${P}.step.map`, screenshot: "map" },
      { text: `${P}.step.track`, screenshot: "track" },
      { text: `${P}.step.newArea`, screenshot: "nearby" },
      { text: `${P}.step.pickUp`, screenshot: null },
      { text: `${P}.step.close`, screenshot: null },
    ],
    hotkeysTitle: `${P}.hotkeys`,
    hotkeys: [
      { keys: ["Alt", "J"], action: `${P}.hotkey.panel` },
      { keys: ["Esc"], action: `${P}.hotkey.closePanel` },
      { keys: ["Alt", "Q"], action: `${P}.hotkey.overlay` },
      { keys: ["Alt", "X"], action: `${P}.hotkey.miniMap` },
    ],
    hotkeysNote: `${P}.hotkeys.note`,
    questionsTitle: `${P}.questions`,
    questions: [
      { question: `${P}.q.hotkey`, answer: `${P}.a.hotkey` },
      { question: `${P}.q.miniMap`, answer: `${P}.a.miniMap` },
      { question: `${P}.q.gameUpdate`, answer: `${P}.a.gameUpdate` },
      { question: `${P}.q.saves`, answer: `${P}.a.saves` },
    ],
  },
};

export function toolGuideOf(toolId: string): ToolGuide | null {
  return TOOL_GUIDES[toolId] ?? null;
}
