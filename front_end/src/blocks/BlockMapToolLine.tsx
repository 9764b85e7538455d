import { Progress } from "../components/ui/Progress";
import { t } from "../i18n/t";
import type { MapToolProgress } from "./relays/tools";

/** The stage text of the map tool's opening; none before the back end reports a stage. */
export function mapToolStageText(progress: MapToolProgress): string | null {
  switch (progress.stage) {
    case "verify":
      return t("mods.verifying");
    case "install":
      return t("tool.ext.state.installing");
    case "download":
      return progress.total > 0
        ? t("tool.ext.state.downloading", { pct: Math.min(100, Math.round((progress.done * 100) / progress.total)) })
        : t("mods.downloading");
    default:
      return null;
  }
}

/** The line under a GTA6 page while it opens the map tool, which may have to be downloaded first. */
export function BlockMapToolLine({ progress }: { progress: MapToolProgress }) {
  const stage = mapToolStageText(progress);
  const downloading = progress.stage === "download";
  return (
    <div className="block-host-lines">
      <p className="block-host-line" role="status" data-block-line="map-tool">
        {t("game.block.mapToolName")}
        {stage ? ` · ${stage}` : null} <span className="muted">{t("tool.ext.progress.hint")}</span>
      </p>
      {downloading ? <Progress value={progress.total > 0 ? Math.min(100, (progress.done * 100) / progress.total) : undefined} /> : null}
    </div>
  );
}
