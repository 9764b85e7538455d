// The launch's cloud check dialog as the GTA6 page shows it: hidden while
// no check is active, its texts and one skip button, disabled while the
// skip runs, hidden again when the back end ends the check.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { settle } from "../test/fakeBridge";
import { recordedAnswer, recordedPayload } from "../test/wire";
import { windowRootPerTest } from "../test/windowRoot";
import { CloudCheckDialog } from "./CloudCheckDialog";
import { createCloudCheck } from "./relays/cloudCheck";

const view = windowRootPerTest();

describe("cloud check dialog", () => {
  it("shows an active check with one skip, disabled while it runs", async () => {
    let emit: (payload: unknown) => void = () => undefined;
    let finish: () => void = () => undefined;
    const sent: unknown[] = [];
    const check = createCloudCheck(
      (_cmd, args) => {
        sent.push(args);
        return new Promise((resolve) => (finish = () => resolve(recordedAnswer("block_preview_skip_cloud_check", "skipped"))));
      },
      (handler) => {
        emit = handler;
        return () => undefined;
      },
    );
    view.renderNow(<CloudCheckDialog check={check} />);
    expect(document.body.textContent).not.toContain("正在检查云端存档");
    act(() => emit({ ...recordedPayload<object>("cloud-save-launch-check", "begun"), id: "d".repeat(32) }));
    expect(document.body.textContent).toContain("正在检查云端存档");
    expect(document.body.textContent).toContain("正在查找这台电脑可以取回的 GTA6 存档。");
    const skip = () => Array.from(document.body.querySelectorAll("button")).find((b) => b.textContent === "跳过")!;
    act(() => skip().click());
    expect(skip().disabled).toBe(true);
    act(() => skip().click());
    expect(sent).toEqual([{ id: "d".repeat(32) }]);
    await act(async () => {
      finish();
      await settle();
    });
    act(() => emit({ ...recordedPayload<object>("cloud-save-launch-check", "ended"), id: "d".repeat(32) }));
    expect(document.body.textContent).not.toContain("正在检查云端存档");
  });
});
