import { useEffect } from "react";
import { useStore } from "zustand";
import { t } from "../i18n/t";
import type { ContentRow, OpenSurface, PlatformSurfaces, SurfaceKind } from "./platformSurfaces";

function Rows({ rows }: { rows: ContentRow[] }) {
  return (
    <div className="block-surface-rows">
      {rows.map((row, i) =>
        row.type === "text" ? (
          <p key={i}>{row.text}</p>
        ) : row.type === "list" ? (
          <ul key={i}>
            {row.items.map((item, j) => (
              <li key={j}>{item}</li>
            ))}
          </ul>
        ) : (
          <dl key={i}>
            {row.rows.map((r, j) => (
              <div key={j}>
                <dt>{r.label}</dt>
                <dd>{r.value}</dd>
              </div>
            ))}
          </dl>
        ),
      )}
    </div>
  );
}

function Surface({ kind, open, surfaces, gold }: { kind: SurfaceKind; open: OpenSurface; surfaces: PlatformSurfaces; gold: boolean }) {
  const { request } = open;
  const primaryLabel = request.primaryLabel ?? (request.confirm ? t("common.confirm") : null);
  const outlineLabel =
    request.alternativeLabel ?? request.cancelLabel ?? (request.confirm ? t("common.cancel") : t("common.close"));
  return (
    <div
      className={kind === "drawer" ? "block-surface block-surface-drawer" : "block-surface block-surface-dialog"}
      role="dialog"
      aria-modal={kind === "dialog"}
      aria-label={request.title}
      data-block-surface={kind}
    >
      <header>
        <h2>{request.title}</h2>
        <button type="button" aria-label={t("common.close") ?? ""} onClick={() => surfaces.answer(kind, "dismiss")}>
          ×
        </button>
      </header>
      <Rows rows={request.content} />
      <footer>
        {primaryLabel ? (
          <button type="button" className={gold ? "block-surface-button block-surface-button--gold" : "block-surface-button"} onClick={() => surfaces.answer(kind, "primary")}>
            {primaryLabel}
          </button>
        ) : null}
        <button
          type="button"
          className="block-surface-button block-surface-button--outline"
          onClick={() => surfaces.answer(kind, request.alternativeLabel ? "alternative" : "dismiss")}
        >
          {outlineLabel}
        </button>
      </footer>
    </div>
  );
}

/** The drawer, dialog and toast a block page opened, drawn by the host. */
export function BlockSurfaces({ surfaces }: { surfaces: PlatformSurfaces }) {
  const state = useStore(surfaces.store);
  // The page hears of a primary state only once it is on screen.
  useEffect(() => {
    surfaces.drawn(state.primary.revision);
  }, [surfaces, state.primary.revision]);
  useEffect(() => {
    const observer = new MutationObserver(() => surfaces.appDialogsChanged());
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["open", "data-state", "role"] });
    return () => observer.disconnect();
  }, [surfaces]);
  if (state.hidden) return null;
  const gold = state.acknowledged === state.primary.revision;
  return (
    <>
      {state.drawer ? <Surface kind="drawer" open={state.drawer} surfaces={surfaces} gold={gold} /> : null}
      {state.dialog ? (
        <div className="block-surface-backdrop" data-block-surface="backdrop">
          <Surface kind="dialog" open={state.dialog} surfaces={surfaces} gold={gold} />
        </div>
      ) : null}
      {state.toast ? (
        <div className={`block-toast block-toast-${state.toast.tone}`} role="status" data-block-surface="toast">
          {state.toast.message}
        </div>
      ) : null}
    </>
  );
}
