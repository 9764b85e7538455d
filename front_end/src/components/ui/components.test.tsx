import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { defaultAvatarIndex, Avatar } from "./Avatar";
import { Art } from "./Art";
import { Wordmark, wordmarkHeightRem } from "./Wordmark";
import { applyTheme } from "../../theme";
import { codeDigits } from "./Input";
import { nextEnabled } from "./Radio";
import { clampPercent, Progress } from "./Progress";
import { dismiss, getToasts, toast } from "./toast-store";
import { ToastViewport } from "./Toast";
import { wantsRuntimeNotice } from "../../entry";
import { nextWaitCount } from "../../app/restoreWait";
import { recordedPayload } from "../../test/wire";
import { entrySubline, orderRecent, type RecentEntry } from "../../app/recent";
import { injectStyle, readStyleNonce, setStyleNonce } from "../../styleNonce";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const mounted: Array<() => void> = [];

afterEach(() => {
  for (const unmount of mounted.splice(0)) unmount();
  dismiss();
  vi.useRealTimers();
  document.body.innerHTML = "";
});

function mount(node: React.ReactNode): { container: HTMLDivElement; unmount: () => void } {
  const container = document.createElement("div");
  document.body.appendChild(container);
  const root = createRoot(container);
  act(() => root.render(node));
  const unmount = () => act(() => root.unmount());
  mounted.push(unmount);
  return { container, unmount };
}

describe("avatar", () => {
  it.each([[-7, 1], [2.5, 0], [12, 0], [5, 5], [null, 0], ["3", 0]])("id %s uses default %d", (id, index) => {
    expect(defaultAvatarIndex(id)).toBe(index);
  });

  it("falls back to the default picture when the address fails, until it changes", () => {
    const { container } = mount(<Avatar src="  https://cdn.example/a.png " accountId={-7} size={24} alt="me" />);
    const img = container.querySelector("img")!;
    expect(img.getAttribute("src")).toBe("https://cdn.example/a.png");
    expect(img.style.getPropertyValue("--avatar-size")).toBe("24px");
    act(() => img.dispatchEvent(new Event("error")));
    expect(img.getAttribute("src")).toBe("/brand/avatars/avatar-1.svg");
  });
});

describe("art", () => {
  it("draws the first source that loads, and the fall-back once none does", () => {
    const { container } = mount(<Art sources={[null, "data:image/jpeg;base64,AA", "", "https://art.example/b.png"]} className="cover" fallback={<div className="empty" />} />);
    const shown = () => container.querySelector("img")?.getAttribute("src") ?? (container.querySelector(".empty") ? "fall-back" : "nothing");
    expect(shown()).toBe("data:image/jpeg;base64,AA");
    act(() => void container.querySelector("img")!.dispatchEvent(new Event("error")));
    expect(shown()).toBe("https://art.example/b.png");
    act(() => void container.querySelector("img")!.dispatchEvent(new Event("error")));
    expect(shown()).toBe("fall-back");
    const none = mount(<Art sources={[null, undefined, ""]} fallback={null} />);
    expect(none.container.innerHTML).toBe("");
  });
});

describe("wordmark", () => {
  it("follows the theme put into effect: light lettering on the dark palette", () => {
    const { container } = mount(<Wordmark capHeight={20} />);
    act(() => applyTheme("dark"));
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    expect(container.querySelector("img")!.getAttribute("src")).toBe("/brand/wordmark-dark.svg");
    act(() => applyTheme("light"));
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    expect(container.querySelector("img")!.getAttribute("src")).toBe("/brand/wordmark-light.svg");
  });
});

describe("sizes and inputs", () => {
  it.each([[20, 1.5625], [10, 1.5], [40, 3.125]])("wordmark at cap height %d is %d rem", (cap, rem) => {
    expect(wordmarkHeightRem(cap)).toBe(rem);
  });

  it("keeps six digits of a code", () => {
    expect(codeDigits("12a3 45-678")).toBe("123456");
  });

  it("moves among enabled radio options, wrapping round", () => {
    expect(nextEnabled([false, true, false], 0, 1)).toBe(2);
    expect(nextEnabled([false, true, false], 2, 1)).toBe(0);
    expect(nextEnabled([false, true, false], 0, -1)).toBe(2);
    expect(nextEnabled([true, true], 0, 1)).toBe(-1);
  });

  it("fills the progress bar through a custom property, not a style attribute", () => {
    expect(clampPercent(140)).toBe(100);
    const { container } = mount(<Progress value={42} />);
    const fill = container.querySelector(".progress__fill") as HTMLElement;
    expect(fill.style.getPropertyValue("--progress-value")).toBe("42%");
    const indeterminate = mount(<Progress />);
    expect(indeterminate.container.querySelector(".progress__bar")).not.toBeNull();
  });
});

describe("toasts", () => {
  it("keeps only the newest toast", () => {
    toast({ title: "a" });
    const second = toast({ title: "b" });
    expect(getToasts().map((x) => x.title)).toEqual(["b"]);
    second.update({ description: "d" });
    expect(getToasts()[0]!.description).toBe("d");
    second.dismiss();
    expect(getToasts()).toEqual([]);
  });

  it("closes after 5 s by default, never with an infinite duration", () => {
    vi.useFakeTimers();
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    const { container } = mount(<ToastViewport />);
    act(() => void toast({ title: "一会儿就关" }));
    act(() => void vi.advanceTimersByTime(4999));
    expect(container.textContent).toContain("一会儿就关");
    act(() => void vi.advanceTimersByTime(1));
    expect(container.textContent).not.toContain("一会儿就关");
    act(() => void toast({ title: "一直在", duration: Infinity }));
    act(() => void vi.advanceTimersByTime(60000));
    expect(container.textContent).toContain("一直在");
  });

  it("pauses while the window is not focused", () => {
    vi.useFakeTimers();
    vi.spyOn(document, "hasFocus").mockReturnValue(false);
    const { container } = mount(<ToastViewport />);
    act(() => void toast({ title: "等着" }));
    act(() => void vi.advanceTimersByTime(10000));
    expect(container.textContent).toContain("等着");
    act(() => void window.dispatchEvent(new Event("focus")));
    act(() => void vi.advanceTimersByTime(5000));
    expect(container.textContent).not.toContain("等着");
  });
});

describe("root helpers", () => {
  it.each([["?runtime-notice", true], ["?runtime-notice=1", true], ["?a=1&runtime-notice", true], ["", false], ["?notice", false]])(
    "query %s asks for the notice view: %s",
    (search, wanted) => {
      expect(wantsRuntimeNotice(search)).toBe(wanted);
    },
  );

  it("counts launch waits without going below zero", () => {
    const waiting = recordedPayload("pbz-restore-launch-wait", "waiting");
    const done = recordedPayload("pbz-restore-launch-wait", "done");
    expect([waiting, waiting, done, done, done, "x"].reduce<number>((n, p) => nextWaitCount(n, p), 0)).toBe(0);
    expect([done, waiting].reduce<number>((n, p) => nextWaitCount(n, p), 0)).toBe(1);
  });

  it("orders recent entries and words their second line", () => {
    const e = (game: string, pinned: boolean): RecentEntry => ({ game, regionId: 1, name: game, regionName: "国服", pinned });
    expect(orderRecent([e("a", false), e("b", true), e("c", false), e("d", true)]).map((x) => x.game)).toEqual(["b", "d", "a", "c"]);
    expect(entrySubline({ regionName: "国际服", platformName: "Steam" })).toBe("国际服 · Steam");
    expect(entrySubline({ regionName: "国际服 Steam", platformName: "Steam" })).toBe("国际服 Steam");
    expect(entrySubline({ regionName: "国服", platformName: null })).toBe("国服");
  });

  it("gives injected style elements the served nonce", () => {
    document.head.innerHTML = '<style id="app-style-nonce" nonce="12345"></style>';
    setStyleNonce(readStyleNonce());
    const remove = injectStyle(".x{}");
    const injected = document.head.querySelectorAll("style")[1] as HTMLStyleElement;
    expect(injected.getAttribute("nonce")).toBe("12345");
    remove();
    expect(document.head.querySelectorAll("style")).toHaveLength(1);
  });
});
