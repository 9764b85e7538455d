// The commands and events the front end uses whose forms the back end has
// not recorded yet in tests/wire. The fake bridge lets a test fake them by
// hand; every other command must be faked from its recorded forms. The list
// only shrinks: a name here that gains a record fails wireCoverage.test.ts.
export const PENDING_COMMANDS: ReadonlySet<string> = new Set([
]);

export const PENDING_EVENTS: ReadonlySet<string> = new Set<string>([
]);

// The answers, rejections and payloads whose fakes still leave out keys
// the back end always writes, or give a word of it no case records: they
// are held to the recorded keys and types only, until their fakes are
// completed from the recorded cases (or the back end records the case a
// fake stands for). Named "answer:<command>", "error:<command>" or
// "payload:<event>". The list only shrinks; a name here without a record
// fails wireCoverage.test.ts.
export const PENDING_WHOLE_FORMS: ReadonlySet<string> = new Set<string>([
]);
