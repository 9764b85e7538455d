import { describe, expect, it } from "vitest";
import { hasUsableTools, toolBadges, type RowTool } from "./toolBadges";

const tool = (key: string, kind: RowTool["kind"], status = "available"): RowTool => ({ key, kind, name: key, icon: null, status });

describe("tool badges", () => {
  it("orders available tools by kind and counts what does not fit", () => {
    const cases: Array<[string, RowTool[], string[], number]> = [
      ["none", [], [], 0],
      ["order", [tool("c", "content"), tool("v", "voice"), tool("l", "localization"), tool("r", "runtime")], ["r", "l", "v"], 1],
      ["only available", [tool("r", "runtime", "pending"), tool("l", "localization"), tool("c", "content", "comingSoon")], ["l"], 0],
      ["five content", ["a", "b", "c", "d", "e"].map((k) => tool(k, "content")), ["a", "b", "c"], 2],
    ];
    for (const [name, tools, shown, more] of cases) {
      const badges = toolBadges(tools);
      expect([badges.shown.map((t) => t.key), badges.more], name).toEqual([shown, more]);
    }
  });

  it("keeps a region on the home page only with a usable tool or none", () => {
    expect(hasUsableTools([])).toBe(true);
    expect(hasUsableTools([tool("a", "content", "pending"), tool("b", "runtime", "comingSoon")])).toBe(false);
    expect(hasUsableTools([tool("a", "content", "pending"), tool("b", "localization", "installed")])).toBe(true);
  });
});
