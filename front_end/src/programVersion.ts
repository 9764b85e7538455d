// The program's version, as the build hands it over: the version of the
// whole program (its build description's project version), never a number
// of the front end's own. The front end judges with it which tools and mods
// this program can run, and names itself with it to the maker's services,
// so a version bump moves all of them together.

declare const __RIDOD_VERSION__: string;

export const PROGRAM_VERSION: string = __RIDOD_VERSION__;

/** How the program names itself to the maker's API service. */
export const CLIENT_VERSION = `desktop/${PROGRAM_VERSION}`;
