import { useStore } from "zustand";
import { Button } from "../components/ui/Button";
import { Spinner } from "../components/ui/Spinner";
import { t } from "../i18n/t";
import { FOLDER_STATUS_TEXT } from "../pages/FolderSearchBar";
import type { BlockFolderSearch } from "./frameHost";

// The status of a block page's automatic folder search, under the page:
// what it found, a cancel while it runs, and picking the folder by hand
// when it found none.

export function BlockFolderSearchBar({ search }: { search: BlockFolderSearch }) {
  const status = useStore(search.store, (s) => s.status);
  const text = FOLDER_STATUS_TEXT[status];
  if (!text) return null;
  return (
    <div className="folder-search" data-search={status} role="status">
      {status === "searching" ? <Spinner /> : null}
      <span>{t(text)}</span>
      {status === "searching" ? (
        <Button size="sm" variant="outline" onClick={() => search.cancel()}>
          {t("common.cancel")}
        </Button>
      ) : null}
      {status === "missing" || status === "incomplete" || status === "failed" ? (
        <Button size="sm" onClick={() => search.pickByHand()}>
          {t("target.lead.pick")}
        </Button>
      ) : null}
    </div>
  );
}
