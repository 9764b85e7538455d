import { describe, expect, it } from "vitest";
import { MemoryStorage } from "../auth/testKit";
import { effectiveSource, folderKey, invalidCandidateLabel, leadLabel, optionLabels, platformName, readCandidates, readLeads, topLeadReason } from "./candidates";
import { t } from "../i18n/t";
import { factsFolderKey, formatLastPlayed, formatSize } from "./facts";
import { activePromos, builtInGamesList, classify, homePromos, nextPromoChange, readGamesList, readPromo, type OfferedCheck, type PromoRegions } from "./gamesList";
import { checkLegacyPbzMods, createMyGames, MY_GAMES_KEY, readMyGames } from "./myGames";
import { foundInstalls, foundLeads } from "../test/finderKit";
import { recordedAnswer } from "../test/wire";
import { BUILT_IN_REGIONS } from "./regions";
import { buildTargetView, diagnosticsText, resolveRegion, targetDiagnostics, workingFolder, type CheckedCandidate, type TargetFlow } from "./targets";

describe("games list", () => {
  it("tells live games from placeholders, in sort then id order", () => {
    const entries = readGamesList([
      { id: 3, name: "foo", status: "live", sort: 1 },
      { id: 2, name: "gta6", status: "soon", sort: 1 },
      { id: 1, name: "poe1", sort: 5, label: "流放之路(国际)" },
    ]);
    expect(classify(entries).map((k) => (k.kind === "game" ? `game:${k.key}` : `placeholder:${k.entry.name}:${k.message}`))).toEqual([
      "placeholder:gta6:准备中，还没有内容。",
      "placeholder:foo:更新Lanternhall后就能用。",
      "game:poe1",
    ]);
    expect(() => readGamesList({})).toThrow("games 不是列表");
    expect(builtInGamesList().find((g) => g.name === "gta6")).toMatchObject({ id: 11, sort: 80 });
  });

  it("keeps only valid promotions", () => {
    const ok = { sort: 1, title: "标题" };
    const cases: Array<[unknown, boolean]> = [
      [ok, true],
      [{ ...ok, title: " " }, false],
      [{ ...ok, title: "一".repeat(21) }, false],
      [{ ...ok, subtitle: "二".repeat(41) }, false],
      [{ ...ok, tag: "七个字的标签啊" }, false],
      [{ ...ok, sort: 1.5 }, false],
      [{ ...ok, title: "a\u0007b" }, false],
      [{ ...ok, regionId: 2 ** 60 }, false],
      [{ ...ok, startsAt: "2026-02-30T00:00Z" }, false],
      [{ ...ok, startsAt: "2026-12-01T00:00:00+08:00", endsAt: "2026-12-02T00:00Z" }, true],
      [{ ...ok, startsAt: "2026-12-02T00:00Z", endsAt: "2026-12-01T00:00Z" }, false],
      [{ ...ok, startsAt: "2026-12-01 00:00Z" }, false],
    ];
    for (const [raw, kept] of cases) expect(readPromo(raw, () => {}) !== null, JSON.stringify(raw)).toBe(kept);
  });

  it("shows promotions inside their window, at most eight", () => {
    const now = Date.parse("2026-12-17T12:00:00Z");
    const entries = readGamesList([
      { id: 1, name: "poe1", sort: 2, promo: { sort: 2, title: "b" } },
      { id: 2, name: "aion2", sort: 1, promo: { sort: 1, title: "a", endsAt: "2026-12-17T11:59:59Z" } },
      { id: 3, name: "pbz", sort: 3, promo: { sort: 1, title: "c", startsAt: "2026-12-17T12:00:00Z" } },
    ]);
    expect(activePromos(entries, now).map((p) => p.promo.title)).toEqual(["c", "b"]);
  });
});

describe("home promotions", () => {
  const now = Date.parse("2026-12-17T12:00:00Z");
  const everyRegion: OfferedCheck = () => true;
  const first = (game: string) => (game === "lostark" ? 1 : game === "poe1" ? 2 : 9001);
  const regionsWith = (offered: OfferedCheck, catalogueRegion: PromoRegions["catalogueRegion"] = (_, id) => id): PromoRegions => ({
    offered,
    belongs: (game, id) => BUILT_IN_REGIONS[game].some((r) => r.id === id),
    entryRegion: first,
    catalogueRegion,
  });
  const ids = (entries: ReturnType<typeof readGamesList>, offered: OfferedCheck = everyRegion, catalogueRegion?: PromoRegions["catalogueRegion"]) =>
    homePromos(entries, now, regionsWith(offered, catalogueRegion)).map((p) => [
      p.id,
      p.target.kind === "game" ? `${p.target.game}:${p.target.regionId}` : `placeholder:${p.target.name}`,
    ]);

  it("uses the built-in promotions of live games with an offered region when the list promotes nothing", () => {
    const cases: Array<[name: string, entries: ReturnType<typeof readGamesList>, offered: OfferedCheck, want: string[][]]> = [
      [
        "the built-in list",
        builtInGamesList(),
        everyRegion,
        [
          ["gta6", "gta6:9041"],
          ["pbz-mods", "pbz:9031"],
          ["aion2-open", "aion2:9003"],
          ["lostark-us", "lostark:1"],
          ["tl-intl", "throneAndLiberty:1"],
          ["poe-steam", "poe1:5"],
        ],
      ],
      [
        "GTA6 not live, Lost Ark's region not offered",
        readGamesList([
          { id: 11, name: "gta6", status: "soon" },
          { id: 1, name: "lostark" },
          { id: 2, name: "poe1" },
        ]),
        (game) => game !== "lostark",
        [
          ["gta6", "placeholder:gta6"],
          ["poe-steam", "poe1:5"],
        ],
      ],
      [
        "a list promotion whose region is not offered",
        readGamesList([{ id: 1, name: "lostark", promo: { sort: 1, title: "俄服", regionId: 2 } }]),
        (game, region) => !(game === "lostark" && region === 2),
        [
          ["gta6", "placeholder:gta6"],
          ["lostark-us", "lostark:1"],
        ],
      ],
    ];
    for (const [name, entries, offered, want] of cases) expect(ids(entries, offered), name).toEqual(want);
  });

  it("leads the list's promotions to their region, VevidovORO's to its one region and a placeholder's to its page", () => {
    const entries = readGamesList([
      { id: 1, name: "lostark", sort: 1, banner: "https://art/la.png", promo: { sort: 1, title: "俄服开放", regionId: 2, cta: "去装" } },
      { id: 7, name: "pbz", sort: 7, promo: { sort: 2, title: "Mod", regionId: 5 } },
      { id: 3, name: "poe1", sort: 3, promo: { sort: 3, title: "流放" } },
      { id: 20, name: "newgame", sort: 20, promo: { sort: 4, title: "新游戏" } },
    ]);
    expect(ids(entries)).toEqual([
      ["backend-promo:1", "lostark:2"],
      ["backend-promo:7", "pbz:9031"],
      ["backend-promo:3", "poe1:2"],
      ["backend-promo:20", "placeholder:newgame"],
    ]);
    const [lostArk, pbz] = homePromos(entries, now, regionsWith(everyRegion));
    expect([lostArk!.cta, lostArk!.image, pbz!.cta]).toEqual(["去装", "https://art/la.png", null]);
  });

  it("leads a list promotion to the game's entry region when its own region is not one of the game's", () => {
    const offeredWhereItBelongs: OfferedCheck = (game, id) => BUILT_IN_REGIONS[game].some((r) => r.id === id);
    const cases: Array<[name: string, promo: Record<string, unknown>, want: string[][]]> = [
      ["a region of the game", { sort: 1, title: "俄服", regionId: 2 }, [["backend-promo:1", "lostark:2"]]],
      ["a region the game does not have", { sort: 1, title: "新服", regionId: 77 }, [["backend-promo:1", "lostark:1"]]],
      ["no region", { sort: 1, title: "汉化" }, [["backend-promo:1", "lostark:1"]]],
    ];
    for (const [name, promo, want] of cases) {
      expect(ids(readGamesList([{ id: 1, name: "lostark", promo }]), offeredWhereItBelongs), name).toEqual(want);
    }
  });

  it("maps a built-in promotion's local region to the catalogue region of the same client", () => {
    // Aion 2's catalogue knows its Steam client as region 3; its local id 9003 is then not offered.
    const catalogue = (game: string, id: number) => (game === "aion2" && id === 9003 ? 3 : id);
    const offered: OfferedCheck = (game, id) => !(game === "aion2" && id === 9003);
    expect(ids(builtInGamesList(), offered, catalogue).find(([id]) => id === "aion2-open")).toEqual(["aion2-open", "aion2:3"]);
  });

  it("names the next start or end of a promotion so the page can draw its slides again then", () => {
    const entries = readGamesList([
      { id: 1, name: "poe1", promo: { sort: 1, title: "a", startsAt: "2026-12-17T11:00:00Z", endsAt: "2026-12-17T13:00:00Z" } },
      { id: 2, name: "aion2", promo: { sort: 2, title: "b", startsAt: "2026-12-17T12:30:00Z" } },
      { id: 3, name: "pbz", promo: { sort: 3, title: "c" } },
    ]);
    const cases: Array<[at: string, want: string | null]> = [
      ["2026-12-17T10:00:00Z", "2026-12-17T11:00:00Z"],
      ["2026-12-17T12:00:00Z", "2026-12-17T12:30:00Z"],
      ["2026-12-17T12:30:00Z", "2026-12-17T13:00:00Z"],
      ["2026-12-17T13:00:00Z", null],
    ];
    for (const [at, want] of cases) expect(nextPromoChange(entries, Date.parse(at)), at).toBe(want === null ? null : Date.parse(want));
  });
});

describe("install facts", () => {
  it("formats sizes and last play", () => {
    // The size rule's rows are the dictionary's (i18n/t.test.ts).
    expect(formatSize(1073741823)).toBe("1024 MB");
    const now = new Date(2026, 11, 17, 9, 0);
    const at = (y: number, m: number, d: number, h = 23) => new Date(y, m, d, h, 0).getTime() / 1000;
    expect(formatLastPlayed(at(2026, 11, 17, 1), now)).toBe("今天玩过");
    expect(formatLastPlayed(at(2026, 11, 16), now)).toBe("昨天玩过");
    expect(formatLastPlayed(at(2026, 10, 17), now)).toBe("30 天前玩过");
    expect(formatLastPlayed(at(2026, 10, 16), now)).toBe("11-16 玩过");
    expect(formatLastPlayed(at(2025, 0, 2), now)).toBe("2025-01-02 玩过");
    expect(factsFolderKey("\\\\?\\D:\\Games\\PoE\\")).toBe("d:/games/poe");
    expect(factsFolderKey("\\\\?\\UNC\\srv\\share\\Game")).toBe("//srv/share/game");
  });
});

describe("my games", () => {
  it("pins, uses and removes entries, and orders pinned then newest use", () => {
    let clock = 100;
    const storage = new MemoryStorage();
    const mine = createMyGames(storage, () => clock++);
    mine.add("poe1", 5);
    mine.use("lostark", 1);
    mine.use("aion2", 9003);
    mine.pin("aion2", 9003, true);
    expect(mine.ordered().map((e) => `${e.game}:${e.pinned}`)).toEqual(["aion2:true", "poe1:true", "lostark:false"]);
    // Unpinning a game never launched removes it; a launched one stays unpinned.
    mine.pin("poe1", 5, false);
    mine.pin("aion2", 9003, false);
    expect(mine.ordered().map((e) => `${e.game}:${e.pinned}`)).toEqual(["aion2:false", "lostark:false"]);
    mine.remove("lostark", 1);
    expect(readMyGames(storage).entries.map((e) => e.game)).toEqual(["aion2"]);
  });

  it("adds VevidovORO once when the back end counts mods of an earlier version", async () => {
    const counted = recordedAnswer<number>("mods_legacy_pbz_count", "counted");
    const none = recordedAnswer<number>("mods_legacy_pbz_count", "none");
    const unreadable = recordedAnswer<null>("mods_legacy_pbz_count", "unreadable");
    const cases: { name: string; answer: () => Promise<unknown>; held?: boolean; entries: string[]; checked: boolean; asked: boolean }[] = [
      { name: "counted", answer: () => Promise.resolve(counted), entries: ["pbz:9031:migrated:false:used"], checked: true, asked: true },
      { name: "none", answer: () => Promise.resolve(none), entries: [], checked: true, asked: true },
      { name: "unreadable", answer: () => Promise.resolve(unreadable), entries: [], checked: false, asked: true },
      { name: "already held", answer: () => Promise.resolve(counted), held: true, entries: ["pbz:9031:user:true:unused"], checked: true, asked: false },
    ];
    for (const c of cases) {
      const storage = new MemoryStorage();
      const mine = createMyGames(storage, () => 7);
      if (c.held) mine.add("pbz", 9031);
      let asked = 0;
      const count = () => {
        asked += 1;
        return c.answer();
      };
      await checkLegacyPbzMods(mine, count);
      const shown = readMyGames(storage);
      expect(shown.entries.map((e) => `${e.game}:${e.regionId}:${e.source}:${e.pinned}:${e.usedAt === null ? "unused" : "used"}`), c.name).toEqual(c.entries);
      expect(shown.legacyPbzModsChecked, c.name).toBe(c.checked);
      expect(asked > 0, c.name).toBe(c.asked);
      // Once done, a later start asks nothing again.
      await checkLegacyPbzMods(mine, count);
      expect(asked, c.name).toBe(c.asked ? (c.checked ? 1 : 2) : 0);
    }
  });

  it("migrates a version-1 list with every entry pinned and never used, dropping duplicates", () => {
    const storage = new MemoryStorage();
    storage.setItem(MY_GAMES_KEY, JSON.stringify({ version: 1, entries: [{ game: "poe1", regionId: 5, usedAt: 9 }, { game: "poe1", regionId: 5 }, { game: 3 }] }));
    expect(readMyGames(storage).entries).toEqual([{ game: "poe1", regionId: 5, addedAt: 0, source: "user", pinned: true, usedAt: null }]);
  });
});

const steamPath = "D:\\SteamLibrary\\steamapps\\common\\Path of Exile";

function candidate(path: string, extra: Partial<CheckedCandidate> = {}): CheckedCandidate {
  return { ...readCandidates(foundInstalls([{ path, source: "steam" }]))[0]!, check: { valid: true }, region: 5, ...extra };
}

describe("install candidates and leads", () => {
  it("reads sources, platforms and folder keys", () => {
    // The last entry, one the finder never writes, goes to the reader itself.
    const [a, b, c] = readCandidates([
      ...(foundInstalls([
        { path: steamPath, source: "registry" },
        { path: "E:/Games/PoE/", source: "foo", platformName: "官方" },
        { path: "C:\\WeGame\\x", source: "wegame" },
      ]) as unknown[]),
      { label: "no path" },
    ]);
    expect([effectiveSource(a!), platformName(a!)]).toEqual(["steam", "Steam"]);
    expect([b!.source, platformName(b!)]).toEqual(["manual", "官方"]);
    expect(platformName(c!)).toBe("WeGame");
    expect(folderKey("E:/Games/PoE/")).toBe("e:\\games\\poe");
    expect(readLeads([...(foundLeads([{ id: "l", source: "foo", reason: "noGameFiles" }]) as unknown[]), { id: "m", reason: "other" }]).map((l) => l.source)).toEqual(["shortcut"]);
    expect(topLeadReason(["targetMissing", "launcherOnly", "noGameFiles"])).toBe("noGameFiles");
  });

  it("labels options by drive, or by two segments with a hint", () => {
    const two = optionLabels([
      { path: "D:\\Steam\\steamapps\\common\\PoE", platform: "Steam", regionName: "国际服Steam", verified: true },
      { path: "E:\\Steam\\steamapps\\common\\PoE", platform: "Steam", regionName: "国际服Steam", verified: false },
    ]);
    expect(two.map((l) => [l.label, l.hint])).toEqual([
      ["国际服Steam · D 盘", "common"],
      ["E 盘", "common"],
    ]);
    const same = optionLabels([
      { path: "D:\\A\\PoE", platform: "Steam", regionName: "国际服", verified: true },
      { path: "D:\\B\\PoE", platform: "Steam", regionName: "国际服", verified: true },
    ]);
    expect(same.map((l) => [l.label, l.placeLabel, l.hint])).toEqual([
      ["Steam · 国际服 · A\\PoE", "Steam · A\\PoE", "A"],
      ["Steam · 国际服 · B\\PoE", "Steam · B\\PoE", "B"],
    ]);
  });
});

describe("install target view", () => {
  const regions = BUILT_IN_REGIONS.poe1;
  const page = { regionId: 5, regionName: "国际服Steam" };
  const flow = (extra: Partial<TargetFlow>): TargetFlow => ({ regionId: 5, regionName: "国际服Steam", busyTask: false, detecting: false, path: null, candidates: [], ...extra });
  const lead = readLeads(foundLeads([{ id: "l1", reason: "noGameFiles", source: "shortcut", label: "快捷方式" }]))[0]!;
  const missing = readLeads(foundLeads([{ id: "l2", reason: "targetMissing" }]))[0]!;

  it("turns the flow into one of the situations with its confidence tier", () => {
    const cases: Array<[string, Partial<TargetFlow>, readonly typeof lead[], boolean, string, string]> = [
      ["other region busy", { regionId: 2, busyTask: true }, [], false, "waitBusy", "none"],
      ["detecting", { detecting: true }, [], false, "searching", "none"],
      ["one verified", { path: steamPath, candidates: [candidate(steamPath)] }, [], false, "one", "confident"],
      ["one unverified", { path: steamPath, candidates: [candidate(steamPath, { region: null })] }, [], false, "one", "unverified+confirm"],
      ["invalid", { path: steamPath, candidates: [candidate(steamPath, { check: { valid: false, reason: "missingGameFiles" } })] }, [], false, "invalid", "problem:invalidDir"],
      ["many", { candidates: [candidate("D:\\a"), candidate("E:\\b")] }, [], false, "many", "unverified"],
      ["none unverified", { candidates: [candidate("D:\\a", { region: null })] }, [], false, "none", "unverified"],
      ["lead", {}, [lead], false, "lead", "problem:noDir"],
      ["missing target only", {}, [missing], false, "none", "problem:noDir"],
      ["other region chosen", { path: "D:\\x", candidates: [candidate("D:\\x", { region: 2 }), candidate(steamPath)] }, [], false, "many", "problem:otherRegion"],
      ["taiwan chosen", { path: "D:\\x", candidates: [candidate("D:\\x", { region: "tw" })] }, [], false, "none", "problem:otherRegion"],
      ["running, doubtful folder", { path: steamPath, candidates: [candidate(steamPath, { region: null })] }, [], true, "one", "problem:gameRunning"],
      ["running, no folder", {}, [], true, "none", "problem:gameRunning"],
      ["running, confident folder", { path: steamPath, candidates: [candidate(steamPath)] }, [], true, "one", "confident"],
    ];
    for (const [name, f, leads, running, kind, tier] of cases) {
      const { view, status } = buildTargetView(flow(f), page, regions, leads, running);
      const shown = status === null ? "none" : status.tier === "problem" ? `problem:${status.problem.kind}` : status.tier === "unverified" ? (status.canConfirm ? "unverified+confirm" : "unverified") : status.tier;
      expect([view.kind, shown], name).toEqual([kind, tier]);
    }
    const tw = buildTargetView(flow({ path: "D:\\x", candidates: [candidate("D:\\x", { region: "tw" })] }), page, regions, [], false).status;
    expect(tw).toEqual({ tier: "problem", problem: { kind: "otherRegion", regionId: null, regionName: "台服", platformName: "Steam" } });
  });

  it("works with the chosen folder, else the one usable folder of the region", () => {
    const cases: Array<[string, string | null, CheckedCandidate[], string | null]> = [
      ["chosen wins", "D:\\mine", [candidate(steamPath)], "D:\\mine"],
      ["only compatible", null, [candidate(steamPath), candidate("D:\\x", { region: 2 })], steamPath],
      ["two compatible", null, [candidate(steamPath), candidate("E:\\b")], null],
      ["only unverified", null, [candidate(steamPath, { region: null })], null],
      ["only invalid", null, [candidate(steamPath, { check: { valid: false, reason: "notFound" } })], null],
      ["nothing found", null, [], null],
    ];
    for (const [name, chosen, found, expected] of cases) expect(workingFolder(chosen, found, 5), name).toBe(expected);
  });

  it("resolves a region by hint, client or the only region", () => {
    const [hinted, steam, plain] = readCandidates(foundInstalls([
      { path: "a", source: "manual", regionHint: { key: "intl" } },
      { path: "b", source: "steam" },
      { path: "c", source: "manual" },
    ]));
    expect(resolveRegion(hinted!, BUILT_IN_REGIONS.torchlightInfinite)).toBe(9022);
    expect(resolveRegion(steam!, BUILT_IN_REGIONS.poe2)).toBe(9011);
    expect(resolveRegion(plain!, BUILT_IN_REGIONS.pbz)).toBe(9031);
    expect(resolveRegion(plain!, BUILT_IN_REGIONS.poe1)).toBeNull();
    expect(resolveRegion(readCandidates(foundInstalls([{ path: "t", regionHint: { key: "tw" } }]))[0]!, BUILT_IN_REGIONS.lostark)).toBe("tw");
  });
});

describe("install target details", () => {
  it("labels leads and invalid folders by their source and shortcut", () => {
    const [viaShortcut, bareShortcut, vkRecord, vkLink, other] = readLeads(foundLeads([
      { id: "1", reason: "noGameFiles", source: "shortcut", label: "x", evidence: [{ label: "快捷方式", value: "C:\\Users\\me\\Desktop\\Lost Ark.lnk" }] },
      { id: "2", reason: "noGameFiles", source: "shortcut", label: "它自己的名字" },
      { id: "3", reason: "noGameFiles", source: "vkplay", label: "x" },
      { id: "4", reason: "launcherOnly", source: "vkplay", label: "x", evidence: [{ label: "快捷方式", value: "D:/VK/TL.url" }] },
      { id: "5", reason: "launcherOnly", source: "epic", label: "Epic 记录" },
    ]));
    expect([viaShortcut, bareShortcut, vkRecord, vkLink, other].map((l) => leadLabel(l!))).toEqual([
      { key: "target.lead.label.shortcut", name: "Lost Ark" },
      { text: "它自己的名字" },
      { key: "target.lead.label.vkplayRecord", name: null },
      { key: "target.lead.label.vkplay", name: "TL" },
      { text: "Epic 记录" },
    ]);
    expect(invalidCandidateLabel({ path: "E:\\Games\\LOST ARK\\", evidence: [] })).toEqual({ text: "LOST ARK" });
    expect(invalidCandidateLabel({ path: "E:\\x", evidence: [{ label: "快捷方式", value: "a/b/命运方舟.LNK" }] })).toEqual({ key: "target.lead.label.shortcut", name: "命运方舟" });
  });

  it("lists the diagnostics in their order and copies them a line each", () => {
    const [chosenRaw] = readCandidates(foundInstalls([
      { path: steamPath, source: "steam", regionHint: { key: "steam", basis: "Steam 应用清单" }, evidence: [{ label: "Steam 应用清单", value: "appmanifest_238960.acf" }] },
    ]));
    const chosen: CheckedCandidate = { ...chosenRaw!, check: { valid: true }, region: 5 };
    const candidates: CheckedCandidate[] = [chosen, candidate("E:\\b", { region: null }), candidate("F:\\c", { region: 2 }), candidate("G:\\d", { check: { valid: false, reason: "notFound" } })];
    const lead = readLeads(foundLeads([{ id: "l", reason: "noGameFiles", source: "shortcut", label: "快捷方式", evidence: [{ label: "快捷方式", value: "Desktop/PoE.lnk" }] }]))[0]!;
    const lines = targetDiagnostics({
      chosen,
      regionVia: "inferred",
      regionName: "国际服Steam",
      candidates,
      regionId: 5,
      leads: [lead],
      leadText: () => "快捷方式「PoE」",
      invalidText: () => "d",
      t: (key, params) => t(key, params) ?? key,
    });
    expect(lines).toEqual([
      { label: "路径", value: steamPath },
      { label: "来源", value: "Steam（自动找到）" },
      { label: "区服", value: "国际服Steam（自动判断：Steam 应用清单）" },
      { label: "候选", value: "1 个相容，1 个没确认区服，1 个属于别的区服（已排除）" },
      { label: "Steam 应用清单", value: "appmanifest_238960.acf" },
      { label: "线索", value: "快捷方式「PoE」 · Desktop/PoE.lnk" },
      { label: "没通过校验", value: "d · G:\\d" },
    ]);
    expect(diagnosticsText(lines.slice(0, 2))).toBe(`路径：${steamPath}\n来源：Steam（自动找到）`);
    expect(targetDiagnostics({ chosen: null, regionVia: "user", regionName: null, candidates: [], regionId: 5, leads: [], leadText: () => "", invalidText: () => "", t: (k, p) => t(k, p) ?? k })).toEqual([
      { label: "候选", value: "0 个相容，0 个没确认区服，0 个属于别的区服（已排除）" },
    ]);
  });
});
