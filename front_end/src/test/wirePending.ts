// The commands and events the front end uses whose forms the back end has
// not recorded yet in tests/wire. The fake bridge lets a test fake them by
// hand; every other command must be faked from its recorded forms. The list
// only shrinks: a name here that gains a record fails wireCoverage.test.ts.
export const PENDING_COMMANDS: ReadonlySet<string> = new Set([
]);

export const PENDING_EVENTS: ReadonlySet<string> = new Set<string>([
]);
