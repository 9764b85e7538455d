// Whether the player is busy, so that a page is not swapped under them: an
// app dialog open (native or in the document), or any of the checks the
// older game page and the tools register (a task working or stalled, a
// tool being prepared, the mods view while its store is busy).
const checks = new Set<() => boolean>();

/** Registers a busy check; returns its removal. */
export function registerBusyCheck(check: () => boolean): () => void {
  checks.add(check);
  return () => checks.delete(check);
}

/** An element that is an open dialog or alert dialog is in the document. */
export function documentHasOpenDialog(root: ParentNode = document): boolean {
  for (const element of root.querySelectorAll('[role="dialog"], [role="alertdialog"], dialog')) {
    if (element instanceof HTMLDialogElement && !element.open) continue;
    if (element.getAttribute("data-state") === "closed" || element.hasAttribute("hidden")) continue;
    return true;
  }
  return false;
}

export function isUserBusy(root: ParentNode = document): boolean {
  if (documentHasOpenDialog(root)) return true;
  for (const check of checks) {
    try {
      if (check()) return true;
    } catch {
      // A failing check does not hold pages back.
    }
  }
  return false;
}

/** Resolves once the player is not busy (checked every 100 ms), or false when stopped. */
export function whenNotBusy(stopped: () => boolean, busy: () => boolean = () => isUserBusy(), periodMs = 100): Promise<boolean> {
  return new Promise((resolve) => {
    const look = () => {
      if (stopped()) return resolve(false);
      if (!busy()) return resolve(true);
      setTimeout(look, periodMs);
    };
    look();
  });
}
