// The WeChat code of the sign-in dialog over a scripted source: a code that
// could not be fetched says so and offers another try, which shows the code.
import { describe, expect, it } from "vitest";
import { ApiError } from "../api/errors";
import { windowRootPerTest } from "../test/windowRoot";
import { QrArea } from "./SignInDialog";

const view = windowRootPerTest();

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
    await view.render(<QrArea active source={source} />, 3);
    expect(view.container.textContent).not.toContain("加载中");
    expect(view.container.querySelector("[role=alert]")?.textContent).toContain("网络连接中断了，请检查网络或加速器后重试。");
    await view.click("重试", 3);
    expect(fetched).toBe(2);
    expect(view.container.querySelector("img")?.getAttribute("alt")).toBe("微信二维码");
  });
});
