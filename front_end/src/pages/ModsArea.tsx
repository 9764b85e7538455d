import { useEffect, useMemo, useRef, useState } from "react";
import { ChevronRight } from "lucide-react";
import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { useSettingsDialog } from "../app/dialogs";
import { consent } from "../app/services";
import { signIn } from "../auth";
import { Button } from "../components/ui/Button";
import { Dialog } from "../components/ui/Dialog";
import { Notice } from "../components/ui/Notice";
import { Progress } from "../components/ui/Progress";
import { Switch } from "../components/ui/Switch";
import { grantsScope } from "../flows/consent";
import type { RuntimeRecord } from "../game/launch";
import { t } from "../i18n/t";
import { invoke } from "../ipc/core";
import { onEvent } from "../ipc/event";
import { openExternal } from "../ipc/shell";
import { factsFolderKey } from "../library/facts";
import { pbzModsCatalog, usePbzModsCatalog } from "../mods";
import { createModsController, type ModAction, type ModRow, type ModsController, type ModsState } from "../mods/modsController";
import {
  featuredItems,
  gridColumns,
  gridOrder,
  gridPage,
  installRefusedByRow,
  isFailure,
  isWorking,
  legacyConflict,
  openableSourceAddress,
  readCatalogItem,
  sizeText,
  statusLine,
  switchDisabled,
  type CatalogItem,
  type Line,
} from "../mods/modsView";
import "./mods.css";

const GAME = "pbz";
const text = (key: string, params?: Record<string, unknown>) => t(key, params) ?? key;

/** Makes the controller of a folder; tests hand in their own. */
export function pbzModsController(folder: string, catalog: () => readonly CatalogItem[]): ModsController {
  return createModsController({
    invoke: (c, a) => invoke(c, a),
    listen: (event, handler) => onEvent(event, handler),
    game: GAME,
    root: folder,
    consentGranted: () => grantsScope(consent.store.getState().acceptedVersion, "mods.community"),
    catalog,
    sameFolder: (a, b) => factsFolderKey(a) === factsFolderKey(b),
  });
}

// One image per digest is fetched at a time; only image data addresses are shown.
const images = new Map<string, Promise<string | null>>();
function imageOf(modId: string, index: number, sha256: string): Promise<string | null> {
  let got = images.get(sha256);
  if (!got) {
    got = invoke<unknown>("mods_catalog_image", { game: GAME, modId, index }).then(
      (a) => (typeof a === "string" && a.startsWith("data:image/") ? a : null),
      () => null,
    );
    got.then((a) => a === null && images.delete(sha256));
    images.set(sha256, got);
  }
  return got;
}

function ModImage({ item, index = 0, eager = false }: { item: CatalogItem; index?: number; eager?: boolean }) {
  const image = item.images[index];
  const box = useRef<HTMLDivElement>(null);
  const [src, setSrc] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    if (!image) return;
    let alive = true;
    const load = () => void imageOf(item.id, index, image.sha256).then((a) => alive && setSrc(a));
    if (eager || typeof IntersectionObserver === "undefined" || !box.current) {
      load();
      return () => {
        alive = false;
      };
    }
    const seen = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) {
        seen.disconnect();
        load();
      }
    });
    seen.observe(box.current);
    return () => {
      alive = false;
      seen.disconnect();
    };
  }, [item.id, index, image, eager]);
  return (
    <div className="mod-image" ref={box}>
      {/* Bytes the web view cannot decode are a failed picture too: the failure text, never a broken mark. */}
      {src ? <img src={src} alt="" onError={() => setSrc(null)} /> : src === null ? <span className="muted">{text("mods.gallery.failed")}</span> : null}
    </div>
  );
}

function LineText({ line }: { line: Line | null }) {
  if (!line) return null;
  return <p className={`mod-line mod-line--${line.tone}`}>{line.text}</p>;
}

export interface ModsAreaProps {
  folder: string | null;
  gameRunning: boolean;
  runtime: RuntimeRecord | null;
  /** For tests: the controller of a folder. */
  makeController?: typeof pbzModsController;
}

/** The community mods of the VevidovORO page: the installed mods and the signed catalogue. */
export function ModsArea({ folder, gameRunning, runtime, makeController = pbzModsController }: ModsAreaProps) {
  const rawCatalog = usePbzModsCatalog((s) => s.mods);
  const catalogLoading = usePbzModsCatalog((s) => s.loading);
  const catalogNotice = usePbzModsCatalog((s) => s.notice);
  const items = useMemo(() => (rawCatalog ?? []).map(readCatalogItem).filter((i): i is CatalogItem => i !== null), [rawCatalog]);
  const itemsRef = useRef(items);
  itemsRef.current = items;
  const controller = useMemo(() => (folder ? makeController(folder, () => itemsRef.current) : null), [folder, makeController]);
  const acceptedVersion = useStore(consent.store, (s) => s.acceptedVersion);
  const consentScope = grantsScope(acceptedVersion, "mods.community");

  useEffect(() => {
    void pbzModsCatalog.load("page");
  }, []);

  // Connected while the page shows the folder; leaving it drops the answers of this connection.
  useEffect(() => {
    if (!controller) return;
    void controller.connect().catch(() => {});
    const onFocus = () => void controller.readStatus();
    window.addEventListener("focus", onFocus);
    return () => {
      window.removeEventListener("focus", onFocus);
      controller.disconnect();
    };
  }, [controller]);

  // The visit, a new catalogue or the game starting or stopping: the back end checks again.
  useEffect(() => {
    if (!controller || !folder) return;
    void consent.ensureConsentSynced().catch(() => {});
    void invoke("runtime_check", { game: GAME, root: folder }).catch(() => {});
    void controller.readStatus();
  }, [controller, folder, rawCatalog, gameRunning]);

  // A newly accepted agreement that covers the mods, or a completed consent
  // step, is told to the back end, then the status is read again: once per
  // acceptance, counted again when the consent dialog opens.
  const completed = useStore(signIn, (st) => st.consentStepCompleted);
  const consentOpen = useStore(signIn, (st) => st.signinModalVisible && st.signinModalMode === "consent");
  const seen = useRef({ accepted: acceptedVersion, completed, handled: false });
  useEffect(() => {
    if (consentOpen) seen.current.handled = false;
  }, [consentOpen]);
  useEffect(() => {
    const last = seen.current;
    const changed = acceptedVersion !== last.accepted || completed > last.completed;
    last.accepted = acceptedVersion;
    last.completed = completed;
    if (!changed || !controller || !consentScope || last.handled) return;
    last.handled = true;
    void consent
      .ensureConsentSynced(true)
      .catch(() => {})
      .then(() => controller.afterConsent());
  }, [acceptedVersion, completed, consentScope, controller]);

  return (
    <section className="mods-area" aria-label={text("mods.installed")}>
      {controller ? <Installed controller={controller} items={items} gameRunning={gameRunning} runtime={runtime} consentScope={consentScope} /> : null}
      <Catalogue controller={controller} items={items} loading={catalogLoading} failed={rawCatalog === null && catalogNotice !== null} consentScope={consentScope} />
      <p className="muted mods-area__preparing">{text("mods.preparing")}</p>
    </section>
  );
}

// Without a folder there is no controller; its parts read this empty state.
const NO_FOLDER = createStore<ModsState>()(() => ({ status: "loading", report: null, jobs: {}, errors: {}, notices: {}, running: null, dialog: null }));

function useMods(controller: ModsController | null) {
  return useStore(controller?.store ?? NO_FOLDER);
}

function nameFrom(items: readonly CatalogItem[], rows: readonly ModRow[]) {
  return (id: string) => items.find((i) => i.id === id)?.name ?? rows.find((r) => r.modId === id)?.name ?? null;
}

function Installed({ controller, items, gameRunning, runtime, consentScope }: { controller: ModsController; items: CatalogItem[]; gameRunning: boolean; runtime: RuntimeRecord | null; consentScope: boolean }) {
  const s = useMods(controller);
  const [menu, setMenu] = useState(false);
  const [details, setDetails] = useState<string | null>(null);
  const rows = (s.report?.rows ?? []).filter((r) => r.installedVersion !== null);
  const allRows = s.report?.rows ?? [];
  const nameOf = nameFrom(items, allRows);
  const consentNeeded = !consentScope || allRows.some((r) => r.reason === "consent");
  const busy = s.running !== null || Object.values(s.jobs).some((j) => j.phase === "recovering");
  const ready = s.status === "ready";
  const runningId = s.running ? (s.running.kind === "replace" ? s.running.original.id : s.running.id) : undefined;
  const runningKind = s.running ? (s.running.kind === "replace" ? s.running.original.kind : s.running.kind) : null;
  const recovering = Object.entries(s.jobs).find(([, j]) => j.phase === "recovering")?.[0];
  const writeNotice = recovering
    ? text("mods.writeBlocked.recovery", { name: nameOf(recovering) ?? text("mods.other") })
    : runningKind === "update" && runningId
      ? text("mods.writeBlocked.update", { name: nameOf(runningId) ?? text("mods.other") })
      : runningKind === "install" && runningId
        ? text("mods.writeBlocked.install", { name: nameOf(runningId) ?? text("mods.other") })
        : null;
  const blocking = [...new Set(allRows.map((r) => r.reason).filter((r): r is string => r === "foreignRuntime" || r === "foreignDwmapi" || r === "buildNotListed"))];
  const act = (action: ModAction) => controller.request(action);
  const retry = () => {
    void pbzModsCatalog.load("page");
    void invoke("runtime_check", { game: GAME, root: controller.root }).catch(() => {});
    void controller.readStatus();
  };

  return (
    <div className="mods-installed">
      <header className="mods-section__head">
        <h2>
          {text("mods.installed")} <span className="muted">{rows.length > 0 ? rows.length : text("mods.none")}</span>
        </h2>
        {rows.length > 0 ? (
          <div className="mods-menu">
            <Button variant="ghost" size="sm" aria-expanded={menu} onClick={() => setMenu(!menu)}>
              {text("mods.more")}
            </Button>
            {menu ? (
              <div className="mods-menu__list" role="menu">
                <Button variant="ghost" size="sm" role="menuitem" disabled={busy || !ready} onClick={() => (setMenu(false), act({ kind: "disableAll" }))}>
                  {text("mods.disableAll")}
                </Button>
                <Button variant="ghost" size="sm" role="menuitem" disabled={busy || !ready} onClick={() => (setMenu(false), act({ kind: "removeAll" }))}>
                  {text("mods.removeAll")}
                </Button>
              </div>
            ) : null}
          </div>
        ) : null}
      </header>
      {gameRunning && allRows.some((r) => r.reason === "gameRunning" || r.state === "pending") ? <Notice tone="warning">{text("mods.gameRunning")}</Notice> : null}
      {writeNotice ? <Notice>{writeNotice}</Notice> : null}
      {consentNeeded ? (
        <Notice tone="warning" action={<Button size="sm" onClick={() => signIn.getState().openConsentStep()}>{text("mods.consent.view")}</Button>}>{text("mods.reason.consent")}</Notice>
      ) : null}
      {s.status === "loading" ? <p className="muted">{text("mods.status.loading")}</p> : null}
      {s.status === "failed" ? (
        <Notice
          tone="destructive"
          action={
            <Button size="sm" onClick={retry}>
              {text("hub.retry")}
            </Button>
          }
        >
          {text("mods.status.failed")}
        </Notice>
      ) : null}
      {blocking.map((reason) => (
        <Notice key={reason} tone={reason === "buildNotListed" ? "warning" : "destructive"}>
          {text(`mods.reason.${reason}`)}
          {reason !== "buildNotListed" && runtime?.detail?.message ? (
            <span className="mods-files">
              {" "}
              {text("runtime.files")}: {runtime.detail.message}
            </span>
          ) : null}
        </Notice>
      ))}
      <ul className="mods-rows">
        {rows.map((row) => {
          const item = items.find((i) => i.id === row.modId);
          const job = s.jobs[row.modId];
          const error = s.errors[row.modId];
          const retry = isFailure(job) && job?.retryAction;
          return (
            <li key={row.modId} className="mods-row" data-mod={row.modId}>
              {item ? <ModImage item={item} /> : <div className="mod-image" />}
              <div className="mods-row__body">
                <strong>{nameOf(row.modId) ?? row.modId}</strong>
                <LineText line={statusLine(row, job, error, nameOf, item?.version)} />
                {job?.phase === "downloading" && job.percent !== undefined ? <Progress value={job.percent} /> : null}
                {s.notices[row.modId] ? <p className="muted">{s.notices[row.modId]}</p> : null}
              </div>
              <div className="mods-row__actions">
                {row.hasUpdate ? (
                  <Button size="sm" disabled={busy || !ready || isWorking(job)} onClick={() => act({ kind: "update", id: row.modId })}>
                    {text("tool.ext.update")}
                  </Button>
                ) : null}
                {row.reason === "needsLanternhallUpdate" ? (
                  <Button size="sm" variant="outline" onClick={() => useSettingsDialog.getState().setOpen(true)}>
                    {text("settings.update.check")}
                  </Button>
                ) : null}
                {row.reason === "consent" ? (
                  <Button size="sm" variant="outline" onClick={() => signIn.getState().openConsentStep()}>
                    {text("mods.consent.view")}
                  </Button>
                ) : null}
                {retry ? (
                  <Button size="sm" disabled={busy} onClick={() => act(job.retryAction!)}>
                    {text("tool.ext.retry")}
                  </Button>
                ) : (
                  <Switch
                    aria-label={text("mods.enable")}
                    checked={row.desiredEnabled}
                    busy={runningId === row.modId}
                    disabled={switchDisabled({ busy, ready, consent: consentScope, row, job, error })}
                    onCheckedChange={(enabled) => act({ kind: "enable", id: row.modId, enabled })}
                  />
                )}
                <Button variant="ghost" size="icon" aria-label={text("mods.details")} onClick={() => setDetails(row.modId)}>
                  <ChevronRight aria-hidden="true" />
                </Button>
              </div>
            </li>
          );
        })}
      </ul>
      <ModsDialogs controller={controller} />
      {details ? <Details controller={controller} id={details} items={items} consentScope={consentScope} onClose={() => setDetails(null)} /> : null}
    </div>
  );
}

function ModsDialogs({ controller }: { controller: ModsController }) {
  const dialog = useStore(controller.store, (s) => s.dialog);
  if (!dialog) return null;
  return (
    <Dialog
      open
      onOpenChange={(open) => !open && controller.choose(null)}
      title={dialog.title}
      description={dialog.body}
      footer={
        <>
          <Button variant="outline" onClick={() => controller.choose(null)}>
            {text("common.cancel")}
          </Button>
          {dialog.choices.map((choice) => (
            <Button key={choice.label} variant={choice.destructive ? "destructive" : "default"} onClick={() => controller.choose(choice)}>
              {choice.label}
            </Button>
          ))}
        </>
      }
    />
  );
}

function InstallButton({ controller, item, consentScope }: { controller: ModsController | null; item: CatalogItem; consentScope: boolean }) {
  const s = useMods(controller);
  if (!item.mirrored) {
    const target = item.originalUrl || item.pageUrl;
    return (
      <Button size="sm" variant="outline" disabled={!openableSourceAddress(target)} onClick={() => void openExternal(target).catch(() => {})}>
        {text("mods.source.button")}
      </Button>
    );
  }
  const row = s.report?.rows.find((r) => r.modId === item.id) ?? null;
  const job = s.jobs[item.id];
  if (row?.installedVersion) return <span className="muted">{text("mods.owned")}</span>;
  if (row?.pendingAction === "install" && !isFailure(job) && !isWorking(job)) return <span className="muted">{text("mods.pending.install")}</span>;
  const busy = s.running !== null || Object.values(s.jobs).some((j) => j.phase === "recovering");
  const disabled = busy || s.status !== "ready" || !controller || isWorking(job) || legacyConflict(row, s.errors[item.id]) || installRefusedByRow(row);
  const retry = isFailure(job) ? job?.retryAction : undefined;
  const label = isWorking(job) ? (statusLine(row, job, undefined, () => null)?.text ?? "") : retry ? text("tool.ext.retry") : text("tool.ext.install");
  return (
    <Button size="sm" disabled={disabled || (!consentScope && !retry)} onClick={() => controller?.request(retry ?? { kind: "install", id: item.id })}>
      {label}
    </Button>
  );
}

function Catalogue({ controller, items, loading, failed, consentScope }: { controller: ModsController | null; items: CatalogItem[]; loading: boolean; failed: boolean; consentScope: boolean }) {
  const s = useMods(controller);
  const grid = useRef<HTMLDivElement>(null);
  const [columns, setColumns] = useState(4);
  const [page, setPage] = useState(1);
  const [details, setDetails] = useState<string | null>(null);
  useEffect(() => {
    const measure = () => setColumns(gridColumns(grid.current?.clientWidth || 960));
    measure();
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, []);
  const installed = new Set((s.report?.rows ?? []).filter((r) => r.installedVersion !== null).map((r) => r.modId));
  const featured = featuredItems(items, installed);
  const shown = gridPage(gridOrder(items), columns, page);
  const nameOf = nameFrom(items, s.report?.rows ?? []);

  const tileNotice = (item: CatalogItem): Line | null => {
    if (!item.mirrored) return null;
    if (!controller) return { text: text("mods.root"), tone: "normal" };
    if (s.status === "loading") return { text: text("mods.status.loading"), tone: "normal" };
    if (s.status === "failed") return { text: text("mods.status.failed"), tone: "danger" };
    const row = s.report?.rows.find((r) => r.modId === item.id) ?? null;
    const job = s.jobs[item.id];
    if (isWorking(job) || (row?.installedVersion && !isFailure(job))) return null;
    if (!isFailure(job) && !row?.reason) return null;
    return statusLine(row, job, s.errors[item.id], nameOf);
  };

  return (
    <div className="mods-catalog">
      <header className="mods-section__head">
        <h2>
          {text("mods.catalog")} <span className="muted">{items.length}</span>
        </h2>
        <p className="muted">{text("mods.catalog.about")}</p>
      </header>
      {failed ? (
        <Notice tone="warning" action={<Button size="sm" onClick={() => void pbzModsCatalog.load("page")}>{text("hub.retry")}</Button>}>
          {text("mods.catalog.failed")}
        </Notice>
      ) : null}
      {loading && items.length === 0 ? <p className="muted">{text("mods.loading")}</p> : null}
      {featured.length > 0 ? <Carousel items={featured} drawerOpen={details !== null} onOpen={setDetails} /> : null}
      <h3>{text("mods.all")}</h3>
      <div className="mods-grid" ref={grid} style={{ gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))` }}>
        {shown.items.map((item) => (
          <article key={item.id} className="mods-tile" data-mod={item.id}>
            <button type="button" className="mods-tile__open" onClick={() => setDetails(item.id)}>
              <ModImage item={item} />
              <strong>{item.name}</strong>
            </button>
            <p className="muted">{[item.authors.join("、"), item.provider].filter(Boolean).join(" · ")}</p>
            <p>{item.summary}</p>
            <LineText line={tileNotice(item)} />
            <AdaptationBadge row={s.report?.rows.find((r) => r.modId === item.id) ?? null} />
            <InstallButton controller={controller} item={item} consentScope={consentScope} />
          </article>
        ))}
      </div>
      {shown.total > 1 ? (
        <nav className="mods-pages">
          <Button size="sm" variant="outline" disabled={shown.current <= 1} onClick={() => setPage(shown.current - 1)}>
            {text("mods.page.previous")}
          </Button>
          <span>{text("mods.page", { current: shown.current, total: shown.total })}</span>
          <Button size="sm" variant="outline" disabled={shown.current >= shown.total} onClick={() => setPage(shown.current + 1)}>
            {text("mods.page.next")}
          </Button>
        </nav>
      ) : null}
      {details ? <Details controller={controller} id={details} items={items} consentScope={consentScope} onClose={() => setDetails(null)} /> : null}
    </div>
  );
}

function AdaptationBadge({ row }: { row: ModRow | null }) {
  if (!row) return null;
  if (row.compatibility === "adapted") return <span className="badge badge--success">{text("mods.adapted")}</span>;
  if (row.compatibility === "incompatible") return <span className="badge badge--destructive">{text("mods.incompatible")}</span>;
  return null;
}

const CAROUSEL_MS = 8000;

function Carousel({ items, drawerOpen, onOpen }: { items: CatalogItem[]; drawerOpen: boolean; onOpen: (id: string) => void }) {
  const [index, setIndex] = useState(0);
  const [hovered, setHovered] = useState(false);
  const [clicked, setClicked] = useState(false);
  useEffect(() => {
    const timer = window.setInterval(() => {
      const reduced = typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
      if (hovered || clicked || drawerOpen || reduced || document.visibilityState !== "visible" || !document.hasFocus()) return;
      setIndex((i) => (i + 1) % items.length);
    }, CAROUSEL_MS);
    return () => window.clearInterval(timer);
  }, [items.length, hovered, clicked, drawerOpen]);
  const item = items[index % items.length]!;
  return (
    <div className="mods-carousel" onMouseEnter={() => setHovered(true)} onMouseLeave={() => setHovered(false)} onClick={() => setClicked(true)}>
      <h3>{text("mods.recommended")}</h3>
      <button type="button" className="mods-carousel__slide" onClick={() => onOpen(item.id)}>
        <ModImage item={item} eager />
        <strong>{item.name}</strong>
        <span className="muted">{item.summary}</span>
      </button>
    </div>
  );
}

/** The drawer's pictures: the cover is left out when there are more; arrows or A and D step, Enter or Space enlarges, Escape closes. */
function Gallery({ item }: { item: CatalogItem }) {
  const shown = item.images.length > 1 ? item.images.map((_, i) => i).slice(1) : [0];
  const [at, setAt] = useState(0);
  const [large, setLarge] = useState(false);
  const step = (by: number) => setAt((i) => (i + by + shown.length) % shown.length);
  const onKeyDown = (event: React.KeyboardEvent) => {
    const key = event.key.toLowerCase();
    if (key === "arrowleft" || key === "a") step(-1);
    else if (key === "arrowright" || key === "d") step(1);
    else if (key === "enter" || key === " ") setLarge(true);
    else if (key === "escape" && large) {
      event.stopPropagation();
      setLarge(false);
    } else return;
    event.preventDefault();
  };
  const index = shown[at % shown.length]!;
  return (
    <div className="mods-gallery" tabIndex={0} onKeyDown={onKeyDown} aria-label={item.name}>
      <ModImage item={item} index={index} eager />
      {shown.length > 1 ? <p className="muted">{text("mods.gallery.counter", { current: (at % shown.length) + 1, total: shown.length })}</p> : null}
      {large ? (
        <div className="mods-gallery__large" role="dialog" aria-modal="true">
          <ModImage item={item} index={index} eager />
          <p className="muted">{text("mods.gallery.keyboard")}</p>
        </div>
      ) : null}
    </div>
  );
}

function Details({ controller, id, items, consentScope, onClose }: { controller: ModsController | null; id: string; items: CatalogItem[]; consentScope: boolean; onClose: () => void }) {
  const s = useMods(controller);
  const item = items.find((i) => i.id === id);
  const row = s.report?.rows.find((r) => r.modId === id) ?? null;
  const job = s.jobs[id];
  const error = s.errors[id];
  const nameOf = nameFrom(items, s.report?.rows ?? []);
  const busy = s.running !== null || Object.values(s.jobs).some((j) => j.phase === "recovering");
  const ready = s.status === "ready";
  const title = item?.category === "tool" ? text("game.tools") : item?.category === "guide" ? text("mods.category.guide") : "Mod";
  const failed = isFailure(job);
  const close = () => {
    if (failed && s.report?.lastFailure && job?.phase !== "recovering") void controller?.dismissFailure();
    onClose();
  };
  const names = (list: readonly string[]) => list.map((m) => nameOf(m) ?? text("mods.other")).join("、");
  const link = (address: string, label: string) =>
    openableSourceAddress(address) ? (
      <Button variant="link" size="sm" onClick={() => void openExternal(address).catch(() => {})}>
        {label}
      </Button>
    ) : null;
  return (
    <Dialog open onOpenChange={(open) => !open && close()} title={title} className="mods-drawer">
      {item && item.images.length > 0 ? <Gallery item={item} /> : null}
      <h3>{item?.name ?? row?.name ?? id}</h3>
      {item?.authors.length ? <p className="muted">{text("mods.author", { authors: item.authors.join("、") })}</p> : null}
      <p className="muted">
        {[item?.version ?? row?.installedVersion, item?.size != null ? sizeText(item.size) : null].filter(Boolean).join(" · ")}
      </p>
      <LineText line={statusLine(row, job, error, nameOf, item?.version)} />
      <div className="mods-drawer__actions">
        {row?.installedVersion ? (
          <>
            {failed && job?.retryAction ? (
              <Button size="sm" disabled={busy} onClick={() => controller?.request(job.retryAction!)}>
                {text("tool.ext.retry")}
              </Button>
            ) : (
              <Switch
                aria-label={text("mods.enable")}
                checked={row.desiredEnabled}
                disabled={switchDisabled({ busy, ready, consent: consentScope, row, job, error })}
                onCheckedChange={(enabled) => controller?.request({ kind: "enable", id, enabled })}
              />
            )}
            {row.hasUpdate ? (
              <Button size="sm" disabled={busy || !ready} onClick={() => controller?.request({ kind: "update", id })}>
                {text("mods.update", { version: item?.version ?? "" })}
              </Button>
            ) : null}
            <Button size="sm" variant="destructive" disabled={busy || !ready} onClick={() => controller?.request({ kind: "remove", id })}>
              {text("tool.remove.action")}
            </Button>
            {row.compatibility === "unverified" && !row.unverifiedOverride ? (
              <Button size="sm" variant="outline" disabled={busy || !ready} onClick={() => controller?.request({ kind: "override", id })}>
                {text("mods.override")}
              </Button>
            ) : null}
          </>
        ) : item ? (
          <InstallButton controller={controller} item={item} consentScope={consentScope} />
        ) : null}
      </div>
      {item ? <p>{item.description || item.summary}</p> : null}
      {item ? (
        <dl className="mods-facts">
          {row ? (
            <>
              <dt>{text("mods.adaptation")}</dt>
              <dd>{text(`mods.compatibility.${row.compatibility}`)}</dd>
            </>
          ) : null}
          <dt>{text("mods.source")}</dt>
          <dd>
            {item.provider} {link(item.pageUrl, text("mods.source.open"))} {link(item.licenseUrl, text("mods.license"))}
          </dd>
          {item.mirrored ? (
            <>
              <dt>{text("mods.change")}</dt>
              <dd>{text("mods.change.inGame")}</dd>
            </>
          ) : null}
          {item.dependencies.some((d) => d.kind === "required") ? (
            <>
              <dt>{text("mods.requires")}</dt>
              <dd>{names(item.dependencies.filter((d) => d.kind === "required").map((d) => d.modId))}</dd>
            </>
          ) : null}
          {item.dependencies.some((d) => d.kind === "optional") ? (
            <>
              <dt>{text("mods.optional")}</dt>
              <dd>{names(item.dependencies.filter((d) => d.kind === "optional").map((d) => d.modId))}</dd>
            </>
          ) : null}
          {item.conflicts.length > 0 ? (
            <>
              <dt>{text("mods.conflicts")}</dt>
              <dd>{names(item.conflicts)}</dd>
            </>
          ) : null}
        </dl>
      ) : null}
      {failed && job?.raw ? <pre className="mods-raw">{job.raw}</pre> : null}
      {failed && error?.osCode != null ? <p className="muted">{text("runtime.osCode", { code: error.osCode })}</p> : null}
      {failed ? (
        <Button variant="outline" onClick={close}>
          {text("mods.close")}
        </Button>
      ) : null}
    </Dialog>
  );
}
