// What the mods area derives from rows, jobs and the catalogue: status
// lines in their order, the switch's rule, the grid's pages, sizes and the
// addresses it lets the system open.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { zhCN } from "../i18n/zh-CN";
import type { ModRow } from "./modsController";
import { featuredItems, gridColumns, gridOrder, gridPage, openableSourceAddress, readCatalogItem, sizeText, statusLine, switchDisabled } from "./modsView";

const row = (over: Partial<ModRow> = {}): ModRow => ({
  modId: "tide-core", name: null, installedVersion: "1.0.0", desiredEnabled: true, appliedEnabled: true, pendingAction: null, state: "active",
  reason: null, relatedModIds: [], compatibility: "adapted", unverifiedOverride: false, hasUpdate: false, osCode: null, ...over,
});
const names = (id: string) => ({ "lantern-lights": "灯笼光效" })[id] ?? null;

describe("status line", () => {
  it.each([
    { what: "a running download with its percent", r: row(), job: { phase: "downloading" as const, percent: 42 }, line: "正在下载 42%" },
    { what: "the job over a failure reason", r: row({ reason: "conflict", relatedModIds: ["lantern-lights"] }), job: { phase: "verifying" as const }, line: "正在校验…" },
    { what: "a conflict with its names", r: row({ reason: "conflict", relatedModIds: ["lantern-lights", "x"] }), line: "和灯笼光效、不在目录里的那个 Mod冲突", tone: "danger" },
    { what: "the legacy collector before everything", r: row({ reason: "conflict", relatedModIds: ["trellan-overlay-mod"] }), job: { phase: "failed" as const }, line: zhCN["mods.reason.legacyCollector"] },
    { what: "a rollback waiting for the game", r: row({ reason: "failed" }), job: { phase: "recovering" as const }, line: zhCN["mods.rollback.pending"], tone: "danger" },
    { what: "a pending enable", r: row({ pendingAction: "enable", state: "pending" }), line: "等待启用" },
    { what: "a wait for the game", r: row({ pendingAction: "install", reason: "gameRunning", state: "pending" }), line: zhCN["mods.reason.gameRunning"] },
    { what: "a new build not adapted yet", r: row({ reason: "buildNotListed" }), line: "等适配新版游戏", tone: "warning" },
    { what: "a foreign runtime", r: row({ reason: "foreignDwmapi" }), line: "放不进游戏", tone: "danger" },
    { what: "a disabled mod", r: row({ state: "disabled", desiredEnabled: false }), line: "已停用" },
    { what: "an unsupported build", r: row({ state: "unsupportedBuild" }), line: zhCN["mods.reason.unverified"], tone: "warning" },
  ])("shows $what", ({ r, job, line, tone }) => {
    const got = statusLine(r, job, undefined, names);
    expect(got?.text).toBe(line);
    if (tone) expect(got?.tone).toBe(tone);
  });

  it("says nothing for an active mod and names the update's version", () => {
    expect(statusLine(row(), undefined, undefined, names)).toBeNull();
    expect(statusLine(row({ hasUpdate: true }), undefined, undefined, names, "2.0.0")?.text).toBe("可更新到 2.0.0");
  });
});

describe("switch", () => {
  const base = { busy: false, ready: true, consent: true, job: undefined, error: undefined };
  it.each([
    { what: "a plain installed mod", over: {}, r: row(), off: false },
    { what: "while an operation runs", over: { busy: true }, r: row(), off: true },
    { what: "without the agreement for a mod that is off", over: { consent: false }, r: row({ desiredEnabled: false }), off: true },
    { what: "without the agreement for a mod that is on", over: { consent: false }, r: row(), off: false },
    { what: "for an incompatible mod", over: {}, r: row({ compatibility: "incompatible" }), off: true },
    { what: "after a finished failure", over: { job: { phase: "failed" as const } }, r: row(), off: false },
    { what: "while the mod's job runs", over: { job: { phase: "changing" as const } }, r: row(), off: true },
    { what: "for a mod that needs a newer app", over: {}, r: row({ reason: "needsLanternhallUpdate" }), off: true },
  ])("is disabled=$off $what", ({ over, r, off }) => {
    expect(switchDisabled({ ...base, ...over, row: r })).toBe(off);
  });
});

describe("catalogue", () => {
  const item = (id: string, over: Record<string, unknown> = {}) => readCatalogItem({ id, name: id, upstream: { updatedAt: "2026-01-01" }, distribution: { mode: "mirror" }, ...over })!;

  it("holds 9 items in two columns on two pages of 8 and 1", () => {
    const all = Array.from({ length: 9 }, (_, i) => item(`m${i}`));
    expect(gridPage(all, 2, 1).items).toHaveLength(8);
    expect(gridPage(all, 2, 2)).toEqual({ items: [all[8]], total: 2, current: 2 });
    expect(gridColumns(2 * 236 - 16)).toBe(2);
    expect(gridColumns(2 * 236 - 17)).toBe(1);
  });

  it("sorts the grid newest first with ties in catalogue order, and features ranked uninstalled items with an image", () => {
    const a = item("a", { upstream: { updatedAt: "2026-03-01" } });
    const b = item("b", { upstream: { updatedAt: "2026-05-01" } });
    const c = item("c", { upstream: { updatedAt: "2026-03-01" } });
    expect(gridOrder([a, b, c]).map((i) => i.id)).toEqual(["b", "a", "c"]);
    const img = [{ sha256: "aa", width: 1, height: 1 }];
    const ranked = [item("r3", { featured: 3, images: img }), item("r1", { featured: 1, images: img }), item("noimg", { featured: 2 }), item("own", { featured: 0, images: img })];
    expect(featuredItems(ranked, new Set(["own"])).map((i) => i.id)).toEqual(["r1", "r3"]);
  });

  it.each([
    [1024 * 1024, "1.0 MB"],
    [1024 * 1024 + 1, "1.1 MB"],
    [1025, "2 KB"],
    [1024 * 1024 - 1, "1024 KB"],
  ])("writes %i bytes as %s", (bytes, written) => {
    expect(sizeText(bytes)).toBe(written);
  });

  it.each([
    ["https://mods.example.org/tide", true],
    ["http://mods.example.org/tide", false],
    ["https://user:pw@mods.example.org/", false],
    ["https://mods.example.org/a b", false],
    [`https://mods.example.org/${"a".repeat(2048)}`, false],
    ["file:///etc/passwd", false],
  ])("opens %s: %s", (address, ok) => {
    expect(openableSourceAddress(address)).toBe(ok);
  });
});

describe("texts", () => {
  it("holds every key the mods area asks for", () => {
    const missing: string[] = [];
    for (const file of ["modsController.ts", "modsView.ts", "../pages/ModsArea.tsx"]) {
      const source = readFileSync(join(__dirname, file), "utf8");
      for (const match of source.matchAll(/\btext\(\s*"([A-Za-z0-9_.]+)"/g)) if (!(match[1]! in zhCN)) missing.push(match[1]!);
    }
    expect(missing).toEqual([]);
    const built = [
      ...["install", "enable", "disable"].map((a) => `mods.pending.${a}`),
      ...["remove", "disable"].flatMap((v) => [`mods.confirm.${v}.only`, `mods.confirm.${v}.all`, `mods.confirm.dependents.${v}Body`]),
      ...["adapted", "unverified", "incompatible"].map((c) => `mods.compatibility.${c}`),
      ...["gameRunning", "consent", "buildNotListed", "unverified", "incompatible", "conflict", "externalFile", "dependencyMissing", "dependencyVersion",
        "dependencyCycle", "dependencyDisabled", "foreignRuntime", "foreignDwmapi", "needsLanternhallUpdate", "notIntegrated", "failed", "legacyCollector"].map((r) => `mods.reason.${r}`),
    ];
    expect(built.filter((key) => !(key in zhCN))).toEqual([]);
  });
});
