import { useEffect } from "react";
import { useStore } from "zustand";
import { Button } from "../components/ui/Button";
import { Notice } from "../components/ui/Notice";
import { Spinner } from "../components/ui/Spinner";
import { t } from "../i18n/t";
import { toolLaunch, toolStore } from "../game/services";
import { compareVersions } from "../game/toolCards";
import { LAUNCH_CONFIGS, recordOf } from "../game/toolLaunch";
import { TOOL_PAGES } from "../game/toolPageData";
import { removalRunning, type LaunchContext } from "../game/tools";
import { formatSize } from "../library/facts";
import { ToolCard } from "./ToolsSection";
import "./pages.css";

/** The launch tools of a tools-type game, shown under its launch card. */
export const LAUNCH_TOOLS: Readonly<Record<string, readonly string[]>> = Object.fromEntries(Object.entries(TOOL_PAGES).map(([game, page]) => [game, page.launchTools]));

/**
 * What the first start installs: the checker, with its size when the
 * package gives one; without a size the sentence ends after the tool.
 */
function firstPreparationText(size: number | null): string {
  const text = t("launch.firstPreparation", { size: size ? (t("tool.ext.size", { size: formatSize(size) }) ?? "") : "" }) ?? "";
  return size ? text : text.replace(/，。$/, "。");
}

/**
 * The launch card of a game that starts through the maker's launch tool: the
 * folder, the launch button and what the start will do first, with the
 * failures the start ran into.
 */
export function ToolLaunchCard({
  game,
  gameName,
  folder,
  folderFailed,
  gameRunning,
  context,
  onChangeFolder,
  onLaunched,
}: {
  game: string;
  gameName: string;
  folder: string | null;
  folderFailed: string | null;
  gameRunning: boolean;
  context: LaunchContext;
  onChangeFolder: () => void;
  /** Marks the region used: the game was launched, or one of its tools installed or opened here. */
  onLaunched: () => void;
}) {
  const config = LAUNCH_CONFIGS[game]!;
  const record = useStore(toolLaunch.store, (s) => recordOf(s, game));
  const tools = useStore(toolStore.store);
  const tool = tools.tools.find((x) => x.id === config.tool);
  const probe = tools.probes[config.tool];
  const run = tools.runs[config.tool];
  const task = tools.tasks[config.tool];
  const installed = probe?.install === "installed" && (compareVersions(probe.version ?? "", config.minToolVersion) ?? -1) >= 0;
  const preparing = record.stage === "preparing";
  const starting = record.stage === "starting" || run?.status === "launching";
  const failedFolder = folderFailed ?? (record.invalidFolder && record.root === folder ? "missingGameFiles" : null);
  const available = folder !== null && failedFolder === null;
  // While a removal runs the store starts no tool, so a start now could only fail.
  const blocked = preparing || starting || gameRunning || removalRunning(tools) || Boolean(task && task.stage !== "failed" && task.stage !== "paused");
  const launchTools = (LAUNCH_TOOLS[game] ?? []).map((id) => tools.tools.find((x) => x.id === id)).filter((x) => x !== undefined);
  // The launch tools are this page's tools too: what they leave goes with the page.
  useEffect(() => () => toolStore.clearPageResults(LAUNCH_TOOLS[game] ?? []), [game]);

  const launch = () => {
    if (!available || blocked || !folder) return;
    toolStore.clearFailures([config.tool], true);
    void toolLaunch.start(game, folder, context);
    onLaunched();
  };

  return (
    <section className="tool-launch" data-stage={record.stage} data-folder={folder ? "set" : "none"}>
      {!folder || failedFolder ? (
        <div className="tool-launch__select">
          <strong>{t("game.selectTarget")}</strong>
          <span className="muted">{folder ? t("game.missingTarget", { game: gameName }) : t(config.selectHint)}</span>
        </div>
      ) : null}
      <div className="tool-launch__row">
        {gameRunning ? (
          <Button disabled>{t("launch.running")}</Button>
        ) : (
          <Button variant={available ? "default" : "secondary"} disabled={!available || blocked} onClick={launch}>
            {preparing || starting ? <Spinner /> : null}
            {preparing ? t("launch.preparing") : starting ? t("launch.launching") : t("launch.action")}
          </Button>
        )}
        <span className="tool-launch__folder">
          <span className="muted">{t(config.folderLabel)}</span> {folder ?? "—"}
          <Button size="sm" variant="ghost" onClick={onChangeFolder}>
            {t("game.hero.changeTarget")}
          </Button>
        </span>
      </div>
      {!installed ? (
        <p className="muted">{firstPreparationText(tool?.package?.size ?? null)}</p>
      ) : (
        <p className="muted">{t("launch.toolPreparation")}</p>
      )}
      {failedFolder ? <Notice tone="warning">{t(`path.invalid.${failedFolder}`, { game: gameName }) ?? t("path.invalid.checkFailed", { game: gameName })}</Notice> : null}
      {record.stage === "failed" ? (
        <Notice
          tone="destructive"
          action={
            <Button size="sm" variant="outline" disabled={!available || blocked} onClick={launch}>
              {t("launch.retry")}
            </Button>
          }
        >
          {t("launch.prepareFailed")}
          {task?.error && "raw" in task.error && task.error.raw ? <span className="notice__detail">{task.error.raw}</span> : null}
        </Notice>
      ) : run?.status === "failed" && run.action === "play" ? (
        <Notice
          tone="destructive"
          action={
            run.error?.kind === "exitedEarly" ? (
              <Button size="sm" variant="outline" onClick={() => void toolStore.install(config.tool).then((installed) => installed && onLaunched())}>
                {t("tool.ext.reinstall")}
              </Button>
            ) : undefined
          }
        >
          {t(run.error?.kind === "exitedEarly" ? "tool.ext.failed.exited" : "tool.ext.failed.spawn")}
        </Notice>
      ) : null}
      {launchTools.length > 0 ? (
        <ul className="tool-cards tool-cards--launch">
          {launchTools.map((x) => (
            <ToolCard key={x.id} tool={x} context={context} gameRunning={gameRunning} onUsed={onLaunched} />
          ))}
        </ul>
      ) : null}
    </section>
  );
}
