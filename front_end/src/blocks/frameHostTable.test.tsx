// What a bound page is offered by the frame host that mounts it, read from
// the bind message: the page's preferences, the game's outside entries and
// the tools' change event where the permit holds their groups; and the map
// tool's progress line that the host draws while the page opens that tool.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, installFakeBridge, removeFakeBridge, settle } from "../test/fakeBridge";
import { allowedPermit, answerReadyPbzGame, connectPage } from "../test/frameHostKit";
import { answerRecorded, recordedAnswer, recordedPayload } from "../test/wire";
import { windowRootPerTest } from "../test/windowRoot";
import { BlockFrameHost } from "./BlockFrameHost";
import { blockPeeks } from "./frameHost";

// The build's outside entries, as a build with them configured carries them.
vi.mock("../settings", async (importOriginal) => {
  const actual = await importOriginal<typeof import("../settings")>();
  return {
    settings: {
      ...actual.settings,
      communityGroupHost: "qm.qq.com",
      communityGroups: { gta6: "https://qm.qq.com/q/gta6", pbz: "https://qm.qq.com/q/pbz" },
      downloadHost: "download.ridod.example",
      gta6MobileAppUrl: "https://download.ridod.example/mobile/gta6.html",
    },
  };
});

let ipc: FakeBridge;
let groups: string[] = [];
beforeEach(() => {
  ipc = installFakeBridge();
  answerReadyPbzGame(ipc);
  ipc.handlers.set("block_preview_permit", (args) => {
    if (args.mode === "peek") return { kind: "available", seq: 5, eligible: true, expiresAt: "x" };
    if (args.mode === "mount" || args.mode === "current") return allowedPermit({ game: "gta6", permissionGroups: groups, toolIds: ["trellan-map"] });
    return { kind: "unavailable" };
  });
});
afterEach(() => removeFakeBridge());
const view = windowRootPerTest();

const region = () => view.container.querySelector<HTMLElement>(".game-region-block")!;

/** GTA6's page mounted in the game region, connected and bound once it applied the theme. */
async function bindGta6Page() {
  await blockPeeks.peek("gta6");
  await view.render(
    <BlockFrameHost game="gta6">
      <p>built-in page</p>
    </BlockFrameHost>,
  );
  await vi.waitFor(() => expect(region().querySelector("iframe")).not.toBeNull());
  const page = await connectPage(region().querySelector("iframe")!);
  await act(async () => {
    page.send({ type: "theme-applied", revision: 1 });
    await settle();
  });
  await vi.waitFor(() => expect(region().dataset.blockState).toBe("attached"));
  return page;
}

/** An event of the shell, delivered to each of its listeners. */
function deliver(event: string, payload: unknown): void {
  for (const args of ipc.callsOf("shell:event_listen") as Array<{ event: string; handler: number }>) {
    if (args.event === event) act(() => ipc.runCallback(args.handler, { event, id: 0, payload }));
  }
}

const OFFERED = ["preferences.get", "preferences.set", "preferences.delete", "game.openmobileapp", "game.openqqgroup", "tool.changed"];

describe("what the frame host offers a bound page", () => {
  it.each([
    ["every group", ["ui", "game", "preferences", "tool"], OFFERED],
    ["no preferences", ["ui", "game", "tool"], ["game.openmobileapp", "game.openqqgroup", "tool.changed"]],
    ["no game", ["ui", "preferences", "tool"], ["preferences.get", "preferences.set", "preferences.delete", "tool.changed"]],
    ["no tool", ["ui", "game", "preferences"], ["preferences.get", "preferences.set", "preferences.delete", "game.openmobileapp", "game.openqqgroup"]],
  ])("offers with %s in the permit what its groups allow", async (_label, held, wanted) => {
    groups = held;
    const page = await bindGta6Page();
    const capabilities = page.bind.capabilities as string[];
    expect(OFFERED.filter((name) => capabilities.includes(name))).toEqual(wanted);
  });

  it("relays the page's preferences to the back end under the mount's identity", async () => {
    groups = ["ui", "preferences"];
    ipc.handlers.set("block_preview_preferences", answerRecorded("block_preview_preferences", "read"));
    const page = await bindGta6Page();
    const answer = await page.call("preferences.get", { key: "mapLayer" });
    expect(answer).toMatchObject({ value: recordedAnswer("block_preview_preferences", "read") });
    expect(answer).not.toHaveProperty("error");
    expect(ipc.callsOf("block_preview_preferences")).toEqual([
      expect.objectContaining({ pageSha256: "f".repeat(64), request: { name: "preferences.get", args: { key: "mapLayer" } } }),
    ]);
  });
});

describe("the map tool's line over a bound page", () => {
  it("draws the install progress while the page opens the map tool, and goes when the opening ends", async () => {
    groups = ["ui", "tool"];
    let finish: (value: unknown) => void = () => undefined;
    ipc.handlers.set("block_preview_tool", (args) =>
      (args.request as { name: string }).name === "tool.open" ? new Promise((resolve) => (finish = resolve)) : recordedAnswer("block_preview_tool", "state"),
    );
    const page = await bindGta6Page();
    const line = () => view.container.querySelector('[data-block-line="map-tool"]')?.textContent ?? null;
    const opening = page.call("tool.open", { toolId: "trellan-map" });
    await vi.waitFor(() => expect(line()).toBe("GTA6 互动地图 装好后会自动打开。"));
    deliver("ext-tool-install", recordedPayload("ext-tool-install", "download"));
    await vi.waitFor(() => expect(line()).toBe("GTA6 互动地图 · 正在下载 5% 装好后会自动打开。"));
    deliver("ext-tool-install", recordedPayload("ext-tool-install", "install"));
    await vi.waitFor(() => expect(line()).toBe("GTA6 互动地图 · 正在安装… 装好后会自动打开。"));
    await act(async () => {
      finish(recordedAnswer("block_preview_tool", "running"));
      await opening;
    });
    expect(line()).toBeNull();
  });
});
