import { createStore, type StoreApi } from "zustand/vanilla";

// A game's Chinese localization as its game page offers it: the catalogue
// (regions, platforms, languages, fonts) and the published packs and
// versions come from the maker's API service; the install runs as the game's
// back-end command. One controller per game lives for the program run.
//
// The feature entry's status decides what the page's localization panel
// shows: "pending" (not offered here), "unknown" (the catalogue could not be
// read: an error card with a retry), or the plans with their install. A
// failed answer of the API service or of the back end becomes one of these
// states; nothing is offered that the catalogue did not list.

export interface CatalogRegion {
  id: number;
  name: string;
  key: string | null;
}
export interface Named {
  id: number;
  name: string;
}
export interface Catalog {
  regions: CatalogRegion[];
  platforms: Named[];
  languages: Named[];
  fonts: Named[];
}
export interface Pack {
  id: number;
  serverRegionId: number;
  platformId: number;
  languageId: number;
  fontId: number;
  downloadURL?: string;
}
export interface LatestVersion {
  version: string;
  releaseAt: number;
  summary: string;
  maintenance: { message: string | null } | null;
}
export interface Plan {
  packId: number;
  pack: Pack;
  label: string;
  languageName: string;
  fontName: string;
}

export type CatalogStatus = "idle" | "loading" | "ready" | "error";
export type PlansStatus = "idle" | "loading" | "ready" | "needsLogin" | "error";
export type Availability = "available" | "noPlans" | "none" | "unknown";
export type EntryStatus = "available" | "noPlans" | "pending" | "unknown";

export type Stage = "preparing" | "backup" | "downloading" | "installing" | "restoring" | "verifying" | "complete";

export interface Progress {
  stage: Stage;
  /** 0 to 100, or null while it cannot be told. */
  percent: number | null;
  fromCache: boolean;
}

export interface TaskState {
  status: "idle" | "working" | "success" | "error";
  error: string | null;
  progress?: Progress | null;
}

/** What the records service holds for an install folder. */
export interface InstalledRecord {
  serverRegionId: number;
  platformId: number;
  languageId: number;
  fontId: number;
  version: string;
  installPath: string;
  installedAt: number;
}

export function readInstalled(raw: unknown): InstalledRecord | null {
  if (!isRecord(raw)) return null;
  const ids = ["serverRegionId", "platformId", "languageId", "fontId"] as const;
  if (ids.some((k) => num(raw[k]) === null) || typeof raw.version !== "string" || typeof raw.installPath !== "string") return null;
  return {
    serverRegionId: raw.serverRegionId as number,
    platformId: raw.platformId as number,
    languageId: raw.languageId as number,
    fontId: raw.fontId as number,
    version: raw.version,
    installPath: raw.installPath,
    installedAt: num(raw.installedAt) ?? 0,
  };
}

const STAGES: readonly Stage[] = ["preparing", "backup", "downloading", "installing", "restoring", "complete"];

/** A "://progress" event of the single-command games as the task's progress. */
export function mapProgress(raw: unknown): Progress | null {
  if (!isRecord(raw)) return null;
  const stage: Stage = STAGES.includes(raw.stage as Stage) ? (raw.stage as Stage) : "installing";
  const cached = raw.cached === true;
  switch (stage) {
    case "preparing":
      return { stage, percent: 0, fromCache: false };
    case "backup":
      return { stage, percent: 5, fromCache: false };
    case "complete":
      return { stage, percent: 100, fromCache: false };
    case "downloading": {
      const total = num(raw.total_bytes);
      if (cached) return { stage, percent: 80, fromCache: true };
      if (total === null || total <= 0) return { stage, percent: null, fromCache: false };
      const pct = Math.min(100, Math.max(0, num(raw.percentage) ?? 0));
      return { stage, percent: 10 + 0.7 * pct, fromCache: false };
    }
    default:
      return { stage, percent: null, fromCache: false };
  }
}

export type VersionState = "none" | "notInstalled" | "otherPlan" | "update" | "current";

/** The version card's state for the selected plan of a region. */
export function versionState(installed: InstalledRecord | null, plan: Plan | null, regionId: number | null, latest: LatestVersion | null): VersionState {
  if (regionId === null) return "none";
  if (!installed || installed.serverRegionId !== regionId) return "notInstalled";
  const p = plan?.pack;
  if (p && (p.platformId !== installed.platformId || p.languageId !== installed.languageId || p.fontId !== installed.fontId)) return "otherPlan";
  return latest && latest.version !== installed.version ? "update" : "current";
}

export interface LocalizationState {
  catalog: { status: CatalogStatus; data: Catalog | null; error: string | null };
  regionAvail: Record<number, Availability>;
  latest: Record<number, LatestVersion | null>;
  plans: { status: PlansStatus; regionId: number | null; list: Plan[] };
  packId: number | null;
  task: TaskState;
  /** The install record of the page's folder, as last read. */
  installed: InstalledRecord | null;
  installedFolder: string | null;
}

export interface LocalizationAdapter {
  key: string;
  toolsRegionsWithoutLocalization: boolean;
  /** The back end's progress event of an install. */
  progressEvent: string;
  /** The back-end command that writes the pack into the folder. */
  install: (invoke: LocalizationDeps["invoke"], folder: string, plan: Plan, version: string | null) => Promise<unknown>;
}

const single = (command: string): LocalizationAdapter["install"] => (invoke, folder, plan, version) =>
  invoke(command, { installPath: folder, downloadUrl: plan.pack.downloadURL ?? null, version });

/**
 * The games that offer a localization. Path of Exile prepares its patch
 * first and applies it only when the back end asks no confirmation.
 */
export const LOCALIZATION_ADAPTERS: Readonly<Record<string, LocalizationAdapter>> = {
  lostark: { key: "lostark", toolsRegionsWithoutLocalization: false, progressEvent: "lostark://progress", install: single("lostark_execute_localization") },
  throneAndLiberty: { key: "throneAndLiberty", toolsRegionsWithoutLocalization: false, progressEvent: "tl://progress", install: single("tl_execute_localization") },
  aion2: { key: "aion2", toolsRegionsWithoutLocalization: true, progressEvent: "aion2://progress", install: single("aion2_execute_localization") },
  poe1: { key: "poe1", toolsRegionsWithoutLocalization: false, progressEvent: "poe://progress", install: poeInstall("poe_prepare_language_patch", "poe_apply_language_patch") },
  poe2: { key: "poe2", toolsRegionsWithoutLocalization: true, progressEvent: "poe2://localization-progress", install: poeInstall("poe2_prepare_language_patch", "poe2_apply_language_patch") },
};

function poeInstall(prepare: string, apply: string): LocalizationAdapter["install"] {
  return async (invoke, folder, plan) => {
    const language = plan.languageName.includes("繁") ? "zh-TW" : "zh-CN";
    const prepared = await invoke<Record<string, unknown> | null>(prepare, { installPath: folder, language, serverRegionId: plan.pack.serverRegionId });
    const planId = prepared && typeof prepared.planId === "string" ? prepared.planId : null;
    if (!planId) throw new Error("语言补丁没有准备好");
    // A plan that needs the player's confirmation is not applied without it.
    const reasons = Array.isArray(prepared?.confirmationReasons) ? prepared.confirmationReasons : [];
    if (reasons.length > 0 || prepared?.languageSlotEnabled === false || prepared?.requiresIrreversibleConfirmation === true) {
      throw new Error("这个汉化包要先确认才能装，这一版还不能在这里确认。");
    }
    return invoke(apply, { installPath: folder, planId });
  };
}

export interface LocalizationDeps {
  get: <T>(path: string, query?: Record<string, string | number>) => Promise<T>;
  invoke: <T>(cmd: string, args: Record<string, unknown>) => Promise<T>;
  signedIn: () => boolean;
  /** Taken for the length of an install; null when another task holds it. */
  acquireLock: () => (() => void) | null;
  subscribe: (event: string, handler: (payload: unknown) => void) => () => void;
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : isRecord(v) && Array.isArray(v.list) ? v.list : []);

function readNamed(raw: unknown): Named | null {
  if (!isRecord(raw) || num(raw.id) === null) return null;
  return { id: raw.id as number, name: typeof raw.name === "string" ? raw.name : `#${raw.id as number}` };
}

export function readCatalog(regions: unknown, platforms: unknown, languages: unknown, fonts: unknown): Catalog {
  const named = (v: unknown) => list(v).map(readNamed).filter((n): n is Named => n !== null);
  return {
    regions: list(regions)
      .map((r) => {
        const n = readNamed(r);
        if (!n || !isRecord(r)) return null;
        const key = typeof r.key === "string" ? r.key : typeof r.code === "string" ? r.code : null;
        return { ...n, key };
      })
      .filter((r): r is CatalogRegion => r !== null),
    platforms: named(platforms),
    languages: named(languages),
    fonts: named(fonts),
  };
}

export function readPack(raw: unknown): Pack | null {
  if (!isRecord(raw)) return null;
  const fields = ["id", "serverRegionId", "platformId", "languageId", "fontId"] as const;
  if (fields.some((f) => num(raw[f]) === null)) return null;
  const pack: Pack = { id: raw.id as number, serverRegionId: raw.serverRegionId as number, platformId: raw.platformId as number, languageId: raw.languageId as number, fontId: raw.fontId as number };
  if (typeof raw.downloadURL === "string" && raw.downloadURL !== "") pack.downloadURL = raw.downloadURL;
  return pack;
}

export function readLatest(raw: unknown): LatestVersion | null {
  if (!isRecord(raw) || typeof raw.version !== "string" || raw.version === "") return null;
  const m = raw.maintenance;
  return {
    version: raw.version,
    releaseAt: num(raw.releaseAt) ?? 0,
    summary: typeof raw.summary === "string" ? raw.summary : "",
    maintenance: isRecord(m) && m.active === true ? { message: typeof m.message === "string" ? m.message : null } : null,
  };
}

/** A plan's label: the language name and the font name, "字体" added unless the font name ends with it. */
export function planLabel(languageName: string, fontName: string): string {
  return `${languageName} · ${fontName.endsWith("字体") ? fontName : `${fontName}字体`}`;
}

function statusOf(error: unknown): number | null {
  return isRecord(error) && typeof error.status === "number" ? error.status : null;
}
function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return JSON.stringify(error);
}

/** The localization entry's status for a region (what the panel and the home badges show). */
export function entryStatus(
  adapter: Pick<LocalizationAdapter, "toolsRegionsWithoutLocalization">,
  state: Pick<LocalizationState, "catalog" | "regionAvail" | "latest">,
  pageRegionId: number,
  regionId: number = pageRegionId,
): EntryStatus {
  if (state.catalog.status !== "ready") return adapter.toolsRegionsWithoutLocalization && pageRegionId >= 9001 ? "pending" : "unknown";
  if (state.latest[regionId]?.maintenance) return "available";
  if (adapter.toolsRegionsWithoutLocalization && (state.catalog.data?.regions.length ?? 0) === 0) return "pending";
  switch (state.regionAvail[regionId]) {
    case "available":
      return "available";
    case "noPlans":
      return "noPlans";
    case "none":
      return "pending";
    default:
      return "unknown";
  }
}

export interface LocalizationController {
  adapter: LocalizationAdapter;
  store: StoreApi<LocalizationState>;
  init: () => Promise<void>;
  loadPlans: (regionId: number) => Promise<void>;
  selectPlan: (packId: number) => void;
  /** Reads the install record of the page's folder. */
  readFolder: (folder: string | null) => Promise<void>;
  install: (folder: string, regionId: number) => Promise<void>;
  dismiss: () => void;
}

const INITIAL: LocalizationState = {
  catalog: { status: "idle", data: null, error: null },
  regionAvail: {},
  latest: {},
  plans: { status: "idle", regionId: null, list: [] },
  packId: null,
  task: { status: "idle", error: null },
  installed: null,
  installedFolder: null,
};

export function createLocalization(adapter: LocalizationAdapter, deps: LocalizationDeps): LocalizationController {
  const store = createStore<LocalizationState>()(() => INITIAL);
  const base = `games/${adapter.key}/localization`;
  let initRun: Promise<void> | null = null;
  let plansGeneration = 0;

  async function fetchLatest(regionId: number): Promise<LatestVersion | null> {
    return readLatest(await deps.get<unknown>(`${base}/languagePacks/versions/latest`, { serverRegionId: regionId }));
  }

  function init(): Promise<void> {
    if (store.getState().catalog.status === "ready") {
      const region = store.getState().plans.regionId;
      return region === null ? Promise.resolve() : loadPlans(region);
    }
    initRun ??= (async () => {
      store.setState({ catalog: { status: "loading", data: null, error: null } });
      const paths = [`games/${adapter.key}/servers/regions`, `${base}/platforms`, `${base}/languages`, `${base}/fonts`];
      const answers = await Promise.allSettled(paths.map((p) => deps.get<unknown>(p)));
      const failures = answers.filter((a): a is PromiseRejectedResult => a.status === "rejected");
      let data: Catalog;
      if (failures.length === 4 && failures.every((f) => statusOf(f.reason) === 404)) {
        data = { regions: [], platforms: [], languages: [], fonts: [] };
      } else if (failures.length > 0) {
        store.setState({ catalog: { status: "error", data: null, error: messageOf(failures[0]!.reason) } });
        return;
      } else {
        const [r, p, l, f] = answers.map((a) => (a as PromiseFulfilledResult<unknown>).value);
        data = readCatalog(r, p, l, f);
      }
      store.setState({ catalog: { status: "ready", data, error: null } });
      await Promise.all(
        data.regions.map(async (region) => {
          let latest: LatestVersion | null = null;
          let avail: Availability;
          try {
            latest = await fetchLatest(region.id);
            avail = latest ? "available" : "none";
          } catch {
            avail = "unknown";
          }
          store.setState((s) => ({ regionAvail: { ...s.regionAvail, [region.id]: avail }, latest: { ...s.latest, [region.id]: latest } }));
        }),
      );
    })().finally(() => {
      initRun = null;
    });
    return initRun;
  }

  async function loadPlans(regionId: number): Promise<void> {
    const data = store.getState().catalog.data;
    if (store.getState().catalog.status !== "ready" || !data) return;
    plansGeneration += 1;
    const mine = plansGeneration;
    store.setState({ plans: { status: "loading", regionId, list: [] }, packId: null });
    const packsPath = deps.signedIn() ? `${base}/languagePacks` : `${base}/languagePacks/public`;
    const [packs, latest] = await Promise.allSettled([deps.get<unknown>(packsPath, { serverRegionId: regionId }), fetchLatest(regionId)]);
    if (mine !== plansGeneration) return;
    if (latest.status === "fulfilled") store.setState((s) => ({ latest: { ...s.latest, [regionId]: latest.value } }));
    if (packs.status === "rejected") {
      store.setState({ plans: { status: statusOf(packs.reason) === 401 ? "needsLogin" : "error", regionId, list: [] } });
      return;
    }
    const name = (items: Named[], id: number) => items.find((i) => i.id === id)?.name ?? `#${id}`;
    const plans = list(packs.value)
      .map(readPack)
      .filter((p): p is Pack => p !== null && p.serverRegionId === regionId)
      .map((pack) => {
        const languageName = name(data.languages, pack.languageId);
        const fontName = name(data.fonts, pack.fontId);
        return { packId: pack.id, pack, languageName, fontName, label: planLabel(languageName, fontName) };
      });
    store.setState((s) => {
      const avail = s.regionAvail[regionId];
      const regionAvail = avail === "available" && plans.length === 0 ? "noPlans" : avail === "noPlans" && plans.length > 0 ? "available" : avail;
      const i = s.installed;
      const installedPlan = i ? plans.find((p) => p.pack.serverRegionId === i.serverRegionId && p.pack.platformId === i.platformId && p.pack.languageId === i.languageId && p.pack.fontId === i.fontId) : undefined;
      return {
        plans: { status: "ready", regionId, list: plans },
        packId: (installedPlan ?? plans[0])?.packId ?? null,
        regionAvail: { ...s.regionAvail, [regionId]: regionAvail ?? "unknown" },
      };
    });
  }

  async function install(folder: string, regionId: number): Promise<void> {
    const s = store.getState();
    const plan = s.plans.list.find((p) => p.packId === s.packId);
    if (!plan || s.plans.regionId !== regionId || s.task.status === "working") return;
    const release = deps.acquireLock();
    if (!release) return;
    store.setState({ task: { status: "working", error: null, progress: { stage: "preparing", percent: 0, fromCache: false } } });
    const stop = deps.subscribe(adapter.progressEvent, (raw) => {
      const progress = mapProgress(raw);
      const task = store.getState().task;
      if (!progress || task.status !== "working") return;
      // A percent lower than the last one keeps the last one.
      const last = task.progress?.percent ?? null;
      const percent = progress.percent !== null && last !== null && progress.percent < last ? last : progress.percent;
      store.setState({ task: { ...task, progress: { ...progress, percent } } });
    });
    const latest = s.latest[regionId] ?? null;
    try {
      await adapter.install(deps.invoke, folder, plan, latest?.version ?? null);
      // The record says what this folder now holds; a failure to keep it
      // does not undo the install, the next read just finds less.
      await deps
        .invoke("save_localization_record", {
          gameKey: adapter.key,
          serverRegionId: regionId,
          platformId: plan.pack.platformId,
          languageId: plan.pack.languageId,
          fontId: plan.pack.fontId,
          version: latest?.version ?? "unknown",
          installPath: folder,
          releaseAt: latest?.releaseAt ?? 0,
          method: null,
        })
        .catch(() => undefined);
      store.setState({ task: { status: "success", error: null, progress: { stage: "complete", percent: 100, fromCache: false } } });
      await readFolder(folder);
    } catch (error) {
      store.setState({ task: { status: "error", error: messageOf(error), progress: store.getState().task.progress ?? null } });
    } finally {
      stop();
      release();
    }
  }

  let folderGeneration = 0;
  async function readFolder(folder: string | null): Promise<void> {
    folderGeneration += 1;
    const mine = folderGeneration;
    if (folder === null) {
      store.setState({ installed: null, installedFolder: null });
      return;
    }
    let installed: InstalledRecord | null = null;
    try {
      installed = readInstalled(await deps.invoke<unknown>("find_localization_record_by_path", { gameKey: adapter.key, installPath: folder }));
    } catch {
      installed = null;
    }
    if (mine === folderGeneration) store.setState({ installed, installedFolder: folder });
  }

  return {
    adapter,
    store,
    init,
    loadPlans,
    readFolder,
    selectPlan: (packId) => {
      const s = store.getState();
      if (s.task.status === "working" || !s.plans.list.some((p) => p.packId === packId)) return;
      store.setState({ packId, task: s.task.status === "idle" ? s.task : { status: "idle", error: null } });
    },
    install,
    dismiss: () => {
      if (store.getState().task.status !== "working") store.setState({ task: { status: "idle", error: null } });
    },
  };
}

/** The catalogue region a page region stands for: itself, or for a local id the region of the same client. */
export function catalogRegionId(data: Catalog | null, regionId: number, client: string | undefined): number | null {
  if (!data) return null;
  if (data.regions.some((r) => r.id === regionId)) return regionId;
  if (regionId < 9001 || !client) return null;
  const match = data.regions.find((r) => {
    const text = `${r.name} ${r.key ?? ""}`.toLowerCase();
    return text.includes(client) || (client === "official" && r.name.includes("官方"));
  });
  return match?.id ?? null;
}

export interface ActionBarInputs {
  entry: EntryStatus;
  state: Pick<LocalizationState, "plans" | "packId" | "task">;
  folder: string | null;
  signedIn: boolean;
  gameRunning: boolean;
  busyElsewhere: boolean;
}

export interface ActionBar {
  canInstall: boolean;
  working: boolean;
  /** The hint under the buttons: a dictionary key, or null. */
  hint: string | null;
}

/**
 * Whether the install button may run and which hint explains why not: the
 * first missing piece wins (folder, sign-in, plans, a plan, the game, another
 * task).
 */
export function actionBar(inputs: ActionBarInputs): ActionBar {
  const { entry, state } = inputs;
  const working = state.task.status === "working";
  const blocked = (hint: string | null): ActionBar => ({ canInstall: false, working, hint });
  if (entry !== "available") return blocked(null);
  if (working) return blocked(null);
  if (!inputs.folder) return blocked("blocker.target");
  if (!inputs.signedIn) return { canInstall: true, working, hint: null };
  if (state.plans.status === "needsLogin") return blocked("plan.signInToSee");
  if (state.plans.status !== "ready") return blocked(state.plans.status === "error" ? "plan.error" : null);
  if (state.plans.list.length === 0 || state.packId === null) return blocked("blocker.noPack");
  if (inputs.gameRunning) return blocked("launch.running");
  if (inputs.busyElsewhere) return blocked("blocker.busyElsewhere.any");
  return { canInstall: true, working, hint: state.task.status === "idle" ? "action.ready" : null };
}

/**
 * The localization entry of a home card. It counts only once the catalogue
 * was read: before that, or when the API service cannot be reached, a found
 * install stays on the home page and simply has no localization badge.
 */
export function homeEntry(
  adapter: Pick<LocalizationAdapter, "toolsRegionsWithoutLocalization">,
  state: Pick<LocalizationState, "catalog" | "regionAvail" | "latest">,
  regionId: number,
  client: string | undefined,
): { status: EntryStatus } | null {
  if (state.catalog.status !== "ready") return null;
  return { status: entryStatus(adapter, state, regionId, catalogRegionId(state.catalog.data, regionId, client) ?? regionId) };
}
