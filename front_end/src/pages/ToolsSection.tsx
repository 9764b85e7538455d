import { useEffect, useId, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { useStore } from "zustand";
import { Button } from "../components/ui/Button";
import { Notice } from "../components/ui/Notice";
import { Progress } from "../components/ui/Progress";
import { X } from "lucide-react";
import { Spinner } from "../components/ui/Spinner";
import { Switch } from "../components/ui/Switch";
import { t } from "../i18n/t";
import { invoke } from "../ipc/core";
import { toolPrefs, toolStore } from "../game/services";
import { signIn } from "../auth";
import { cardView, installErrorNote, installPercent, installProgressText, removalText, runtimeLine } from "../game/toolCards";
import type { RuntimeRecord } from "../game/launch";
import { pageToolsOfGame, type LaunchContext, type Tool } from "../game/tools";
import { needsRunningGame, sectionLayout, showcase, type ToolPage } from "../game/toolPages";
import { builtInScreenshots, toolPageOf } from "../game/toolPageData";
import { toolGuideOf } from "../game/toolGuides";
import { formatSize } from "../library/facts";
import { openSupport } from "../app/support";
import { openFeedback, useFeedbackEnabled } from "../feedback/FeedbackDialog";
import { feedbackText } from "../feedback/texts";
import { PROGRAM_VERSION } from "../programVersion";
import { OptionsColumnFrame, useWindowWidth } from "./OptionsColumn";
import { ToolShowcase } from "./ToolShowcase";
import { ErrorDetails } from "./ErrorDetails";
import "./pages.css";
import "./toolShowcase.css";

const POLL_MS = 3000;

/** The way to the support contact under a note the player cannot get past alone. */
function SupportLink() {
  return (
    <Button size="sm" variant="link" onClick={() => void openSupport()}>
      {t("common.support")}
    </Button>
  );
}

function RemovalNotice({ tool, platform }: { tool: Tool; platform: string | null }) {
  const removal = useStore(toolStore.store, (s) => s.removals[tool.id]);
  if (!removal) return null;
  const text = removalText(removal);
  const params = { name: tool.name, platform: platform ?? t("tool.remove.platformUnknown") };
  return (
    <Notice
      tone={text.tone}
      action={
        removal.busy ? undefined : (
          <button type="button" className="icon-button" aria-label={t("common.close") ?? ""} onClick={() => toolStore.dismissRemoval(tool.id)}>
            <X aria-hidden="true" />
          </button>
        )
      }
    >
      {text.keys.map((key) => t(key, params)).join(" ")}
      {text.support ? <SupportLink /> : null}
      {text.details.length > 0 ? <ErrorDetails lines={text.details} /> : null}
    </Notice>
  );
}

function RemoveMenu({ tool, gameRunning, disabled }: { tool: Tool; gameRunning: boolean; disabled: boolean }) {
  const [open, setOpen] = useState(false);
  const [purge, setPurge] = useState(false);
  const feedback = useFeedbackEnabled();
  return (
    <div className="tool-card__menu">
      <Button size="sm" variant="ghost" disabled={disabled} aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        {t("tool.remove.more")}
      </Button>
      {open ? (
        <div className="tool-card__menu-panel">
          {feedback ? (
            <Button
              size="sm"
              variant="ghost"
              onClick={() => {
                setOpen(false);
                openFeedback(tool.game, tool.id);
              }}
            >
              {feedbackText("feedback.title")}
            </Button>
          ) : null}
          {tool.purgeOnUninstall ? (
            <label>
              <input type="checkbox" checked={purge} onChange={(e) => setPurge(e.target.checked)} /> {t("tool.remove.purge")}
            </label>
          ) : null}
          <Button
            size="sm"
            variant="destructive"
            disabled={gameRunning}
            title={gameRunning ? (t("tool.remove.gameRunning") ?? undefined) : undefined}
            onClick={() => {
              setOpen(false);
              void toolStore.remove(tool.id, purge);
            }}
          >
            {t("tool.remove.action")}
          </Button>
          {gameRunning ? <span className="muted">{t("tool.remove.gameRunning")}</span> : null}
        </div>
      ) : null}
    </div>
  );
}

/** A tool's preview picture, shown once it has loaded; one that fails to load leaves no gap. */
function PreviewImage({ src, name }: { src: string; name: string }) {
  const [state, setState] = useState<"loading" | "loaded" | "failed">("loading");
  if (state === "failed") return null;
  return (
    <img
      className="tool-card__preview"
      src={src}
      alt={t("tool.ext.preview", { name }) ?? ""}
      hidden={state !== "loaded"}
      onLoad={() => setState("loaded")}
      onError={() => setState("failed")}
    />
  );
}

/** Games whose tools are prepared on their own once the game is found and the player signed in. */
const PREPARED_GAMES: ReadonlySet<string> = new Set(["aion2", "pbz"]);

/** The hint beside a card's install button: what happens once it is pressed, or what it waits for. */
export function installHint(card: {
  game: string;
  task: boolean;
  note: boolean;
  reinstall: boolean;
  folder: boolean;
  signedIn: boolean;
  installed: boolean;
  hasPackage: boolean;
}): string | null {
  if (card.task || card.note || card.reinstall) return null;
  if (!PREPARED_GAMES.has(card.game)) return "tool.ext.progress.hint";
  if (card.folder) return card.signedIn ? null : "hub.tool.signIn";
  return !card.installed && card.hasPackage ? "hub.tool.needsRoot" : null;
}

/** Tools that bring the packet-capture driver with them, and need it on the machine. */
const DRIVER_IN_TOOL = "driver:in-tool";

/**
 * Whether an installed tool that needs the capture driver finds it missing.
 * Read when the card shows, when its install changes (an install finishing
 * included) and whenever the window regains focus; a read that fails says
 * nothing, so no hint is made up.
 */
function useDriverMissing(needed: boolean, installKey: string): boolean {
  const [missing, setMissing] = useState(false);
  useEffect(() => {
    if (!needed) {
      setMissing(false);
      return undefined;
    }
    let live = true;
    const read = () =>
      void invoke<unknown>("driver_status", {}).then(
        (present) => live && setMissing(present === false),
        () => undefined,
      );
    read();
    window.addEventListener("focus", read);
    return () => {
      live = false;
      window.removeEventListener("focus", read);
    };
  }, [needed, installKey]);
  return needed && missing;
}

function ToolCard({
  tool,
  context,
  gameRunning = false,
  platform = null,
  runtime = null,
  onUsed,
  expanded = false,
  page,
}: {
  tool: Tool;
  context: LaunchContext;
  gameRunning?: boolean;
  platform?: string | null;
  runtime?: RuntimeRecord | null;
  /** Called when the tool was installed or opened (a tools-type page marks its region used). */
  onUsed?: () => void;
  /** A large card: gallery, entries into the tool's views, feature rows, tutorial. */
  expanded?: boolean;
  /** The page whose pictures and entries a large card shows; the tool's game page by default. */
  page?: ToolPage;
}) {
  const probe = useStore(toolStore.store, (s) => s.probes[tool.id]);
  const signedIn = useStore(signIn, (s) => s.isAuthenticated);
  const removing = useStore(toolStore.store, (s) => s.removals[tool.id]?.busy === true);
  const run = useStore(toolStore.store, (s) => s.runs[tool.id]);
  const task = useStore(toolStore.store, (s) => s.tasks[tool.id]);
  const published = useStore(toolStore.store, (s) => s.latest[tool.id]?.version ?? null);
  const view = cardView({ tool, probe, run, latest: published, programVersion: PROGRAM_VERSION });
  const installed = probe?.install === "installed";
  const latest = tool.package?.version ?? published;
  const status = task ? installProgressText(task, installed, latest) : view.status;
  const statusText = status
    ? status.key === "tool.ext.state.notInstalled" && tool.package?.size
      ? `${t(status.key)} · ${t("tool.ext.size", { size: formatSize(tool.package.size) })}`
      : t(status.key, status.params)
    : installed
      ? (t("tool.ext.state.installed", { version: probe?.version ?? "" }) ?? "").replace(/ v$/, "")
      : null;
  // A game-mod tool tells the game runtime state of the folder it works in.
  const runtimeInfo = installed && tool.gameMod && runtime && !task && !probe?.needsReinstall && view.note === null ? runtimeLine(runtime, gameRunning) : null;
  const installedText = (t("tool.ext.state.installed", { version: probe?.version ?? "" }) ?? "").replace(/ v$/, "");
  // An installed runtime tool opens with its game unless the player turned that off here.
  const autoOpen = useSyncExternalStore(toolPrefs.subscribe, () => toolPrefs.autoOpen(tool.id));
  const offersAutoOpen = installed && tool.kind === "runtime" && !task && run?.status !== "failed" && !probe?.needsReinstall;
  const autoOpenState = offersAutoOpen && !autoOpen ? "tool.ext.state.autoOpenOff" : offersAutoOpen && view.running ? "tool.ext.running" : null;
  const autoOpenLabel = useId();
  const driverMissing = useDriverMissing(installed && tool.permissions.includes(DRIVER_IN_TOOL), `${tool.id}:${probe?.version ?? ""}:${task ? "task" : ""}`);
  // The game must run for this tool to open: its game says so, or its runtime
  // is in place and the card itself says it opens only while the game runs.
  const waitsForGame = !gameRunning && (needsRunningGame(tool.game) || runtimeInfo?.state === "hub.tool.needsGame");
  const shownStatus = removing
    ? t("tool.remove.busy")
    : runtimeInfo
    ? `${installedText} · ${t(runtimeInfo.state)}`
    : waitsForGame && installed && !task
    ? `${installedText} · ${t("hub.tool.needsGame")}`
    : autoOpenState
      ? `${installedText} · ${t(autoOpenState)}`
      : statusText;
  const open = () => void toolStore.launch(tool.id, "open", context).then((started) => started && onUsed?.());
  const openView = (view: string) => void toolStore.launch(tool.id, "open", { ...context, view }).then((started) => started && onUsed?.());
  const install = () => void toolStore.install(tool.id, { context }).then((installed) => installed && onUsed?.());
  const busyTask = task && task.stage !== "failed";
  const errorNote = installErrorNote(task, tool.name, formatSize, { installed, hasPackage: tool.package !== null });
  const failedTask = task?.stage === "failed";
  let main: ReactNode = null;
  if (busyTask) {
    main =
      task.stage === "paused" ? (
        <Button size="sm" disabled={removing} onClick={install}>
          {t("tool.ext.resume")}
        </Button>
      ) : (
        <Button size="sm" variant="outline" disabled={removing || task.stage === "install" || task.stage === "waitingAgreement" || task.pauseRequested} onClick={() => void toolStore.pause(tool.id)}>
          {t("tool.ext.pause")}
        </Button>
      );
  } else if (view.main === "open" || view.main === "opening" || view.main === "retry") {
    main = (
      <Button
        size="sm"
        disabled={removing || view.main === "opening" || (view.main !== "retry" && runtimeInfo !== null && !runtimeInfo.canOpen) || waitsForGame}
        title={waitsForGame && view.main !== "opening" ? (t("hub.tool.needsGame") ?? undefined) : undefined}
        onClick={open}
      >
        {view.main === "opening" ? <Spinner /> : null}
        {t(view.main === "retry" ? "tool.ext.retry" : view.main === "opening" ? "tool.ext.opening" : "tool.ext.open")}
      </Button>
    );
  } else {
    main = (
      <Button size="sm" disabled={removing || !tool.package} onClick={install}>
        {t(task?.stage === "failed" && tool.package ? "tool.ext.retry" : view.main === "reinstall" ? "tool.ext.reinstall" : "tool.ext.install")}
      </Button>
    );
  }
  const hint = installHint({ game: tool.game, task: Boolean(task), note: errorNote !== null || view.note !== null, reinstall: probe?.needsReinstall === true, folder: context.gameDir !== null, signedIn, installed, hasPackage: tool.package !== null });
  const showsInstall = !busyTask && !(view.main === "open" || view.main === "opening" || view.main === "retry");
  return (
    <li className={expanded ? "tool-card tool-card--expanded" : "tool-card"} data-expanded={expanded} data-tool={tool.id} data-install={probe?.install ?? "unknown"} data-task={task?.stage ?? ""}>
      <div className="tool-card__name">
        <strong>{tool.name}</strong>
        {view.running ? <span className="tool-card__running" aria-label={t("tool.ext.running") ?? ""} /> : null}
        {shownStatus ? <span className="muted">{shownStatus}</span> : null}
      </div>
      <RemovalNotice tool={tool} platform={platform} />
      {runtimeInfo?.explain ? (
        <Notice tone="info">
          {runtimeInfo.explain.map((key) => t(key)).join(" ")}
          {runtimeInfo.details.length > 0 && runtimeInfo.detailsTitle ? (
            <ErrorDetails title={runtimeInfo.detailsTitle} lines={runtimeInfo.details.map((d) => (d.key ? (t(d.key, d.params) ?? "") : (d.text ?? "")))} />
          ) : null}
        </Notice>
      ) : null}
      {busyTask ? <Progress value={task.stage === "install" ? undefined : task.stage === "verify" ? 100 : installPercent(task)} /> : null}
      {task ? <p className="muted tool-card__hint">{t(task.automatic && task.updatingTo ? "tool.ext.progress.autoUpdate" : "tool.ext.progress.hint")}</p> : null}
      {errorNote ? (
        <Notice tone={failedTask ? "destructive" : "info"}>
          {t(errorNote.key, errorNote.params)}
          {failedTask ? <SupportLink /> : null}
          {errorNote.details.length > 0 ? <ErrorDetails lines={errorNote.details.map((d) => (d.key ? (t(d.key, d.params) ?? "") : (d.text ?? "")))} /> : null}
        </Notice>
      ) : null}
      {view.note === "failedSpawn" || view.note === "failedExited" ? (
        <Notice tone="destructive">
          {t(view.note === "failedSpawn" ? "tool.ext.failed.spawn" : "tool.ext.failed.exited")}
          <span className="notice__detail">{t(view.note === "failedSpawn" ? "tool.ext.detail.spawn" : "tool.ext.detail.exited", { code: view.noteCode ?? "—" })}</span>
        </Notice>
      ) : view.note === "missing" ? (
        <Notice tone="warning">{t("tool.ext.missing", { name: tool.name })}</Notice>
      ) : view.note === "needsLanternhall" ? (
        <Notice tone="info">{t("tool.ext.needsLanternhall", { name: tool.name })}</Notice>
      ) : view.note === "toolTooOld" ? (
        <Notice tone="info">{t("tool.ext.toolTooOld")}</Notice>
      ) : view.note === "delisted" ? (
        <Notice tone="info">{t("tool.ext.delisted")}</Notice>
      ) : null}
      {driverMissing ? <Notice tone="warning">{t("tool.ext.driver.inTool")}</Notice> : null}
      {expanded ? (
        <ToolShowcase
          name={tool.name}
          description={tool.description}
          model={showcase({ game: tool.game, tool, probe, run, page: page ?? toolPageOf(tool.game), builtIn: builtInScreenshots(tool.id), gameRunning })}
          guide={toolGuideOf(tool.id)}
          guideShots={builtInScreenshots(tool.id)}
          onOpenView={openView}
        />
      ) : tool.description.length > 0 ? (
        <p className="tool-card__description">{tool.description.slice(0, 5).join("\n")}</p>
      ) : null}
      {!expanded && tool.preview && !driverMissing ? <PreviewImage key={tool.preview} src={tool.preview} name={tool.name} /> : null}
      <div className="tool-card__actions" aria-disabled={removing}>
        {main}
        {showsInstall && hint ? <span className="muted tool-card__hint">{t(hint)}</span> : null}
        {view.update !== "none" ? (
          <Button size="sm" variant="outline" disabled={removing || view.update === "disabled" || !tool.package || Boolean(busyTask)} onClick={install}>
            {t("tool.ext.update")}
          </Button>
        ) : null}
        {offersAutoOpen ? (
          <span className="tool-card__auto-open">
            <Switch checked={autoOpen} disabled={removing} aria-labelledby={autoOpenLabel} onCheckedChange={(on) => toolPrefs.setAutoOpen(tool.id, on)} />
            <span id={autoOpenLabel}>{t("tool.ext.autoOpen")}</span>
          </span>
        ) : null}
        {installed ? <RemoveMenu tool={tool} gameRunning={gameRunning} disabled={removing || Boolean(busyTask)} /> : null}
      </div>
    </li>
  );
}

/** Keeps a game's tools fresh while its page is shown: probes, and which of them run. */
export function useGameTools(game: string, exclude: readonly string[] = []): Tool[] {
  const state = useStore(toolStore.store);
  const tools = useMemo(() => pageToolsOfGame(state, game).filter((tool) => !exclude.includes(tool.id)), [state, game, exclude]);
  const ids = tools.map((tool) => tool.id).join(",");
  // The tools the page shows when it goes: what they leave goes with it,
  // while a list that merely changed on the page keeps every card's results.
  const shown = useRef<readonly string[]>([]);
  shown.current = tools.map((tool) => tool.id);
  useEffect(() => {
    void toolStore.refreshIfStale();
    const onFocus = () => void toolStore.refreshIfStale();
    window.addEventListener("focus", onFocus);
    return () => {
      window.removeEventListener("focus", onFocus);
      toolStore.clearPageResults(shown.current);
    };
  }, [game]);
  useEffect(() => {
    if (ids === "") return;
    const list = ids.split(",");
    const poll = () =>
      void toolStore.probe(list).then(() => {
        const probes = toolStore.store.getState().probes;
        return toolStore.pollRunning(list.filter((id) => probes[id]?.install === "installed"));
      });
    poll();
    // The published versions are asked again only once their answer is old.
    const askLatest = () => void toolStore.loadLatest(list);
    askLatest();
    const timer = window.setInterval(poll, POLL_MS);
    window.addEventListener("focus", poll);
    window.addEventListener("focus", askLatest);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener("focus", poll);
      window.removeEventListener("focus", askLatest);
    };
  }, [ids]);
  return tools;
}

/**
 * The game page's tools section: the featured tool of a tools-type page,
 * runtime tools, the account card, content tools and the localization
 * panel, titled with the number of entries. Tools the page launches with
 * are shown in its launch area instead. The localization panel's choices
 * may go to the options column beside the section on a wide window; a
 * "pbz" page with one card and nothing else shows that card large with
 * the aside beside it.
 */
export function ToolsSection({
  game,
  context,
  accountCard,
  localization,
  aside = null,
  page: pageOverride,
  gameRunning,
  platform,
  runtime,
  onUsed,
}: {
  game: string;
  context: LaunchContext;
  gameRunning: boolean;
  platform: string | null;
  runtime: RuntimeRecord | null;
  onUsed?: () => void;
  accountCard: ReactNode;
  localization: ReactNode;
  aside?: ReactNode;
  /** The page configuration; the built-in one of the game by default. */
  page?: ToolPage;
}) {
  const page = pageOverride ?? toolPageOf(game);
  const tools = useGameTools(game, page.launchTools);
  const windowWidth = useWindowWidth();
  const layout = sectionLayout({ game, tools, page, account: accountCard !== null && accountCard !== undefined, localization: localization !== null && localization !== undefined, builtIn: builtInScreenshots });
  if (layout.count === 0) return null;
  const cards = layout.items.map((item) =>
    item.kind === "account" ? (
      <li key="account" className="tools-section__entry tools-section__entry--wide">
        {accountCard}
      </li>
    ) : item.kind === "localization" ? (
      <li key="localization" className="tools-section__entry tools-section__entry--wide">
        {localization}
      </li>
    ) : (
      <ToolCard
        key={item.tool.id}
        tool={item.tool}
        context={context}
        gameRunning={gameRunning}
        platform={platform}
        runtime={runtime}
        onUsed={onUsed}
        expanded={item.expanded}
        page={page}
      />
    ),
  );
  return (
    <section className={layout.solo ? "tools-section tools-section--solo" : "tools-section"} data-tools={tools.length} data-layout={layout.solo ? "solo" : "grid"}>
      <h2>
        {t("game.tools")} <span className="muted">{layout.count}</span>
      </h2>
      <OptionsColumnFrame windowWidth={windowWidth}>
        {layout.solo ? (
          <div className="tools-section__solo">
            <ul className="tool-cards tool-cards--solo">{cards}</ul>
            {aside ? <div className="tools-section__aside">{aside}</div> : null}
          </div>
        ) : (
          <ul className="tool-cards">{cards}</ul>
        )}
      </OptionsColumnFrame>
    </section>
  );
}

export { ToolCard };
