import { useStore } from "zustand";
import type { StoreApi } from "zustand/vanilla";
import {
  KEPT_ORIGINALS_TEXT,
  OWNER_CHOICE_TEXT,
  OWNER_PICK_FOLDER_TEXT,
  ownerPickFailedText,
  ownerPlayedText,
  saveSurfaceStore,
  type SaveOwnerPicker,
  type SaveSurfaceState,
} from "./relays/saves";

const idlePick = { getState: () => ({ busy: false, failed: false }), subscribe: () => () => undefined };

/**
 * What the main window shows under a block page about its saves: the choice
 * of whose VevidovORO saves are meant (when the page's relay can pick), and
 * the earlier save folders that abandoned restores set aside.
 */
export function BlockSaveSurfaces({
  picker,
  surfaces = saveSurfaceStore,
}: {
  picker: SaveOwnerPicker | null;
  surfaces?: StoreApi<SaveSurfaceState>;
}) {
  const { abandonedRestores, ownerChoices } = useStore(surfaces);
  const pick = useStore((picker?.store ?? idlePick) as SaveOwnerPicker["store"]);
  const choosing = picker !== null && ownerChoices.length > 0;
  if (!choosing && abandonedRestores.length === 0) return null;
  return (
    <div className="block-host-lines">
      {choosing ? (
        <section className="block-save-owner" data-block-line="save-owner" aria-label={OWNER_CHOICE_TEXT}>
          <p className="block-host-line">{OWNER_CHOICE_TEXT}</p>
          <div className="block-save-owner__choices">
            {ownerChoices.map((entry, i) => (
              <button
                key={`${i}:${entry.choice}`}
                type="button"
                className="block-save-owner__choice"
                disabled={pick.busy}
                data-choice={entry.choice}
                onClick={() => void picker.pick(entry.choice)}
              >
                {entry.nickname !== "" ? <span className="block-save-owner__name">{entry.nickname}</span> : null}
                <span className="block-save-owner__played">{ownerPlayedText(entry.playedAt)}</span>
              </button>
            ))}
          </div>
          <button type="button" className="link-button" disabled={pick.busy} onClick={() => void picker.pick(null)}>
            {OWNER_PICK_FOLDER_TEXT}
          </button>
          {pick.failed ? (
            <p className="block-host-line block-host-line--failed" role="alert" data-block-line="action-failed">
              {ownerPickFailedText()}
            </p>
          ) : null}
        </section>
      ) : null}
      {abandonedRestores.length > 0 ? (
        <details className="block-save-kept" data-block-line="kept-originals" open>
          <summary>{KEPT_ORIGINALS_TEXT}</summary>
          <ul className="block-save-kept__list">
            {abandonedRestores.map((entry, i) => (
              <li key={`${i}:${entry.protectionSnapshotId}`}>{entry.originalDirectory}</li>
            ))}
          </ul>
        </details>
      ) : null}
    </div>
  );
}
