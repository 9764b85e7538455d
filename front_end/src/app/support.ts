import { toast } from "../components/ui/Toast";
import { t } from "../i18n/t";
import { openExternal } from "../ipc/shell";
import { settings } from "../settings";

// The support contact, opened in the system browser. Where no browser
// answers (or the address cannot be opened), the player is told so and
// given the address to open by hand: a button that does nothing would
// leave them without the help they asked for.

const SUPPORT_SCHEMES = ["https:", "http:", "mailto:", "tel:"] as const;

export function openSupport(open: typeof openExternal = openExternal, address: string = settings.supportUrl): Promise<void> {
  return open(address, SUPPORT_SCHEMES).catch(() => {
    toast({ title: t("support.openFailed"), description: t("support.openFailed.body", { address }), variant: "destructive" });
  });
}
