// The support entry of the sidebar where no browser answers: the player is
// told, with the address to open by hand, instead of a click that does
// nothing.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { dismiss, getToasts } from "../components/ui/toast-store";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { windowRootPerTest } from "../test/windowRoot";
import { Sidebar } from "./Sidebar";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.handlers.set("shell:app_version", () => "2.10.4");
});
afterEach(() => {
  dismiss();
  removeFakeBridge();
});

const view = windowRootPerTest();

describe("sidebar: support", () => {
  it("says so, with the address, when the browser does not open", async () => {
    bridge.handlers.set("shell:open", () => {
      throw new Error("no handler for https");
    });
    await view.render(<Sidebar shown={{ kind: "library" }} />);
    await view.click("联系客服", 3);
    expect(bridge.callsOf("shell:open")).toEqual([{ path: "https://ridod.invalid/support" }]);
    const shown = getToasts().map((toast) => [toast.title, toast.description, toast.variant]);
    expect(shown).toEqual([["没能打开客服页面", "可以在浏览器里打开 https://ridod.invalid/support", "destructive"]]);
  });

  it("says nothing when the browser opens", async () => {
    bridge.handlers.set("shell:open", () => null);
    await view.render(<Sidebar shown={{ kind: "library" }} />);
    await view.click("联系客服", 3);
    expect(bridge.callsOf("shell:open")).toHaveLength(1);
    expect(getToasts()).toEqual([]);
  });
});
