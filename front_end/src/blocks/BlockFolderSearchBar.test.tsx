// The status bar of a block page's automatic folder search over a real
// folder search store: each status with its text, cancel while searching
// and picking by hand once nothing was found.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { createStore } from "zustand/vanilla";
import type { FolderSearchStatus } from "../game/folderSearch";
import { windowRootPerTest } from "../test/windowRoot";
import { BlockFolderSearchBar } from "./BlockFolderSearchBar";

const view = windowRootPerTest();

function rigBar() {
  const store = createStore<{ status: FolderSearchStatus; searchId: string | null }>()(() => ({ status: "idle", searchId: null }));
  const log: string[] = [];
  view.renderNow(<BlockFolderSearchBar search={{ store, cancel: () => log.push("cancel"), pickByHand: () => log.push("pick") }} />);
  const set = (status: FolderSearchStatus) => act(() => store.setState({ status, searchId: status === "searching" ? "s" : null }));
  const buttons = () => Array.from(view.container.querySelectorAll("button")).map((b) => b.textContent);
  return { set, log, buttons };
}

describe("block folder search bar", () => {
  it.each([
    ["searching", "正在查找…", ["取消"]],
    ["missing", "没找到，请自己选文件夹。", ["手动选择目录"]],
    ["incomplete", "没找完，请自己选文件夹。", ["手动选择目录"]],
    ["healthy", "现在的目录正常，不用重新找。", []],
    ["same", "就是现在这个文件夹。", []],
  ] as const)("%s shows its text and buttons", (status, text, buttons) => {
    const bar = rigBar();
    bar.set(status);
    expect(view.container.textContent).toContain(text);
    expect(bar.buttons()).toEqual(buttons);
  });

  it("shows nothing while idle; its buttons cancel or pick by hand", () => {
    const bar = rigBar();
    expect(view.container.innerHTML).toBe("");
    bar.set("searching");
    act(() => view.container.querySelector("button")?.click());
    bar.set("missing");
    act(() => view.container.querySelector("button")?.click());
    expect(bar.log).toEqual(["cancel", "pick"]);
  });
});
