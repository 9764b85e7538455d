// The host toast of the configuration relay, shown with the app's toast
// store: the applied notice with its undo button, then the undo's outcome
// in its place.
import { createElement } from "react";
import { toast } from "../../components/ui/toast-store";
import type { ConfigToastSink } from "./config";

export const configToastSink: ConfigToastSink = {
  offerUndo(text, undoLabel, durationMs, onUndo) {
    const shown = toast({ title: text, duration: durationMs });
    shown.update({
      action: createElement(
        "button",
        {
          type: "button",
          className: "toast__action",
          onClick: () => {
            shown.dismiss();
            onUndo();
          },
        },
        undoLabel,
      ),
    });
  },
  outcome(text, kind, durationMs) {
    toast({ title: text, duration: durationMs, variant: kind === "warning" ? "destructive" : "default" });
  },
};
