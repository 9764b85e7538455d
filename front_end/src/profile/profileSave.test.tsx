// The save step shared by the profile card's editors, in the window over the
// real sign-in store and toasts: what a save that goes through and each kind
// of refusal lead to, and that the dialog holds while the save is sent.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { signIn } from "../auth";
import { dismiss, getToasts } from "../components/ui/toast-store";
import { windowRootPerTest } from "../test/windowRoot";
import type { Profile } from "./profileModel";
import { useProfileSave } from "./profileSave";

const PROFILE: Profile = {
  nickname: "老王",
  avatar: "",
  nicknameNextChangeAt: 1_700_000_000,
  avatarRemainingToday: 3,
  profileEditingEnabled: true,
  wechatProfileSyncEnabled: false,
  canWechatSyncNickname: false,
  canWechatSyncAvatar: false,
};

let log: string[];
let edit: ReturnType<typeof useProfileSave>;
const refreshBefore = signIn.getState().refreshUserInfo;

function Editor() {
  edit = useProfileSave({
    profile: PROFILE,
    doneKey: "profile.nickname.done",
    onClose: () => log.push("close"),
    onSaved: () => log.push("saved"),
    onReread: () => log.push("reread"),
    onRefused: (shown) => log.push(`refused:${shown.nextChangeAt}`),
  });
  return <p className="error">{edit.error}</p>;
}

beforeEach(() => {
  log = [];
  signIn.setState({
    refreshUserInfo: async () => {
      log.push("refresh");
      return null as never;
    },
  });
});
afterEach(() => {
  signIn.setState({ refreshUserInfo: refreshBefore });
  for (const item of getToasts()) dismiss(item.id);
});
const view = windowRootPerTest();

async function saveWith(write: () => Promise<unknown>) {
  await view.render(<Editor />);
  await act(async () => edit.save(write));
  return view.container.querySelector(".error")?.textContent ?? "";
}

describe("profile save", () => {
  it("refreshes the account, says so and closes the editor after a save that went through", async () => {
    expect(await saveWith(async () => undefined)).toBe("");
    expect(log).toEqual(["refresh", "saved"]);
    expect(getToasts().map((item) => item.title)).toEqual(["昵称改好了"]);
  });

  it.each<[string, unknown, string, string[]]>([
    ["the server's own reason", { code: "X", message: "昵称里有不允许的字" }, "昵称里有不允许的字", ["refused:null"]],
    ["a cooling nickname", { code: "NICKNAME_COOLDOWN", message: "太快了", details: { nicknameNextChangeAt: 1_800_000_000 } }, "太快了", ["refused:1800000000"]],
    ["a profile changed meanwhile", { code: "PROFILE_CONFLICT", message: "资料已变化" }, "资料已变化", ["refused:null", "reread"]],
    ["too many requests", { status: 429, message: "Too Many Requests" }, "操作太频繁，请稍后再试。", ["refused:null"]],
  ])("shows why a save was refused: %s", async (_name, failure, shown, steps) => {
    expect(await saveWith(() => Promise.reject(failure))).toBe(shown);
    expect(log).toEqual(steps);
    expect(getToasts()).toEqual([]);
  });

  it("keeps the dialog open while the save is sent", async () => {
    await view.render(<Editor />);
    let finish: () => void = () => undefined;
    let sent: Promise<void> = Promise.resolve();
    act(() => {
      sent = edit.save(() => new Promise<void>((resolve) => (finish = resolve)));
    });
    expect(edit.dialog.dismissible).toBe(false);
    edit.dialog.onOpenChange(false);
    expect(log).toEqual([]);
    await act(async () => {
      finish();
      await sent;
    });
    expect(edit.dialog.dismissible).toBe(true);
    edit.dialog.onOpenChange(false);
    expect(log).toEqual(["refresh", "saved", "close"]);
  });
});
