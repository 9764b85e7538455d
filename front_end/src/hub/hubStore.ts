import { createStore, type StoreApi } from "zustand/vanilla";

// The signed game hub of VevidovORO ("pbz"): its English name and its icon,
// header and banner images, fetched by the back end and loaded once at start.

export type HubAsset = "icon" | "header" | "banner";
const ASSETS: readonly HubAsset[] = ["icon", "header", "banner"];

export interface HubDocument {
  nameEn: string;
  assets: Partial<Record<HubAsset, string>>;
}

export interface HubState {
  data: HubDocument | null;
  status: "idle" | "loading" | "ready" | "error";
  images: Record<HubAsset, string | null>;
}

const obj = (v: unknown): Record<string, unknown> => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const nonBlank = (v: unknown): string | undefined => (typeof v === "string" && v.trim() !== "" ? v : undefined);

/** The accepted document of a `hub_load` answer, or null for an invalid hub. */
export function acceptHub(answer: unknown, key = "pbz"): HubDocument | null {
  const data = obj(obj(answer).data);
  const game = obj(data.game);
  if (data.schema_version !== 1 || game.key !== key) return null;
  const assets: Partial<Record<HubAsset, string>> = {};
  const rawAssets = obj(data.assets);
  for (const name of ASSETS) {
    const path = nonBlank(obj(rawAssets[name]).path);
    if (path !== undefined) assets[name] = path;
  }
  return { nameEn: nonBlank(game.name_en) ?? "Phantom Blade Zero", assets };
}

/** What an asset answer becomes as an image address; null for an empty answer. */
function imageOf(answer: unknown): string | null {
  if (typeof answer === "string" && answer !== "") return answer;
  const a = obj(answer);
  if (typeof a.dataUrl === "string" && a.dataUrl !== "") return a.dataUrl;
  if (typeof a.mime === "string" && typeof a.base64 === "string" && a.base64 !== "") return `data:${a.mime};base64,${a.base64}`;
  return null;
}

export interface Hub {
  store: StoreApi<HubState>;
  load: () => Promise<void>;
}

export function createHub(invoke: <T>(cmd: string, args: Record<string, unknown>) => Promise<T>, key = "pbz"): Hub {
  const store = createStore<HubState>()(() => ({ data: null, status: "idle", images: { icon: null, header: null, banner: null } }));
  let running: Promise<void> | null = null;
  const assetRequests = new Map<string, Promise<string | null>>();

  const asset = (path: string): Promise<string | null> => {
    let request = assetRequests.get(path);
    if (!request) {
      request = invoke<unknown>("hub_asset", { hub: key, path }).then(imageOf, () => null);
      request.then((image) => image === null && assetRequests.delete(path));
      assetRequests.set(path, request);
    }
    return request;
  };

  const load = async () => {
    const before = store.getState();
    store.setState({ status: "loading" });
    let doc: HubDocument | null = null;
    try {
      doc = acceptHub(await invoke<unknown>("hub_load", { hub: key }), key);
    } catch {
      doc = null;
    }
    if (!doc) {
      store.setState({ status: before.data ? "ready" : "error" });
      return;
    }
    const images = { ...before.images };
    for (const name of ASSETS) if (before.data?.assets[name] !== doc.assets[name]) images[name] = null;
    store.setState({ data: doc, status: "ready", images });
    await Promise.all(
      ASSETS.map(async (name) => {
        const path = doc!.assets[name];
        if (path === undefined) return;
        const image = await asset(path);
        if (image !== null && store.getState().data?.assets[name] === path) store.setState((s) => ({ images: { ...s.images, [name]: image } }));
      }),
    );
  };

  return {
    store,
    load: () => {
      running ??= load().finally(() => {
        running = null;
      });
      return running;
    },
  };
}
