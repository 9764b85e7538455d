// The forms the back end answers with, as its tests record them in
// tests/wire; written by src/test/wireTypes.test.ts (RIDOD_WIRE_UPDATE=1),
// never by hand. A reader typed by them does not compile when it reads a
// key the back end never writes or compares a value of another type.
/* eslint-disable */

export interface WireAnswers {
  "ext_tool_install": string;
  "ext_tool_launch": {
    exitCode?: number;
    kind: "exitedEarly" | "handedOff" | "running" | "spawnFailed";
    osCode?: null | number;
  };
}

export interface WireErrors {
  "ext_tool_install": {
    code?: null | number;
    drive?: string;
    free?: number;
    kind: "badSignature" | "busy" | "diskFull" | "download" | "hashMismatch" | "installFailed" | "installIncomplete" | "paused" | "unavailable";
    need?: number;
    raw?: string;
  } | string;
  "ext_tool_launch": string;
}

export interface WirePayloads {
  "ext-tool-install": {
    done: number;
    id: string;
    stage: string;
    total: number;
  };
}

export type WireAnswer<C extends keyof WireAnswers> = WireAnswers[C];
export type WireError<C extends keyof WireErrors> = WireErrors[C];
export type WirePayload<E extends keyof WirePayloads> = WirePayloads[E];
