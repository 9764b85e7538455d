import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";
import { QrCode } from "./QrCode";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

/** The dark modules the drawn path holds, as "x,y". */
function darkModules(svg: SVGSVGElement): Set<string> {
  const d = svg.querySelector("path")!.getAttribute("d")!;
  return new Set([...d.matchAll(/M(\d+) (\d+)/g)].map((m) => `${m[1]},${m[2]}`));
}

describe("QR code", () => {
  it("draws a quiet zone of four modules around the finder patterns, on white", () => {
    const container = document.createElement("div");
    const root = createRoot(container);
    act(() => root.render(<QrCode value="https://open.example/authorize?c=ch1" size={192} label="qr" />));
    const svg = container.querySelector("svg")!;
    expect(svg.getAttribute("width")).toBe("192");
    const modules = Number(svg.getAttribute("viewBox")!.split(" ")[2]);
    // Version 2 or more at level M: 25 modules and up, plus 4 on each side.
    expect(modules).toBeGreaterThanOrEqual(33);
    expect(svg.querySelector("rect")!.getAttribute("fill")).toBe("#ffffff");
    const dark = darkModules(svg);
    for (let i = 0; i < modules; i += 1) {
      for (const [x, y] of [[i, 0], [i, 3], [0, i], [3, i], [i, modules - 1], [modules - 4, i]]) {
        expect(dark.has(`${x},${y}`), `quiet zone ${x},${y}`).toBe(false);
      }
    }
    // The top-left finder pattern: a 7-module dark ring starting at (4, 4) with a light ring inside.
    for (let i = 0; i < 7; i += 1) {
      expect(dark.has(`${4 + i},4`) && dark.has(`4,${4 + i}`) && dark.has(`${4 + i},10`) && dark.has(`10,${4 + i}`)).toBe(true);
    }
    expect(dark.has("5,5") || dark.has("9,9")).toBe(false);
    expect(dark.has("7,7")).toBe(true);
    act(() => root.unmount());
  });
});
