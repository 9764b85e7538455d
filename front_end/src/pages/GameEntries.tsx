import { useEffect, useState } from "react";
import { Copy, Smartphone, Users } from "lucide-react";
import { Button } from "../components/ui/Button";
import { Dialog } from "../components/ui/Dialog";
import { QrCode } from "../components/ui/QrCode";
import { GROUP_TITLE_KEYS, groupAddress, mobileAppAddress } from "../game/entries";
import { t } from "../i18n/t";
import { openExternal } from "../ipc/shell";
import { settings } from "../settings";

// The players' group and mobile-app entries of a game page's hero.

const warned = new Set<string>();

export function GroupPill({ game }: { game: string }) {
  const configured = settings.communityGroups[game] ?? "";
  const address = groupAddress(configured, settings.communityGroupHost);
  useEffect(() => {
    if (configured !== "" && address === null && !warned.has(game)) {
      warned.add(game);
      console.warn("[games] group address refused", game);
    }
  }, [configured, address, game]);
  if (address === null || !GROUP_TITLE_KEYS[game]) return null;
  const label = game === "gta6" ? t("game.gta6.qqGroup") : t("game.qqGroup.action");
  return (
    <button type="button" className="pill" title={t(GROUP_TITLE_KEYS[game]!) ?? undefined} onClick={() => void openExternal(address).catch(() => {})}>
      <Users aria-hidden="true" />
      {label}
    </button>
  );
}

export function MobileAppPill({ game }: { game: string }) {
  const [open, setOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  const address = game === "gta6" ? mobileAppAddress(settings.gta6MobileAppUrl, settings.downloadHost) : null;
  if (address === null) return null;
  return (
    <>
      <button type="button" className="pill" onClick={() => setOpen(true)}>
        <Smartphone aria-hidden="true" />
        {t("game.mobileApp.entry")}
      </button>
      {open ? (
        <Dialog open onOpenChange={setOpen} title={t("game.mobileApp.entry")}>
          <p>{t("game.mobileApp.scan")}</p>
          <QrCode value={address} size={200} />
          <p className="target-card__path">{address}</p>
          <Button size="sm" variant="outline" onClick={() => void navigator.clipboard.writeText(address).then(() => setCopied(true), () => {})}>
            <Copy aria-hidden="true" />
            {copied ? t("target.copied") : t("game.mobileApp.copy")}
          </Button>
        </Dialog>
      ) : null}
    </>
  );
}
