// The install target card in the window: when no folder is settled, the
// card offers picking one by hand (labelled for the situation) and a new
// search, each wired to its own callback.
import { describe, expect, it } from "vitest";
import { windowRootPerTest } from "../test/windowRoot";
import type { TargetView } from "../library/targets";
import { TargetCard } from "./TargetCard";

const view = windowRootPerTest();

function renderCard(target: TargetView) {
  const calls: string[] = [];
  view.renderNow(
    <TargetCard
      game="lostark"
      gameName="命运方舟"
      regionName="美服"
      toolsOnly={false}
      view={target}
      status={null}
      chosen={null}
      diagnostics={[]}
      pickError={null}
      onPick={() => calls.push("pick")}
      onBrowse={() => calls.push("browse")}
      onRescan={() => calls.push("rescan")}
      onConfirm={() => calls.push("confirm")}
      onGoRegion={() => calls.push("region")}
    />,
  );
  const actions = () => [...view.container.querySelectorAll<HTMLButtonElement>(".target-card__actions button")];
  return { calls, actions };
}

describe("install target card", () => {
  it.each<[string, TargetView, string]>([
    ["nothing found", { kind: "none", unverified: [] }, "选择游戏目录"],
    [
      "only leads found",
      { kind: "lead", leads: [{ id: "l1", label: "Steam", reason: "launcherOnly", pickFrom: null, source: "steam", evidence: [] }], invalid: [] },
      "手动选择目录",
    ],
  ])("%s: picking by hand and searching again", (_name, target, pickText) => {
    const card = renderCard(target);
    expect(card.actions().map((b) => b.textContent)).toEqual([pickText, "重新查找"]);
    card.actions()[0]!.click();
    card.actions()[1]!.click();
    expect(card.calls).toEqual(["browse", "rescan"]);
  });
});
