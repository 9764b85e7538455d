// The older page's folder picker, asked for from the block frame host while
// the block page has not opened: the host shows the older page, which takes
// the request once when it appears and opens its own picker, so the folder
// lands in the older page's store for the page's region.

const requested = new Set<string>();

/** Asks the older page of `game` to open its folder picker when it appears. */
export function requestLegacyFolderPick(game: string): void {
  requested.add(game);
}

/** Whether a picker was asked for `game`; the request is used up. */
export function takeLegacyFolderPick(game: string): boolean {
  return requested.delete(game);
}
