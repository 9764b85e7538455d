import { describe, expect, it } from "vitest";
import { catalogMod, catalogView } from "../test/modsWire";
import { recordedAnswer } from "../test/wire";
import { CATALOG_NOTICE, createModsCatalog, readCatalogAnswer } from "./modsCatalogStore";

const view = (ids: string[], stale = false) => catalogView(ids.map((id) => catalogMod(id)), { stale, source: stale ? "cache" : "network" });

describe("mods catalogue", () => {
  it("reads the answer's JSON text", () => {
    expect(readCatalogAnswer(view(["a", "b"]))).toEqual({ mods: [catalogMod("a"), catalogMod("b")], stale: false });
    expect(readCatalogAnswer(view(["a"], true))).toEqual({ mods: [catalogMod("a")], stale: true });
    expect(readCatalogAnswer({ catalog: { mods: [{ id: "c" }, 3, null] }, stale: false })).toEqual({ mods: [{ id: "c" }], stale: false });
    expect(readCatalogAnswer("{not json")).toBeNull();
    expect(readCatalogAnswer(recordedAnswer("mods_catalog_load", "none"))).toBeNull();
    expect(readCatalogAnswer(null)).toBeNull();
  });

  it("sends startup once, shares overlapping loads, and keeps the held catalogue when stale or failing", async () => {
    const calls: unknown[] = [];
    const answers: (() => unknown)[] = [() => view(["a", "b"]), () => view(["a"], true), () => Promise.reject(new Error("x")), () => view(["c"])];
    let release: (() => void) | null = null;
    const catalog = createModsCatalog(async <T>(cmd: string, args: Record<string, unknown>) => {
      calls.push({ cmd, ...args });
      if (calls.length === 1) await new Promise<void>((resolve) => (release = resolve));
      return (await answers.shift()!()) as T;
    });
    const first = catalog.loadAtStart();
    const overlapping = catalog.load("page");
    const again = catalog.loadAtStart();
    expect(catalog.store.getState().loading).toBe(true);
    release!();
    await Promise.all([first, overlapping, again]);
    expect(calls).toEqual([{ cmd: "mods_catalog_load", game: "pbz", trigger: "startup" }]);
    expect(catalog.store.getState()).toMatchObject({ mods: [{ id: "a" }, { id: "b" }], stale: false, notice: null, loading: false });

    await catalog.loadAtStart();
    expect(calls).toHaveLength(1);

    await catalog.load("page");
    expect(catalog.store.getState()).toMatchObject({ mods: [{ id: "a" }], stale: true, notice: CATALOG_NOTICE });
    await catalog.load("page");
    expect(catalog.store.getState()).toMatchObject({ mods: [{ id: "a" }], stale: true, notice: CATALOG_NOTICE, loading: false });
    await catalog.load("page");
    expect(catalog.store.getState()).toMatchObject({ mods: [{ id: "c" }], stale: false, notice: null });
    expect(calls.map((c) => (c as { trigger: string }).trigger)).toEqual(["startup", "page", "page", "page"]);
  });

  it("sets the notice when the first load fails, with no catalogue held", async () => {
    const catalog = createModsCatalog(() => Promise.reject(new Error("Command mods_catalog_load failed")));
    await catalog.loadAtStart();
    expect(catalog.store.getState()).toMatchObject({ mods: null, notice: "目录暂时无法更新。", loading: false });
  });
});
