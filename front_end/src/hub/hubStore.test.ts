import { describe, expect, it } from "vitest";
import { keptInvoke, recordedAnswer } from "../test/wire";
import { acceptHub, createHub } from "./hubStore";

// The back end's answer around the maker's own document, which it passes on as it holds it.
const doc = (extra: Record<string, unknown> = {}) => ({
  ...recordedAnswer<object>("hub_load", "network"),
  data: { schema_version: 1, game: { key: "pbz", name_en: "Phantom Blade Zero X" }, assets: { icon: { path: "i.png" }, banner: { path: "b.png" }, header: { path: " " } }, ...extra },
});

describe("game hub", () => {
  it("accepts only schema 1 for its own game", () => {
    expect(acceptHub(doc())).toEqual({ nameEn: "Phantom Blade Zero X", assets: { icon: "i.png", banner: "b.png" } });
    expect(acceptHub(doc({ schema_version: 2 }))).toBeNull();
    expect(acceptHub(doc({ game: { key: "poe1" } }))).toBeNull();
    expect(acceptHub({ data: { schema_version: 1, game: { key: "pbz", name_en: "  " } } })).toEqual({ nameEn: "Phantom Blade Zero", assets: {} });
    expect(acceptHub(null)).toBeNull();
  });

  it("keeps the previous document on a refused load, and asks again only for failed assets", async () => {
    const answers: unknown[] = [doc(), doc({ schema_version: 2 }), doc()];
    const assetCalls: string[] = [];
    let iconFails = true;
    const hub = createHub(keptInvoke(async <T>(cmd: string, args: Record<string, unknown>) => {
      if (cmd === "hub_load") return answers.shift() as T;
      assetCalls.push(String(args.path));
      if (args.path === "i.png" && iconFails) throw new Error("x");
      return `data:image/png;base64,${String(args.path)}` as T;
    }));
    await hub.load();
    expect(hub.store.getState()).toMatchObject({ status: "ready", images: { icon: null, banner: "data:image/png;base64,b.png", header: null } });
    await hub.load();
    expect(hub.store.getState().data?.nameEn).toBe("Phantom Blade Zero X");
    expect(hub.store.getState().status).toBe("ready");
    iconFails = false;
    await hub.load();
    expect(assetCalls.sort()).toEqual(["b.png", "i.png", "i.png"]);
    expect(hub.store.getState().images.icon).toBe("data:image/png;base64,i.png");
  });

  it("is an error when the first load fails", async () => {
    const hub = createHub(() => Promise.reject(new Error("Command hub_load failed")));
    await hub.load();
    expect(hub.store.getState().status).toBe("error");
  });
});
