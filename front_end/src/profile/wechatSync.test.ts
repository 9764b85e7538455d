import { describe, expect, it } from "vitest";
import { ApiError } from "../api/errors";
import { flush, ManualClock } from "../auth/testKit";
import type { BindingApi } from "./bindings";
import { createWechatSync, expiryText, fieldsKey, remainingSeconds, resultLines, syncButtons, type WechatSyncState } from "./wechatSync";

function setup(start: unknown, statuses: unknown[]) {
  const clock = new ManualClock();
  const calls: string[] = [];
  let refreshed = 0;
  let reread = 0;
  const api: BindingApi = {
    get: async <T>(path: string, query?: unknown) => {
      calls.push(`${path} ${JSON.stringify(query)}`);
      const a = await statuses.shift();
      if (a instanceof Error) throw a;
      return a as T;
    },
    post: async <T>(path: string) => {
      calls.push(path);
      if (start instanceof Error) throw start;
      return (typeof start === "function" ? start(clock) : start) as T;
    },
    put: async <T>() => null as T,
  };
  const sync = createWechatSync({ api, timers: clock, now: () => clock.now, refreshAccount: () => (refreshed += 1), rereadProfile: () => (reread += 1) });
  return { clock, calls, sync, counts: () => ({ refreshed, reread }) };
}

const challenge = (clock: ManualClock, seconds = 120) => ({
  challengeId: "ch1",
  authorizeEntryUrl: "https://open.example/authorize?c=1",
  expiredAt: (clock.now + seconds * 1000) / 1000,
  targetFields: ["avatar", "nickname"],
});

/** Runs timers (letting each one's answers land) until the run leaves "ready" or `limit` timers ran. */
async function runWhileReady(clock: ManualClock, sync: ReturnType<typeof createWechatSync>, limit = 50): Promise<number> {
  let ran = 0;
  while (sync.store.getState().phase === "ready" && clock.pending().length > 0 && ran < limit) {
    clock.runNext();
    await flush();
    ran += 1;
  }
  return ran;
}

describe("WeChat profile sync", () => {
  it("starts, counts down, polls and ends in the result with its lines", async () => {
    const { clock, calls, sync, counts } = setup(challenge, [{ status: "pending" }, { status: "authorizing" }, { status: "done", fields: { nickname: "skipped_existing", avatar: "applied" } }]);
    await sync.start();
    expect(sync.store.getState()).toMatchObject({ phase: "ready", remainingSeconds: 120, targetFields: ["avatar", "nickname"], challengeId: "ch1" });
    expect(clock.pending()).toEqual([1000, 2000]);
    await runWhileReady(clock, sync);
    expect(sync.store.getState()).toMatchObject({
      phase: "result",
      resultLines: [
        { field: "avatar", result: "applied" },
        { field: "nickname", result: "skipped_existing" },
      ],
    });
    expect(counts().refreshed).toBe(1);
    expect(clock.pending()).toEqual([]);
    expect(calls.filter((c) => c.startsWith("users/profile/wechat-sync/status"))).toEqual(Array(3).fill('users/profile/wechat-sync/status {"challengeId":"ch1"}'));
  });

  it("ends each way the status or a failure says", async () => {
    const cases: Array<[string, unknown, unknown[], Partial<WechatSyncState>]> = [
      ["expired status", challenge, [{ status: "expired" }], { phase: "expired" }],
      ["failed, known reason", challenge, [{ status: "failed", reasonCode: "CODE_EXPIRED" }], { phase: "failed", errorMessage: { key: "profile.wechat.reason.CODE_EXPIRED" } }],
      ["failed, other reason", challenge, [{ status: "failed", reasonCode: "X" }], { phase: "failed", errorMessage: { key: "profile.wechat.reason.other" } }],
      ["poll 404", challenge, [new ApiError("挑战不存在", { status: 404 })], { phase: "error", errorMessage: { text: "挑战不存在" } }],
      ["poll owner", challenge, [new ApiError("不是你的", { status: 400, code: "CHALLENGE_OWNER" })], { phase: "error", errorMessage: { text: "不是你的" } }],
      ["poll 401", challenge, [new ApiError("", { status: 401 })], { phase: "idle" }],
      ["nothing to sync", new ApiError("x", { status: 409, code: "NOTHING_TO_SYNC" }), [], { phase: "error", errorMessage: { key: "profile.wechat.nothingToSync" }, canRegenerate: false }],
      ["rate limited", new ApiError("", { status: 429 }), [], { phase: "error", errorMessage: { key: "profile.error.rateLimited" }, canRegenerate: true }],
      ["start 401", new ApiError("", { status: 401 }), [], { phase: "idle" }],
      ["already expired", (c: ManualClock) => challenge(c, 0), [], { phase: "expired" }],
      ["nothing applied", challenge, [{ status: "done", fields: { avatar: "not_requested", nickname: "rejected_moderation" } }], { phase: "result", resultLines: [{ field: "nickname", result: "rejected_moderation" }] }],
    ];
    for (const [name, start, statuses, expected] of cases) {
      const { clock, sync, counts } = setup(start, statuses);
      await sync.start();
      await runWhileReady(clock, sync);
      expect(sync.store.getState(), name).toMatchObject(expected);
      expect(clock.pending(), name).toEqual([]);
      expect(counts().refreshed, name).toBe(0);
      if (name === "nothing to sync") expect(counts().reread).toBe(1);
    }
  });

  it("keeps polling through passing failures until the time is up", async () => {
    const { clock, sync } = setup((c: ManualClock) => challenge(c, 3), [new ApiError("", { network: true }), { status: "pending" }]);
    const start = clock.now;
    await sync.start();
    await runWhileReady(clock, sync);
    expect(sync.store.getState().phase).toBe("expired");
    expect(clock.now - start).toBe(3000);
    expect(clock.pending()).toEqual([]);
  });

  it("drops the answers of a run that was closed", async () => {
    let answer: (v: unknown) => void = () => {};
    const late = new Promise((resolve) => (answer = resolve));
    const { clock, sync, counts } = setup(challenge, [late]);
    await sync.start();
    clock.runNext();
    clock.runNext();
    sync.close();
    answer({ status: "done", fields: { avatar: "applied" } });
    await flush();
    expect(sync.store.getState()).toMatchObject({ phase: "idle", resultLines: [] });
    expect(counts().refreshed).toBe(0);
    expect(clock.pending()).toEqual([]);
  });

  it("words the countdown, fields and buttons", () => {
    expect(remainingSeconds(100.2, 100_000)).toBe(1);
    expect(remainingSeconds(99, 100_000)).toBe(0);
    expect(expiryText(61)).toEqual({ key: "link.wait.minutes", m: 1, s: 1 });
    expect(expiryText(59)).toEqual({ key: "link.wait.seconds", s: 59 });
    expect([fieldsKey(["avatar", "nickname"]), fieldsKey(["avatar"]), fieldsKey(["nickname"])]).toEqual([
      "profile.wechat.fields.both",
      "profile.wechat.fields.avatar",
      "profile.wechat.fields.nickname",
    ]);
    expect(resultLines({ nickname: "applied", avatar: "weird" })).toEqual([{ field: "nickname", result: "applied" }]);
    const cases: Array<[WechatSyncState["phase"], boolean, string[]]> = [
      ["result", true, ["done"]],
      ["expired", true, ["cancel", "regenerate"]],
      ["failed", true, ["cancel", "regenerate"]],
      ["error", true, ["cancel", "regenerate"]],
      ["error", false, ["ok"]],
      ["ready", true, ["cancel"]],
      ["starting", true, ["cancel"]],
    ];
    for (const [phase, canRegenerate, buttons] of cases) expect(syncButtons({ phase, canRegenerate }), `${phase} ${canRegenerate}`).toEqual(buttons);
  });
});
