import { GAME_KEYS, GAME_NAMES, isGameKey, type GameKey } from "../app/games";

// The games list of the maker's API service (GET "games"): which games are
// live, their names, art and promotions.

export interface Promo {
  sort: number;
  title: string;
  subtitle?: string;
  tag?: string;
  cta?: string;
  regionId?: number;
  startsAt?: string;
  endsAt?: string;
}

export interface GameEntry {
  id: number;
  name: string;
  label: string | null;
  sort: number;
  icon: string | null;
  banner: string | null;
  cover: string | null;
  live: boolean;
  promo: Promo | null;
}

export type ListedKind = { kind: "game"; key: GameKey; entry: GameEntry } | { kind: "placeholder"; entry: GameEntry; message: string };

const CONTROL = /[\u0000-\u001f\u007f]/;
const DATE_TIME = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?(Z|[+-]\d{2}:\d{2})$/;

function text(value: unknown, max: number, required: boolean): string | undefined | null {
  if (value === undefined || value === null) return required ? null : undefined;
  if (typeof value !== "string" || CONTROL.test(value) || [...value].length > max) return null;
  if (required && value.trim() === "") return null;
  return value;
}

/** A real calendar moment in the promotion form, as milliseconds; null otherwise. */
export function promoMoment(value: string): number | null {
  const m = DATE_TIME.exec(value);
  if (!m) return null;
  const [year, month, day, hour, minute, second] = [m[1], m[2], m[3], m[4], m[5], m[6] ?? "0"].map(Number) as number[];
  if (month! < 1 || month! > 12 || hour! > 23 || minute! > 59 || second! > 59) return null;
  const days = new Date(Date.UTC(year!, month!, 0)).getUTCDate();
  if (day! < 1 || day! > days) return null;
  const ms = Date.parse(value);
  return Number.isNaN(ms) ? null : ms;
}

/** A promotion kept only when every rule holds; null (with a console warning) otherwise. */
export function readPromo(raw: unknown, warn: (message: string) => void = (m) => console.warn(m)): Promo | null {
  if (raw === undefined || raw === null) return null;
  const invalid = () => {
    warn("[games] invalid promo");
    return null;
  };
  if (typeof raw !== "object") return invalid();
  const p = raw as Record<string, unknown>;
  if (typeof p.sort !== "number" || !Number.isInteger(p.sort)) return invalid();
  const title = text(p.title, 20, true);
  const subtitle = text(p.subtitle, 40, false);
  const tag = text(p.tag, 6, false);
  const cta = text(p.cta, 6, false);
  if (title === null || subtitle === null || tag === null || cta === null) return invalid();
  if (p.regionId !== undefined && !(typeof p.regionId === "number" && Number.isSafeInteger(p.regionId))) return invalid();
  let starts: number | null = null;
  let ends: number | null = null;
  if (p.startsAt !== undefined && (typeof p.startsAt !== "string" || (starts = promoMoment(p.startsAt)) === null)) return invalid();
  if (p.endsAt !== undefined && (typeof p.endsAt !== "string" || (ends = promoMoment(p.endsAt)) === null)) return invalid();
  if (starts !== null && ends !== null && ends < starts) return invalid();
  const promo: Promo = { sort: p.sort, title: title! };
  if (subtitle !== undefined) promo.subtitle = subtitle;
  if (tag !== undefined) promo.tag = tag;
  if (cta !== undefined) promo.cta = cta;
  if (typeof p.regionId === "number") promo.regionId = p.regionId;
  if (typeof p.startsAt === "string") promo.startsAt = p.startsAt;
  if (typeof p.endsAt === "string") promo.endsAt = p.endsAt;
  return promo;
}

function optionalText(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

/** Reads the answer of GET "games"; a value that is not a list fails. */
export function readGamesList(data: unknown, warn?: (message: string) => void): GameEntry[] {
  if (!Array.isArray(data)) throw new Error("games 不是列表");
  const entries: GameEntry[] = [];
  for (const raw of data) {
    if (typeof raw !== "object" || raw === null) continue;
    const e = raw as Record<string, unknown>;
    if (typeof e.id !== "number" || typeof e.name !== "string") continue;
    entries.push({
      id: e.id,
      name: e.name,
      label: optionalText(e.label),
      sort: typeof e.sort === "number" ? e.sort : 0,
      icon: optionalText(e.icon),
      banner: optionalText(e.banner),
      cover: optionalText(e.cover),
      live: e.status === undefined || e.status === null || e.status === "live",
      promo: readPromo(e.promo, warn),
    });
  }
  return entries.sort((a, b) => a.sort - b.sort || a.id - b.id);
}

/** The list used until the service answers: the built-in keys in table order, all live. */
export function builtInGamesList(): GameEntry[] {
  return GAME_KEYS.map((key, index) => ({
    id: key === "gta6" ? 11 : index,
    name: key,
    label: null,
    sort: key === "gta6" ? 80 : index,
    icon: null,
    banner: null,
    cover: null,
    live: true,
    promo: null,
  }));
}

/** Each entry as a live game or a placeholder page with its message. */
export function classify(entries: readonly GameEntry[]): ListedKind[] {
  return entries.map((entry) => {
    if (entry.live && isGameKey(entry.name)) return { kind: "game", key: entry.name, entry };
    const message = entry.live ? "更新Lanternhall后就能用。" : "准备中，还没有内容。";
    return { kind: "placeholder", entry, message };
  });
}

export function displayName(entry: GameEntry): string {
  return entry.label ?? (isGameKey(entry.name) ? GAME_NAMES[entry.name] : entry.name);
}

/** The promotions whose window holds `now`, in order, at most 8. */
export function activePromos(entries: readonly GameEntry[], now: number): Array<{ entry: GameEntry; promo: Promo }> {
  return promosInWindow(entries, now).slice(0, 8);
}

function promosInWindow(entries: readonly GameEntry[], now: number): Array<{ entry: GameEntry; promo: Promo }> {
  return entries
    .filter((e): e is GameEntry & { promo: Promo } => e.promo !== null)
    .filter((e) => {
      const starts = e.promo.startsAt ? Date.parse(e.promo.startsAt) : Number.NEGATIVE_INFINITY;
      const ends = e.promo.endsAt ? Date.parse(e.promo.endsAt) : Number.POSITIVE_INFINITY;
      return starts <= now && now < ends;
    })
    .sort((a, b) => a.promo.sort - b.promo.sort || a.sort - b.sort || a.id - b.id)
    .map((entry) => ({ entry, promo: entry.promo }));
}

/** Where a promotion leads: a game page of one region, or a placeholder page. */
export type PromoTarget = { kind: "game"; game: GameKey; regionId: number } | { kind: "placeholder"; name: string };

/** A slide of the home page's promotions, from the games list or built in. */
export interface HomePromo {
  id: string;
  title: string;
  subtitle: string | null;
  tag: string | null;
  /** The button's text; none means the default "去看看". */
  cta: string | null;
  target: PromoTarget;
  /** The entry's banner, else its cover. */
  image: string | null;
  /** The entry's icon, drawn blurred when there is no image. */
  icon: string | null;
}

interface BuiltInPromo {
  id: string;
  game: GameKey;
  regionId: number;
  title: string;
  subtitle: string;
  tag: string;
  cta: string;
}

/** Shown only when the games list promotes nothing that can be opened. */
export const BUILT_IN_PROMOS: readonly BuiltInPromo[] = [
  { id: "gta6", game: "gta6", regionId: 9041, title: "GTA6 启动器", subtitle: "选好游戏文件夹，调好设置，存档自动备份", tag: "启动器", cta: "去看看" },
  { id: "pbz-mods", game: "pbz", regionId: 9031, title: "影之刃零 社区 Mod", subtitle: "几十款 Mod 一键安装，随时还原", tag: "社区 Mod", cta: "去看看" },
  { id: "aion2-open", game: "aion2", regionId: 9003, title: "永恒之塔2 DPS 工具", subtitle: "实时伤害统计，带技能明细", tag: "工具", cta: "去看看" },
  { id: "lostark-us", game: "lostark", regionId: 1, title: "命运方舟 美服汉化", subtitle: "Steam 版一键安装，随时还原", tag: "汉化", cta: "去安装" },
  { id: "tl-intl", game: "throneAndLiberty", regionId: 1, title: "王权与自由 国际服汉化", subtitle: "Steam 版一键安装，随时还原", tag: "汉化", cta: "去安装" },
  { id: "poe-steam", game: "poe1", regionId: 5, title: "流放之路 汉化", subtitle: "Steam 版、官方客户端都能装", tag: "汉化", cta: "去安装" },
];

/** Whether a game region is shown at all (its page can be opened). */
export type OfferedCheck = (game: GameKey, regionId: number) => boolean;

/** What the home page knows of a game's regions when it picks a promotion's target. */
export interface PromoRegions {
  offered: OfferedCheck;
  /** Whether a region id is one of the game's regions (its catalogue's, else the built-in ones). */
  belongs: (game: GameKey, regionId: number) => boolean;
  /** The game's entry region: remembered, else current, else the first. */
  entryRegion: (game: GameKey) => number | null;
  /** A built-in local region id (9001 and up) as the catalogue region of the same client, when there is one. */
  catalogueRegion: (game: GameKey, regionId: number) => number;
}

/**
 * The home page's promotions at `now`: those of the games list that can be
 * opened (VevidovORO's always lead to its one region, a placeholder entry's
 * to its placeholder page, any other to the promotion's region when it is
 * one of the game's, else the game's entry region, when offered), at most 8;
 * only when none remains, the built-in ones whose game is live and region
 * offered — GTA6's always, leading to its placeholder while GTA6 is not live.
 */
export function homePromos(entries: readonly GameEntry[], now: number, regions: PromoRegions): HomePromo[] {
  const listed: HomePromo[] = [];
  for (const { entry, promo } of promosInWindow(entries, now)) {
    let target: PromoTarget | null = null;
    if (!entry.live || !isGameKey(entry.name)) {
      target = { kind: "placeholder", name: entry.name };
    } else {
      const game = entry.name;
      const own = promo.regionId !== undefined && regions.belongs(game, promo.regionId) ? promo.regionId : null;
      const regionId = game === "pbz" ? 9031 : (own ?? regions.entryRegion(game));
      if (regionId !== null && regions.offered(game, regionId)) target = { kind: "game", game, regionId };
    }
    if (target === null) continue;
    listed.push({
      id: `backend-promo:${entry.id}`,
      title: promo.title,
      subtitle: promo.subtitle ?? null,
      tag: promo.tag ?? null,
      cta: promo.cta ?? null,
      target,
      image: entry.banner ?? entry.cover ?? null,
      icon: entry.icon,
    });
  }
  if (listed.length > 0) return listed.slice(0, 8);

  const live = (game: GameKey) => entries.find((e) => e.name === game && e.live) ?? null;
  return BUILT_IN_PROMOS.flatMap((p): HomePromo[] => {
    const entry = live(p.game);
    let target: PromoTarget;
    if (p.game === "gta6") {
      target = entry ? { kind: "game", game: "gta6", regionId: p.regionId } : { kind: "placeholder", name: "gta6" };
    } else {
      const regionId = p.regionId >= 9001 ? regions.catalogueRegion(p.game, p.regionId) : p.regionId;
      if (!entry || !regions.offered(p.game, regionId)) return [];
      target = { kind: "game", game: p.game, regionId };
    }
    return [{ id: p.id, title: p.title, subtitle: p.subtitle, tag: p.tag, cta: p.cta, target, image: entry?.banner ?? entry?.cover ?? null, icon: entry?.icon ?? null }];
  });
}

/**
 * The next moment after `now` at which a promotion of the list starts or
 * ends, so the home page can draw its slides again then; null when none is
 * ahead.
 */
export function nextPromoChange(entries: readonly GameEntry[], now: number): number | null {
  let next: number | null = null;
  for (const { promo } of entries) {
    if (promo === null) continue;
    for (const moment of [promo.startsAt, promo.endsAt]) {
      if (moment === undefined) continue;
      const at = Date.parse(moment);
      if (at > now && (next === null || at < next)) next = at;
    }
  }
  return next;
}
