// The WeChat code of the sign-in dialog over a scripted source: a code that
// could not be fetched says so and offers another try, which shows the code;
// and the two ways of signing in, whose chosen tab is told apart as drawn.
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { ApiError } from "../api/errors";
import { installFakeBridge, removeFakeBridge } from "../test/fakeBridge";
import { styleSheetsPerTest } from "../test/styleSheets";
import { windowRootPerTest } from "../test/windowRoot";
import { signIn } from "./index";
import SignInDialog, { QrArea } from "./SignInDialog";

const view = windowRootPerTest();
styleSheetsPerTest(["styles/tokens.css", "styles/base.css", "styles/components.css", "styles/app.css"]);

describe("sign-in dialog: WeChat code", () => {
  it("leaves the loading view after a failed fetch and fetches again on retry", async () => {
    const answers: Array<() => Promise<{ QRCode: string; ticketId: string }>> = [
      () => Promise.reject(new ApiError("网络连接中断了，请检查网络或加速器后重试。", { network: true })),
      async () => ({ QRCode: "data:image/png;base64,AA", ticketId: "t-2" }),
    ];
    let fetched = 0;
    const source = {
      fetchCode: () => {
        fetched += 1;
        return answers.shift()!();
      },
      check: async () => null,
    };
    await view.render(<QrArea active source={source} onSignedIn={() => {}} />, 3);
    expect(view.container.textContent).not.toContain("加载中");
    expect(view.container.querySelector("[role=alert]")?.textContent).toContain("网络连接中断了，请检查网络或加速器后重试。");
    await view.click("重试", 3);
    expect(fetched).toBe(2);
    expect(view.container.querySelector("img")?.getAttribute("alt")).toBe("微信二维码");
  });
});

describe("sign-in dialog: its two ways", () => {
  afterEach(() => {
    act(() => signIn.setState({ signinModalVisible: false }));
    removeFakeBridge();
  });

  it("draws the chosen way apart from the other, whichever is chosen", async () => {
    installFakeBridge();
    signIn.setState({ signinModalVisible: true });
    await view.render(<SignInDialog />, 3);
    const tabs = () => [...document.querySelectorAll<HTMLElement>('.signin__tabs [role="tab"]')];
    const drawn = (tab: HTMLElement) => [getComputedStyle(tab).color, getComputedStyle(tab).borderBottomColor];
    for (const chosen of ["手机", "账号"]) {
      await act(async () => tabs().find((tab) => tab.textContent?.includes(chosen))!.click());
      const [selected, other] = [tabs().find((tab) => tab.getAttribute("aria-selected") === "true")!, tabs().find((tab) => tab.getAttribute("aria-selected") === "false")!];
      expect(selected.textContent, chosen).toContain(chosen);
      const [color, line] = drawn(selected);
      const [otherColor, otherLine] = drawn(other);
      expect(color, chosen).not.toBe(otherColor);
      expect(line, chosen).not.toBe(otherLine);
    }
  });
});
