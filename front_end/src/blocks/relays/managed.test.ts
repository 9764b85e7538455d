// The managed mods relay on a fake back end: scoping to the selected
// installation, the earlier slot asked for and chosen before the plan is
// shown, the disk-space dialog, the confirmations of toggles, installs and
// restores until the plan expires, one request key answered once, and the
// files-in-use text of the task rows.
import { afterEach, describe, expect, it, vi } from "vitest";
import { BlockActionError } from "../bridgeHost";
import { createPlatformSurfaces, type SurfaceAction, type SurfaceRequest } from "../platformSurfaces";
import {
  buildManagedRelay,
  confirmationOf,
  timedConfirm,
  type ManagedAccount,
  type ManagedPrompts,
} from "./managed";
import type { TaskRelayContext } from "./taskRelay";
import { answerRecorded, filledFrom, heldToRecords, keepCall, recordedAnswer, recordedAnswerWith, recordedError } from "../../test/wire";

type Fields = Record<string, unknown>;

const identity = { generation: 5, seq: 9, pageSha256: "a".repeat(64) };
const future = () => new Date(Date.now() + 60_000).toISOString();
// The back end's plans: one blocked on the slot an earlier installation
// left ("slot-1", offered for a minute), and one ready to confirm ("plan-2").
const offeredSlot = () => {
  const offer = recordedAnswer<Fields & { previousSlot: Fields }>("block_preview_managed", "previewPreviousSlot");
  return { ...offer, planId: "slot-1", expiresAt: future(), previousSlot: { ...offer.previousSlot, planId: "slot-1", expiresAt: future() } };
};
const readyPlan = () => {
  const ready = recordedAnswer<Fields>("block_preview_managed", "previewReady");
  return { ...ready, planId: "plan-2" };
};
// A plan's inspection as the back end answers it, with the plan's view laid
// over the recorded one and a minute left to confirm.
const inspection = (name: string, over: Fields = {}) =>
  filledFrom<Fields>(recordedAnswer("block_preview_managed", name), { ...over, view: { expiresAt: future(), ...(over.view as Fields | undefined) } });
// An item of a recorded plan's summary, as the back end names it there.
const summaryItem = (name: string, list: string): Fields =>
  recordedAnswer<{ view: { summary: Record<string, Fields[]> } }>("block_preview_managed", name).view.summary[list]![0]!;

function setup(game = "gta6", account?: ManagedAccount) {
  let selected: string | null = "i-1";
  const requests: { name: string; args: Record<string, unknown>; installId: string }[] = [];
  const answers = new Map<string, (args: Record<string, unknown>) => unknown>();
  const dialogs: SurfaceRequest[] = [];
  const toasts: string[] = [];
  let answer: (request: SurfaceRequest, signal: AbortSignal) => Promise<{ action: SurfaceAction }> = async () => ({
    action: "confirmed",
  });
  const context: TaskRelayContext = {
    game,
    identity,
    selection: { current: () => selected, subscribe: () => () => undefined },
    invoke: async (cmd, args) => {
      expect(cmd).toBe("block_preview_managed");
      expect(args.generation).toBe(5);
      const request = args.request as { name: string; args: Record<string, unknown> };
      requests.push({ name: request.name, args: request.args, installId: args.installId as string });
      // Kept and held to the back end's recorded forms, as the bridge does.
      keepCall(cmd, JSON.parse(JSON.stringify(args)));
      const handler = answers.get(request.name);
      if (!handler) throw recordedError("block_preview_managed", "unavailable");
      return heldToRecords(cmd, () => handler(request.args));
    },
    currentCheck: async () => true,
  };
  const prompts: ManagedPrompts = {
    dialog: (request, signal) => {
      dialogs.push(request);
      return answer(request, signal);
    },
    toast: (message) => toasts.push(message),
  };
  const relay = buildManagedRelay(context, prompts, account);
  return {
    relay,
    requests,
    answers,
    dialogs,
    toasts,
    prompts,
    select: (id: string | null) => (selected = id),
    answerWith: (fn: typeof answer) => (answer = fn),
  };
}

const signal = new AbortController().signal;

describe("managed relay", () => {
  it("keeps every request to the selected installation", async () => {
    const { relay, requests, answers, select } = setup();
    const listed = recordedAnswerWith("block_preview_managed", "modsListed", { installId: "i-1", items: [] });
    answers.set("managed.mods", () => listed);
    await expect(relay["managed.mods"]!({ installId: "i-1" }, signal)).resolves.toEqual(listed);
    expect(requests).toEqual([{ name: "managed.mods", args: { installId: "i-1" }, installId: "i-1" }]);
    await expect(relay["managed.mods"]!({ installId: "other" }, signal)).rejects.toMatchObject({ code: "not_permitted" });
    await expect(relay["managed.mods"]!({ installId: "i-1", extra: 1 }, signal)).rejects.toMatchObject({
      code: "invalid_params",
    });
    select(null);
    await expect(relay["managed.mods"]!({ installId: "i-1" }, signal)).rejects.toMatchObject({ code: "not_installed" });
    expect(requests).toHaveLength(1);
  });

  it("asks about an earlier slot, chooses it and answers the plan planned into it", async () => {
    const { relay, requests, answers, dialogs, answerWith } = setup();
    let previews = 0;
    answers.set("managed.preview", () => {
      previews += 1;
      return previews === 1 ? offeredSlot() : readyPlan();
    });
    answers.set("host.choose-managed-slot", answerRecorded("block_preview_managed", "slotChosen"));
    answerWith(async () => ({ action: "alternative" }));
    const answer = await relay["managed.preview"]!({ installId: "i-1", intent: "install", itemIds: ["runtime"] }, signal);
    expect(answer).toEqual(readyPlan());
    expect(dialogs[0]!.title).toBe("找到以前的存档，继续用吗？");
    expect(dialogs[0]!.alternativeLabel).toBe("用新位置");
    expect(requests.map((r) => r.name)).toEqual(["managed.preview", "host.choose-managed-slot", "managed.preview"]);
    expect(requests[1]!.args).toEqual({ planId: "slot-1", reuse: false });
  });

  it("claims the new slot of an installation that never had one and answers the plan planned into it", async () => {
    const { relay, requests, answers, dialogs } = setup();
    let previews = 0;
    answers.set("managed.preview", () => {
      previews += 1;
      return previews === 1 ? { ...recordedAnswer<Fields>("block_preview_managed", "previewSlotRequired"), planId: "slot-1", expiresAt: future() } : readyPlan();
    });
    answers.set("host.choose-managed-slot", answerRecorded("block_preview_managed", "slotChosen"));
    const answer = await relay["managed.preview"]!({ installId: "i-1", intent: "install", itemIds: ["runtime"] }, signal);
    expect(answer).toEqual(readyPlan());
    expect(dialogs).toHaveLength(0);
    expect(requests.map((r) => r.name)).toEqual(["managed.preview", "host.choose-managed-slot", "managed.preview"]);
    expect(requests[1]!.args).toEqual({ planId: "slot-1", reuse: false });
  });

  it("shows the missing space per volume and the reinstall hint of a base mismatch", async () => {
    const { relay, answers, dialogs, toasts } = setup();
    // The back end's blocked plans: a full volume, then an update whose base
    // is not the installed full package.
    let previews = 0;
    answers.set("managed.preview", () => {
      previews += 1;
      if (previews > 1) return recordedAnswer("block_preview_managed", "previewBaseMismatch");
      const noRoom = recordedAnswer<{ spaceShortfalls: Fields[] }>("block_preview_managed", "previewNoRoom");
      return { ...noRoom, spaceShortfalls: [{ ...noRoom.spaceShortfalls[0], missingBytes: 3 * 1024 * 1024 * 1024 + 1 }] };
    });
    await relay["managed.preview"]!({ installId: "i-1", intent: "install" }, signal);
    expect(toasts).toEqual([]);
    expect(dialogs[0]!.title).toBe("磁盘空间不足");
    expect(dialogs[0]!.content).toEqual([{ type: "text", text: "目标磁盘 还差 3.0 GB。腾出空间后再试。" }]);
    await relay["managed.preview"]!({ installId: "i-1", intent: "install" }, signal);
    expect(toasts).toEqual(["当前安装和更新包对不上。请重新安装完整包，再试一次。"]);
    expect(dialogs).toHaveLength(1);
    await expect(relay["managed.preview"]!({ installId: "i-1", intent: "upgrade" }, signal)).rejects.toMatchObject({
      code: "invalid_params",
    });
  });

  it("confirms a toggle with a fallback copy, then applies it once per request key", async () => {
    const { relay, requests, answers, dialogs } = setup();
    // The recorded toggle of "a.asi" whose same-named copy lies in
    // Vantle\bin\mods.
    answers.set("host.inspect-managed", () => inspection("inspectToggle"));
    let resolveApply: (value: unknown) => void = () => undefined;
    answers.set("managed.apply", () => new Promise((resolve) => (resolveApply = resolve)));
    const first = relay["managed.apply"]!({ planId: "p-1", requestId: "r-1" }, signal) as Promise<unknown>;
    const again = relay["managed.apply"]!({ planId: "p-1", requestId: "r-1" }, signal) as Promise<unknown>;
    await expect(relay["managed.apply"]!({ planId: "p-2", requestId: "r-1" }, signal)).rejects.toMatchObject({
      code: "invalid_params",
      message: "The request key is already in use",
    });
    await new Promise((resolve) => setTimeout(resolve, 0));
    const applied = recordedAnswerWith("block_preview_managed", "applied", { operationId: "op-1" });
    resolveApply(applied);
    await expect(first).resolves.toEqual(applied);
    await expect(again).resolves.toEqual(applied);
    expect(dialogs).toHaveLength(1);
    expect(dialogs[0]!.title).toBe("停用这些 Mod？");
    expect(dialogs[0]!.content).toContainEqual({ type: "text", text: "停用后会改为加载这个同名文件：Vantle\\bin\\mods\\A.ASI" });
    expect(dialogs[0]!.primaryLabel).toBe("停用");
    expect(requests.filter((r) => r.name === "managed.apply")).toHaveLength(1);
  });

  it("dismisses the plan when the player cancels and sends nothing to apply", async () => {
    const { relay, requests, answers, answerWith } = setup();
    answers.set("host.inspect-managed", () =>
      inspection("inspectRestore", { view: { summary: { removed: [{ ...summaryItem("inspectRestore", "removed"), displayName: "Runtime", version: "1.2" }] } } }),
    );
    answers.set("host.dismiss-managed", () => null);
    answerWith(async () => ({ action: "closed" }));
    await expect(relay["managed.apply"]!({ planId: "p-1", requestId: "r-1" }, signal)).rejects.toMatchObject({
      code: "cancelled",
    });
    expect(requests.map((r) => r.name)).toEqual(["host.inspect-managed", "host.dismiss-managed"]);
  });

  it("answers an operation that already ran without asking again", async () => {
    const { relay, answers, dialogs } = setup();
    answers.set("host.inspect-managed", () => filledFrom(recordedAnswer("block_preview_managed", "inspectExisting"), { operation: { operationId: "op-9" } }));
    await expect(relay["managed.apply"]!({ planId: "p-1", requestId: "r-1" }, signal)).resolves.toEqual({
      operationId: "op-9",
    });
    expect(dialogs).toHaveLength(0);
  });

  it("rewrites the files-in-use failure of task rows", async () => {
    const { relay, answers } = setup();
    // A row that failed on a file held open, and one written.
    const failed = recordedAnswer<{ tasks: Fields[] }>("block_preview_managed", "rowsFilesInUse").tasks[0];
    const written = recordedAnswer<{ tasks: Fields[] }>("block_preview_managed", "rows").tasks[0];
    answers.set("managed.state", () => recordedAnswerWith("block_preview_managed", "rows", { tasks: [failed, written] }));
    const answer = (await relay["managed.state"]!({ installId: "i-1" }, signal)) as { tasks: { error: unknown }[] };
    expect(answer.tasks[0]!.error).toEqual({
      code: "failed",
      reason: "files_in_use",
      message: "请先关闭游戏、文件夹窗口或占用程序后再试。",
    });
    expect(answer.tasks[1]!.error).toBeNull();
  });

  // The refusals the back end's preview writes (write_managed_block_error):
  // only the unfinished install is also shown by the host, as a toast; the
  // page shows the others' texts itself.
  it.each([
    {
      refusal: recordedError<Fields>("block_preview_managed", "busyRecoveryPending"),
      toasts: ["有文件被占用，请关掉游戏或杀毒软件后再试"],
    },
    {
      refusal: recordedError<Fields>("block_preview_managed", "recordsTooLarge"),
      toasts: [],
    },
  ])("passes a back-end refusal ($refusal.reason) on with its code, message and reason", async (c) => {
    const { relay, answers, toasts } = setup();
    answers.set("managed.preview", () => {
      throw { ...c.refusal };
    });
    const refused = relay["managed.preview"]!({ installId: "i-1", intent: "install" }, signal) as Promise<unknown>;
    await expect(refused).rejects.toBeInstanceOf(BlockActionError);
    await expect(refused).rejects.toMatchObject(c.refusal);
    expect(toasts).toEqual(c.toasts);
  });

  it("offers the GTA6 requests only on GTA6 pages", () => {
    expect(Object.keys(setup("gta6").relay)).toContain("managed.repair");
    expect(Object.keys(setup("pbz").relay)).not.toContain("managed.storage");
  });
});

describe("managed confirmations", () => {
  it("expire, close at the deadline and count a dismissal as cancelled", async () => {
    const { prompts, answerWith } = setup();
    const request = { title: "x", content: [], confirm: true };
    await expect(timedConfirm(prompts, request, "not a date", signal)).rejects.toMatchObject({ code: "unavailable" });
    await expect(timedConfirm(prompts, request, new Date(Date.now() - 1).toISOString(), signal)).rejects.toMatchObject({
      code: "unavailable",
    });
    answerWith(
      (_request, dialogSignal) =>
        new Promise((resolve) => dialogSignal.addEventListener("abort", () => resolve({ action: "closed" }))),
    );
    await expect(
      timedConfirm(prompts, request, new Date(Date.now() + 30).toISOString(), signal),
    ).rejects.toMatchObject({ code: "unavailable", message: "The confirmation expired" });
  });

  it("ask for one toggled mod only when a fallback copy is involved, and never for a plain install", () => {
    expect(confirmationOf("gta6", "enable", { summary: { modChanges: [{ displayName: "a" }] } }, [])).toBeNull();
    expect(confirmationOf("gta6", "install", { summary: {} }, [])).toBeNull();
    const install = confirmationOf(
      "pbz",
      "install",
      { summary: { added: [{ displayName: "Pack", version: "2" }], stagingBytes: 5 * 1024 * 1024, backupBytes: 0 } },
      ["VevidovORO/x.pak"],
    );
    expect(install!.title).toBe("安装这些项目？");
    expect(install!.content).toEqual([
      { type: "rows", rows: [{ label: "安装", value: "Pack 2" }] },
      { type: "text", text: "暂存需要 5 MB，备份需要 0 MB。" },
      { type: "text", text: "会先备份下面这些文件，再继续安装。" },
      { type: "list", items: ["VevidovORO/x.pak"] },
    ]);
  });
});

describe("managed relay, further flows", () => {
  afterEach(() => vi.useRealTimers());

  it("waits for a sign-in before planning for an anonymous player, and drops a plan for a changed installation", async () => {
    let signedIn = false;
    let finishSignIn: () => void = () => undefined;
    let waits = 0;
    const account: ManagedAccount = {
      signedIn: () => signedIn,
      revision: () => 0,
      signInWait: () => {
        waits += 1;
        return new Promise<void>((resolve) => (finishSignIn = resolve));
      },
    };
    const { relay, requests, answers, select } = setup("pbz", account);
    const plan = { ...readyPlan(), planId: "p-1" };
    answers.set("managed.preview", () => plan);
    await expect(relay["managed.preview"]!({ installId: "i-1", intent: "upgrade" }, signal)).rejects.toMatchObject({
      code: "invalid_params",
      message: "Unknown managed intent",
    });
    expect(waits).toBe(0);

    const planned = relay["managed.preview"]!({ installId: "i-1", intent: "enable", itemIds: ["m-1"] }, signal) as Promise<unknown>;
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(requests).toEqual([]);
    signedIn = true;
    finishSignIn();
    await expect(planned).resolves.toEqual(plan);
    expect(requests.map((r) => r.args)).toEqual([{ installId: "i-1", intent: "enable", itemIds: ["m-1"] }]);

    signedIn = false;
    const moved = relay["managed.preview"]!({ installId: "i-1", intent: "install" }, signal) as Promise<unknown>;
    await new Promise((resolve) => setTimeout(resolve, 0));
    select("i-2");
    finishSignIn();
    await expect(moved).rejects.toMatchObject({ code: "unavailable", message: "请先选好游戏目录。" });
    expect(requests).toHaveLength(1);

    await expect(
      relay["managed.preview"]!({ installId: "i-2", intent: "install", path: "C:\\x" }, signal),
    ).rejects.toMatchObject({ code: "invalid_params" });
  });

  it("refuses an earlier slot whose offer already expired and chooses none", async () => {
    const { relay, requests, answers, dialogs } = setup();
    answers.set("managed.preview", () => {
      const gone = new Date(Date.now() - 1000).toISOString();
      return filledFrom(offeredSlot(), { expiresAt: gone, previousSlot: { expiresAt: gone } });
    });
    await expect(relay["managed.preview"]!({ installId: "i-1", intent: "install" }, signal)).rejects.toMatchObject({
      code: "unavailable",
      message: "The confirmation expired",
    });
    expect(dialogs).toEqual([]);
    expect(requests.map((r) => r.name)).toEqual(["managed.preview"]);
  });

  it.each([
    { changes: ["a.asi"], asked: false },
    { changes: ["a.asi", "b.asi"], asked: true },
  ])("enabling $changes asks first: $asked", async ({ changes, asked }) => {
    const { relay, requests, answers, dialogs } = setup();
    // An enable with no same-named copy elsewhere: the recorded plan of a
    // ready change, with these mods' changes.
    const change = summaryItem("inspectToggle", "modChanges");
    answers.set("host.inspect-managed", () =>
      inspection("inspectConfirm", {
        intent: "enable",
        view: { summary: { added: [], modChanges: changes.map((displayName) => ({ ...change, displayName, from: "disabled", to: "enabled" })) } },
      }),
    );
    const applied = recordedAnswerWith("block_preview_managed", "applied", { operationId: "op-1" });
    answers.set("managed.apply", () => applied);
    await expect(relay["managed.apply"]!({ planId: "p-1", requestId: "r-1" }, signal)).resolves.toEqual(applied);
    expect(dialogs.map((d) => d.title)).toEqual(asked ? ["启用这些 Mod？"] : []);
    if (asked) {
      expect(dialogs[0]!.content).toEqual([{ type: "list", items: changes }]);
      expect(dialogs[0]!.primaryLabel).toBe("启用");
    }
    expect(requests.map((r) => r.name)).toEqual(["host.inspect-managed", "managed.apply"]);
  });

  it("closes an install confirmation at the plan's expiry in the host's dialog and dismisses the plan", async () => {
    vi.useFakeTimers();
    const { relay, requests, answers, prompts } = setup();
    const surfaces = createPlatformSurfaces({
      appDialogOpen: () => false,
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    });
    prompts.dialog = (request, dialogSignal) => surfaces.open("dialog", request, dialogSignal);
    // A restore that keeps an item whose name the back end does not know.
    answers.set("host.inspect-managed", () =>
      inspection("inspectRestore", {
        view: {
          expiresAt: new Date(Date.now() + 4_000).toISOString(),
          summary: {
            removed: [{ ...summaryItem("inspectRestore", "removed"), itemId: "rt", displayName: "Runtime", version: "1.2" }],
            kept: [{ ...summaryItem("inspectKept", "kept"), itemId: "k", displayName: "", version: "" }],
          },
        },
      }),
    );
    answers.set("host.dismiss-managed", () => null);
    const applied = relay["managed.apply"]!({ planId: "p-1", requestId: "r-1" }, signal) as Promise<unknown>;
    const outcome = applied.catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(0);
    expect(surfaces.store.getState().dialog!.request).toMatchObject({
      title: "还原这些项目？",
      content: [
        { type: "rows", rows: [{ label: "还原", value: "Runtime 1.2" }, { label: "保留", value: "受管项目" }] },
        { type: "text", text: "暂存需要 0 MB，备份需要 1 MB。" },
      ],
      primaryLabel: "确定",
    });
    await vi.advanceTimersByTimeAsync(4_001);
    expect(await outcome).toMatchObject({ code: "unavailable", message: "The confirmation expired" });
    expect(surfaces.store.getState().dialog).toBeNull();
    expect(requests.map((r) => r.name)).toEqual(["host.inspect-managed", "host.dismiss-managed"]);
    expect(requests[1]!.args).toEqual({ planId: "p-1" });
  });

  // The back end's restore plan stages nothing and backs up 8 bytes; the
  // rows change its sizes. Nothing is "0 MB", any other size the one rule.
  it.each([
    { staging: 0, backup: 8, line: "暂存需要 0 MB，备份需要 1 MB。" },
    { staging: 8, backup: 0, line: "暂存需要 1 MB，备份需要 0 MB。" },
    { staging: 3 * 1024 * 1024 * 1024 + 1, backup: 5 * 1024 * 1024, line: "暂存需要 3.0 GB，备份需要 5 MB。" },
    { staging: 0, backup: 0, line: null },
  ])("says a restore stages $staging and backs up $backup bytes as $line", async ({ staging, backup, line }) => {
    const { relay, answers, dialogs } = setup("pbz");
    answers.set("host.inspect-managed", () => inspection("inspectRestore", { view: { summary: { stagingBytes: staging, backupBytes: backup } } }));
    answers.set("managed.apply", answerRecorded("block_preview_managed", "applied"));
    await relay["managed.apply"]!({ planId: "p-1", requestId: "r-1" }, signal);
    expect(dialogs.map((d) => d.title)).toEqual(["还原这些项目？"]);
    const texts = dialogs[0]!.content.filter((row) => row.type === "text").map((row) => (row as { text: string }).text);
    expect(texts).toEqual(line === null ? [] : [line]);
  });

  // The back end's removals of one mod, switched on (its files in place)
  // and switched off (its files already out): both name the mod.
  it.each([
    { state: "switched on", recorded: "inspectRestore" },
    { state: "switched off", recorded: "inspectRestoreSwitchedOff" },
  ])("names the mod a removal takes away when it is $state", async ({ recorded }) => {
    const { relay, answers, dialogs } = setup("pbz");
    answers.set("host.inspect-managed", () => inspection(recorded));
    answers.set("managed.apply", answerRecorded("block_preview_managed", "applied"));
    await relay["managed.apply"]!({ planId: "p-1", requestId: "r-1" }, signal);
    expect(dialogs.map((d) => d.title)).toEqual(["还原这些项目？"]);
    expect(dialogs[0]!.content[0]).toEqual({ type: "rows", rows: [{ label: "还原", value: "alpha 1.0" }] });
  });

  it.each([
    { missing: 24, line: "目标磁盘 还差 1 MB。腾出空间后再试。" },
    { missing: 0, line: "目标磁盘 还差 0 MB。腾出空间后再试。" },
  ])("says a volume that misses $missing bytes as $line", async ({ missing, line }) => {
    const { relay, answers, dialogs } = setup();
    const noRoom = recordedAnswer<{ spaceShortfalls: Fields[] }>("block_preview_managed", "previewNoRoom");
    answers.set("managed.preview", () => ({ ...noRoom, spaceShortfalls: [{ ...noRoom.spaceShortfalls[0], missingBytes: missing }] }));
    await relay["managed.preview"]!({ installId: "i-1", intent: "install" }, signal);
    expect(dialogs[0]!.content).toEqual([{ type: "text", text: line }]);
  });

  it("names the items not checked against this game build in an install confirmation", () => {
    const view = {
      summary: {
        added: [
          { itemId: "d3d", displayName: "D3D12 核心", version: "1.6" },
          { itemId: "asi", displayName: "ASI 加载器", version: "2" },
        ],
      },
      warnings: [
        { kind: "unverified_build", itemIds: ["d3d", "asi"] },
        { kind: "missing_d3d12_core", itemIds: ["d3d"] },
        { kind: "unverified_build", itemIds: [] },
      ],
    };
    const confirmation = confirmationOf("gta6", "install", view, ["GTA6/bin/d3d12.dll"]);
    const texts = confirmation!.content.filter((row) => row.type === "text").map((row) => (row as { text: string }).text);
    expect(texts).toEqual([
      "会先备份下面这些文件，再继续安装。",
      "还没核对过这些项目能否用于当前游戏版本：D3D12 核心、ASI 加载器",
      "还没核对过这些项目能否用于当前游戏版本：受管项目",
    ]);
  });

  it("asks before a single toggle that backs files up first, and names them", () => {
    const toggle = confirmationOf("gta6", "disable", { summary: { modChanges: [{ displayName: "a.asi" }] } }, ["Vantle/mods/a.ini"]);
    expect(toggle!.title).toBe("停用这些 Mod？");
    expect(toggle!.content).toEqual([
      { type: "list", items: ["a.asi"] },
      { type: "text", text: "会先备份下面这些文件，再继续安装。" },
      { type: "list", items: ["Vantle/mods/a.ini"] },
    ]);
  });

  it("asks about uninstalling the runtime on GTA6 only for a restore that removes and keeps nothing", () => {
    const view = { summary: { removed: [{ displayName: "Runtime", version: "1" }], added: [], kept: [] } };
    expect(confirmationOf("gta6", "restore", view, [])!.title).toBe("卸载运行组件？");
    expect(confirmationOf("gta6", "restore", view, [])!.primaryLabel).toBe("卸载");
    expect(confirmationOf("pbz", "restore", view, [])!.title).toBe("还原这些项目？");
  });

  it("relays the library without arguments with an empty installation scope, selected or not", async () => {
    const { relay, requests, answers, select } = setup();
    const library = recordedAnswer("block_preview_managed", "library");
    answers.set("managed.library", () => library);
    select(null);
    await expect(relay["managed.library"]!({}, signal)).resolves.toEqual(library);
    expect(requests).toEqual([{ name: "managed.library", args: {}, installId: "" }]);
    await expect(relay["managed.library"]!({ installId: "i-1" }, signal)).rejects.toMatchObject({
      code: "not_permitted",
      message: "The installation is outside the current scope",
    });
    select("i-1");
    await relay["managed.library"]!({ installId: "i-1" }, signal);
    expect(requests[1]).toEqual({ name: "managed.library", args: { installId: "i-1" }, installId: "i-1" });
  });
});
