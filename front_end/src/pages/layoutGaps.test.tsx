// Parts of a page that must stand apart, drawn with the program's own style
// sheets: two buttons beside a notice (the restore question's 取消 and 还原)
// keep a gap between them, and the community mods catalogue's headings
// ("社区目录", "推荐", "全部") keep a gap to what is above them.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { consent } from "../app/services";
import { Button } from "../components/ui/Button";
import { Notice } from "../components/ui/Notice";
import { CURRENT_CONSENT } from "../flows/consent";
import { pbzModsCatalog } from "../mods";
import { installFakeBridge, removeFakeBridge } from "../test/fakeBridge";
import { catalogImage, catalogMod, catalogView, modsReport } from "../test/modsWire";
import { styleSheetsPerTest } from "../test/styleSheets";
import { windowRootPerTest } from "../test/windowRoot";
import { ModsArea } from "./ModsArea";

beforeEach(() => {
  const bridge = installFakeBridge();
  bridge.handlers.set("shell:event_listen", () => 1);
  bridge.handlers.set(
    "mods_catalog_load",
    () => catalogView([catalogMod("lantern", { name: "灯火", summary: "灯火更亮", featured: 1, images: [catalogImage("a".repeat(64))] }), catalogMod("tide", { name: "潮汐" })], { stale: false }),
  );
  bridge.handlers.set("mods_status", () => modsReport([], { opId: "1" }));
  consent.store.setState({ acceptedVersion: CURRENT_CONSENT });
  pbzModsCatalog.store.setState({ mods: null, stale: false, notice: null, loading: false });
});
afterEach(() => {
  removeFakeBridge();
  consent.store.setState({ acceptedVersion: null });
});
const view = windowRootPerTest();
styleSheetsPerTest(["styles/tokens.css", "styles/base.css", "styles/components.css", "styles/app.css", "pages/pages.css", "pages/mods.css"]);

/** How a box lays out its children: as a row or column with a gap, or as plain blocks (no gap). */
const spacing = (el: Element) => {
  const style = getComputedStyle(el);
  return { display: style.display, gap: style.rowGap || style.gap };
};

describe("parts that stand apart", () => {
  it("keeps a gap between the buttons beside a notice", async () => {
    await view.render(
      <Notice tone="warning" action={<><Button size="sm" variant="outline">取消</Button><Button size="sm">还原</Button></>}>
        还原会把汉化改过的文件换回原版，游戏会变回原来的语言。
      </Notice>,
    );
    expect(spacing(view.container.querySelector(".notice__action")!)).toEqual({ display: "flex", gap: "0.5rem" });
  });

  it("keeps the community catalogue's headings off the lines above them", async () => {
    await view.render(<ModsArea folder={null} gameRunning={false} runtime={null} />, 6);
    const catalogue = view.container.querySelector(".mods-catalog")!;
    const carousel = catalogue.querySelector(".mods-carousel")!;
    expect([...catalogue.querySelectorAll("h2, h3")].map((h) => h.textContent?.replace(/\s+\d+$/, ""))).toEqual(["社区目录", "推荐", "全部"]);
    expect([spacing(catalogue), spacing(carousel)]).toEqual([
      { display: "flex", gap: "0.75rem" },
      { display: "flex", gap: "0.75rem" },
    ]);
    expect(getComputedStyle(catalogue).flexDirection).toBe("column");
  });
});
