// The storage section of the settings over a recording cache panel: the
// usage line in each state, clearing with its result lines, and the button
// that follows the game task lock as it is taken and given back.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { createCachePanel } from "../prefs/preferences";
import { settle } from "../test/fakeBridge";
import { recordedAnswer } from "../test/wire";
import { windowRootPerTest } from "../test/windowRoot";
import { CacheSection } from "./CacheSection";

const MIB = 1048576;

/** A game task lock as the settings see it. */
function testLock() {
  let holders = 0;
  const listeners = new Set<() => void>();
  return {
    held: () => holders > 0,
    subscribe: (changed: () => void) => {
      listeners.add(changed);
      return () => void listeners.delete(changed);
    },
    take: () => {
      holders += 1;
      listeners.forEach((l) => l());
    },
    give: () => {
      holders -= 1;
      listeners.forEach((l) => l());
    },
  };
}

type Answer = { ok: true; value: unknown } | { ok: false };

// The panel's answers as the back end writes them, with these counts.
const usage = (packs: number, art: number): Answer => ({ ok: true, value: { ...recordedAnswer<object>("cache_usage", "used"), packs, art } });
const cleared = (freed: number, skipped: number): Answer => ({ ok: true, value: { ...recordedAnswer<object>("clear_cache", "freed"), freed, skipped } });

const view = windowRootPerTest();

async function mount(answers: Record<string, Answer[]>, lock = testLock()) {
  const calls: string[] = [];
  const panel = createCachePanel(async <T,>(cmd: string) => {
    calls.push(cmd);
    const answer = answers[cmd]?.shift();
    if (!answer || !answer.ok) throw new Error("refused");
    return answer.value as T;
  }, lock.held);
  await view.render(<CacheSection panel={panel} lock={lock} />);
  return { calls, lock, panel };
}

const usageText = () => view.container.querySelector(".settings-cache__usage")?.textContent;
const button = () => view.container.querySelector("button") as HTMLButtonElement;
const click = async () =>
  act(async () => {
    button().click();
    await settle();
  });

describe("settings: cache section", () => {
  const usageCases: Array<{ name: string; answer: Answer; shown: string; disabled: boolean }> = [
    { name: "both caches", answer: usage(5 * MIB, 3 * 1024 * MIB), shown: "汉化包 5 MB · 封面 3.0 GB", disabled: false },
    { name: "one empty cache", answer: usage(0, 200), shown: "汉化包 0 MB · 封面 1 MB", disabled: false },
    { name: "nothing cached", answer: usage(0, 0), shown: "没有缓存", disabled: true },
    { name: "an unreadable size", answer: { ok: false }, shown: "没能读取缓存大小", disabled: false },
  ];
  for (const c of usageCases) {
    it(`shows ${c.name}`, async () => {
      await mount({ cache_usage: [c.answer] });
      expect(usageText()).toBe(c.shown);
      expect(button().disabled).toBe(c.disabled);
      expect(button().textContent).toBe("清除缓存");
    });
  }

  it("clears, shows what was freed and skipped, and reads the usage again", async () => {
    const { calls } = await mount({
      cache_usage: [usage(9 * MIB, 0), usage(2 * MIB, 0)],
      clear_cache: [cleared(7 * MIB, 2)],
    });
    await click();
    expect(calls).toEqual(["cache_usage", "clear_cache", "cache_usage"]);
    expect(view.container.querySelector(".settings-cache__result")?.textContent).toBe("已清除，腾出了 7 MB；2 个文件正在使用，这次跳过了");
    expect(usageText()).toBe("汉化包 2 MB · 封面 0 MB");
  });

  it("shows a failed clear and still reads the usage again", async () => {
    const { calls } = await mount({
      cache_usage: [usage(9 * MIB, 0), usage(9 * MIB, 0)],
      clear_cache: [{ ok: false }],
    });
    await click();
    expect(calls).toEqual(["cache_usage", "clear_cache", "cache_usage"]);
    expect(view.container.querySelector(".settings-row__error")?.textContent).toBe("没能清除缓存，请稍后再试");
    expect(view.container.querySelector(".settings-cache__result")).toBeNull();
  });

  it("waits while a game task holds the lock and follows it when it is given back", async () => {
    const lock = testLock();
    lock.take();
    const { calls } = await mount(
      {
        cache_usage: [usage(MIB, 0), usage(0, 0)],
        clear_cache: [cleared(MIB, 0)],
      },
      lock,
    );
    expect(button().disabled).toBe(true);
    expect(button().title).toBe("正在安装或还原，完成后再清除");
    expect(view.container.querySelector(".muted")?.textContent).toBe("正在安装或还原，完成后再清除");
    await act(async () => lock.give());
    expect(button().disabled).toBe(false);
    expect(view.container.querySelector(".muted")).toBeNull();
    await click();
    expect(calls).toEqual(["cache_usage", "clear_cache", "cache_usage"]);
    expect(view.container.querySelector(".settings-cache__result")?.textContent).toBe("已清除，腾出了 1 MB");
    await act(async () => lock.take());
    expect(button().disabled).toBe(true);
  });
});
