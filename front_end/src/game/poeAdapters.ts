import type { ClassedError, Stage } from "./localizationErrors";
import type { InstalledRecord, LocalizationAdapter, Plan, Progress, TaskProgressContext } from "./localization";
import {
  classifyPoeError,
  describePoePack,
  installedLanguage,
  isLegacyClient,
  mapPoeProgress,
  newOperationId,
  PoeDownload,
  PoePlanMemory,
  planAllowed,
  preferPoePlan,
  prepareAndApply,
  readPoeStatus,
  rollbackLanguage,
  statusShowsNone,
  type PoeChoice,
  type PoeGame,
  type PoeInstallAnswer,
  type PoeLanguage,
  type PoeStatus,
} from "./poeLocalization";
import { folderKey } from "./localizationTarget";

// The two Path of Exile games as localization adapters of the flow: the
// install prepares and applies (downloading the region's Simplified Chinese
// package first), a rollback prepares an earlier version, the status and the
// progress come from the games' own commands and events.

type Invoke = Parameters<LocalizationAdapter["install"]>[0];

/** A plan's language: Traditional when its name says so, Simplified when it says so. */
export function poePlanLanguage(plan: Pick<Plan, "languageName">): PoeLanguage | null {
  if (plan.languageName.includes("繁")) return "zh-TW";
  if (plan.languageName.includes("简") || plan.languageName.includes("簡")) return "zh-CN";
  return null;
}

/** Placeholder regions of the second game (ids from 9001) have no packages. */
const placeholder = (region: number | null) => region !== null && region >= 9001;

export interface PoeAdapter extends LocalizationAdapter {
  game: PoeGame;
  /** The client type each checked folder answered (Path of Exile 1), by folder key. */
  clientTypes: Map<string, string>;
  download: PoeDownload;
  plans: PoePlanMemory;
}

export function poeAdapter(game: PoeGame, nowSeconds: () => number = () => Math.floor(Date.now() / 1000)): PoeAdapter {
  const prefix = game === "poe2" ? "poe2" : "poe";
  const download = new PoeDownload(game);
  const plans = new PoePlanMemory();
  const clientTypes = new Map<string, string>();
  const legacyFolder = (folder: string) => game === "poe1" && clientTypes.get(folderKey(folder)) === "ggpk";

  async function readStatus(invoke: Invoke, folder: string, region: number | null, latest: string | null): Promise<PoeStatus | null> {
    const args: Record<string, unknown> = { installPath: folder };
    if (region !== null && !placeholder(region)) args.serverRegionId = region;
    if (latest !== null) args.latestVersion = latest;
    return readPoeStatus(await invoke<unknown>(`${prefix}_get_localization_status`, args));
  }

  async function reset(invoke: Invoke, folder: string, installed: InstalledRecord | null): Promise<unknown> {
    if (game === "poe2") return invoke("poe2_reset_localization", { installPath: folder });
    return invoke("poe_reset_localization", { installPath: folder, method: installed?.method === "traditional" ? "traditional" : "zip" });
  }

  const install: LocalizationAdapter["install"] = async (invoke, folder, plan, options) => {
    const region = placeholder(plan.pack.serverRegionId) ? null : plan.pack.serverRegionId;
    const previousVersion = options.previousVersion ?? null;
    let language = poePlanLanguage(plan);
    if (previousVersion !== null) {
      const status = await readStatus(invoke, folder, region, null);
      language = rollbackLanguage(game, status);
      if (language === null) throw new Error("没有兼容的上一版汉化: no verified installed language");
    }
    if (language === null) throw new Error("语言表结构不支持: unsupported selected language");
    if (game === "poe2" && language !== "zh-CN") throw new Error("语言表结构不支持: PoE2 only supports zh-CN");
    if (game === "poe1") {
      const client = await invoke<unknown>("poe_detect_client_type", { installPath: folder });
      if (typeof client === "string") clientTypes.set(folderKey(folder), client);
      if (client === "ggpk") {
        if (language !== "zh-TW" || describePoePack(game, plan.pack.downloadURL).method !== "traditional") throw new Error("官方客户端暂不支持简中汉化");
        return invoke("poe_execute_chinese3", { installPath: folder });
      }
    }
    const token = options.confirmationToken;
    if (previousVersion === null && token === null && language === "zh-CN" && plan.pack.downloadURL !== undefined && region !== null) {
      options.onStage?.("downloading");
      await download.run(invoke, folder, region, options.operationId ?? newOperationId());
      options.onStage?.("preparing");
      // The package may have changed what the folder allows.
      const status = await readStatus(invoke, folder, region, options.version);
      if (!planAllowed(game, false, status, { language, method: "zip" })) return { status: "noChanges" };
    }
    if (game === "poe1" && previousVersion === null && token === null) {
      // Switching languages puts the game's own files back first; the flow
      // hears of it so that a failure can tell which step stopped.
      const status = await readStatus(invoke, folder, region, null);
      const installed = installedLanguage(status);
      if (installed !== null && installed !== language) {
        options.onSwitch?.({ installed, selected: language, restored: false });
        await reset(invoke, folder, options.installed ?? null);
        options.onSwitch?.({ installed, selected: language, restored: true });
      }
    }
    const answer: PoeInstallAnswer = await prepareAndApply(invoke, plans, { game, folder, language, region, token, previousVersion }, nowSeconds);
    return answer;
  };

  return {
    game,
    key: game,
    recordKey: game,
    toolsRegionsWithoutLocalization: game === "poe2",
    detectsDrift: true,
    needsDownload: false,
    unitProgress: true,
    progressEvent: game === "poe2" ? "poe2://localization-progress" : "poe://localization-progress",
    progressEvents: game === "poe2" ? ["poe2://localization-download-progress"] : ["poe://localization-download-progress", "poe://progress"],
    mapTaskProgress: (event: string, raw: unknown, task: TaskProgressContext): Progress | null =>
      mapPoeProgress(
        {
          game,
          folder: task.folder,
          task: task.kind,
          region: download.region,
          operationId: task.operationId ?? download.operationId,
          rollback: task.rollback,
          legacy: legacyFolder(task.folder),
          downloading: download.inFlight,
        },
        event,
        raw,
      ),
    classifyError: (classed: ClassedError) => classifyPoeError(classed),
    // The official client's packaged files are put back by verifying them on
    // its platform: a packaged install there is explained, not restored.
    restoreModeFor: (folder: string, installed: InstalledRecord | null, plan: Plan | null, status: PoeStatus | null) =>
      isLegacyClient(game, clientTypes.get(folderKey(folder)) ?? null, status) &&
      (installed?.method === "zip" || (plan !== null && describePoePack(game, plan.pack.downloadURL).method === "zip"))
        ? "explain"
        : "action",
    // The legacy client's one-step install downloads nothing of ours.
    taskOperationId: (folder: string, status: PoeStatus | null) =>
      isLegacyClient(game, clientTypes.get(folderKey(folder)) ?? null, status) ? null : newOperationId(),
    readStatus,
    recordVersion: (answer: unknown) => {
      const status = typeof answer === "object" && answer !== null ? (answer as PoeInstallAnswer).poeStatus : null;
      if (!status) return null;
      if (status.patchVersion.state !== "unknown" && status.patchVersion.value) return status.patchVersion.value;
      return status.partialPatchVersion;
    },
    // Its answer is built here from the plan's confirmation reasons and the
    // status, which hold the facts of the offer.
    installFacts: (answer: unknown) => {
      const built = typeof answer === "object" && answer !== null ? (answer as Partial<PoeInstallAnswer>) : {};
      return { legacyPackageUnverifiedSources: built.legacyPackageUnverifiedSources === true, languageSlotSkipped: built.languageSlotSkipped === true };
    },
    recordMethod: (plan: Plan) => describePoePack(game, plan.pack.downloadURL).method,
    cancelDownload: (invoke: Invoke) => download.requestCancel(invoke),
    refreshPackage: async (invoke: Invoke, folder: string, plan: Plan, regionId: number, operationId: string | null, onStage?: (stage: Stage) => void) => {
      const allowedRegion = game === "poe1" ? regionId === 2 || regionId === 5 : !placeholder(regionId);
      if (!allowedRegion || poePlanLanguage(plan) !== "zh-CN" || plan.pack.downloadURL === undefined) return readStatus(invoke, folder, regionId, null);
      onStage?.("downloading");
      await download.run(invoke, folder, regionId, operationId ?? newOperationId());
      return readStatus(invoke, folder, regionId, null);
    },
    preferPlan: (list: Plan[], status: PoeStatus | null, folder: string | null, current: number | null, userChose: boolean) => {
      const legacy = isLegacyClient(game, folder === null ? null : (clientTypes.get(folderKey(folder)) ?? null), status);
      const choices: PoeChoice[] = [];
      for (const plan of list) {
        const language = poePlanLanguage(plan);
        if (language !== null) choices.push({ packId: plan.packId, facts: { language, method: describePoePack(game, plan.pack.downloadURL).method } });
      }
      return preferPoePlan(game, legacy, status, choices, current, userChose);
    },
    statusShowsNone,
    install,
    reset,
    clientTypes,
    download,
    plans,
  };
}
