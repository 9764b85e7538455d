// The feedback dialog's controller: which game and part the feedback is
// about, the description, the send with its progress, and the result.
//
// It lives as long as the program. Closing the dialog while a send runs
// keeps the send running; opening it again shows its progress. Everything
// it asks of the back end and the page goes through `FeedbackDeps`, so the
// state machine is tested without a window.
import { create } from "zustand";
import { parseFeatureFlags } from "../app/featureFlags";
import { GAME_KEYS, GAME_NAMES } from "../app/games";
import { TOOLS_ONLY_GAMES, toolsOfGame, type ToolsState } from "../game/tools";
import type { WireAnswer, WirePayload } from "../ipc/wireForms";

export type FeedbackStage = "editing" | "collecting" | "uploading" | "sent" | "queued" | "failed";

export interface FeedbackGameOption {
  id: string;
  name: string;
  localization: boolean;
  voice: boolean;
}

export interface FeedbackToolOption {
  id: string;
  game: string;
  name: string;
  installed: boolean;
}

export interface FeedbackOptions {
  games: FeedbackGameOption[];
  tools: FeedbackToolOption[];
}

export type FeedbackResult = { kind: "sent"; feedbackId: string } | { kind: "queued" };

export interface FeedbackState {
  enabled: boolean;
  open: boolean;
  game: string;
  part: string;
  description: string;
  invalid: boolean;
  invalidPart: boolean;
  stage: FeedbackStage;
  result: FeedbackResult | null;
  accountIncluded: boolean;
  recent: unknown[];
  previousNumber: string | null;
  copied: boolean;
  options: FeedbackOptions;
}

export type ProgressPayload = WirePayload<"feedback-progress">;

export interface FeedbackDeps {
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
  listenProgress: (handler: (payload: ProgressPayload) => void) => Promise<() => void>;
  copy: (text: string) => Promise<void>;
  options: () => FeedbackOptions;
  /** The local sign-in: an account id when signed in with a stored token of that user. */
  signedInAccount: () => number | null;
  language: () => string;
  /** The game's chosen install folder and region, when the page knows them. */
  gameContext?: (game: string) => FeedbackGameContext;
  /** The switches the package reports: tool preferences and the error-report setting. */
  settings?: () => FeedbackSettings;
}

export interface FeedbackGameContext {
  gameDir?: string;
  region?: string;
}

export interface FeedbackSettings {
  autoPrepare?: boolean;
  autoOpen: Record<string, boolean>;
  sendErrorReports?: boolean;
}

const REGION_TEXT = /^[a-z0-9-]{1,32}$/;

/** A folder the back end accepts: absolute, at most 1024 bytes, no double quote or control character. */
export function isUsableGameDir(dir: string): boolean {
  if (dir.length === 0 || new TextEncoder().encode(dir).length > 1024) return false;
  if (/["\u0000-\u001f\u007f]/.test(dir)) return false;
  return dir.startsWith("/");
}

export const MAX_DESCRIPTION = 1000;

// Games whose localization the program installs; the voice pack is Aion 2's.
const LOCALIZED_GAMES: ReadonlySet<string> = new Set(["poe1", "poe2", "aion2", "lostark", "throneAndLiberty"]);

/**
 * The games and tools the dialog offers, from the tool store as it stands
 * when the dialog opens: every game of the library except a tools-only one
 * without a listed or installed tool (there would be nothing of it to
 * report on), though VevidovORO stays for the saves and mods the program
 * keeps for it; and the listed or installed tools of the games offered,
 * each saying whether it is installed, so that only an installed one is
 * preselected.
 */
export function feedbackOptionsFrom(tools: Pick<ToolsState, "tools" | "probes">): FeedbackOptions {
  const games = GAME_KEYS.filter((id) => id === "pbz" || !TOOLS_ONLY_GAMES.has(id) || toolsOfGame(tools, id).length > 0);
  return {
    games: games.map((id) => ({ id, name: GAME_NAMES[id], localization: LOCALIZED_GAMES.has(id), voice: id === "aion2" })),
    tools: games.flatMap((game) =>
      toolsOfGame(tools, game).map((tool) => ({ id: tool.id, game, name: tool.name, installed: tools.probes[tool.id]?.install === "installed" })),
    ),
  };
}

/** The parts of a game, in order: the program, localization, voice, then each tool. */
export function partsOf(options: FeedbackOptions, game: string): string[] {
  const entry = options.games.find((g) => g.id === game);
  if (!entry) return [];
  const parts = ["lanternhall"];
  if (entry.localization) parts.push("localization");
  if (entry.voice) parts.push("voice");
  for (const tool of options.tools) if (tool.game === game) parts.push(`tool:${tool.id}`);
  return parts;
}

function onlyPart(options: FeedbackOptions, game: string): string {
  const parts = partsOf(options, game);
  return parts.length === 1 ? parts[0]! : "";
}

/** At most the first 1000 characters (code points). */
export function clipDescription(text: string): string {
  const chars = Array.from(text);
  return chars.length > MAX_DESCRIPTION ? chars.slice(0, MAX_DESCRIPTION).join("") : text;
}

const INITIAL: FeedbackState = {
  enabled: false,
  open: false,
  game: "",
  part: "lanternhall",
  description: "",
  invalid: false,
  invalidPart: false,
  stage: "editing",
  result: null,
  accountIncluded: false,
  recent: [],
  previousNumber: null,
  copied: false,
  options: { games: [], tools: [] },
};

function isSending(stage: FeedbackStage): boolean {
  return stage === "collecting" || stage === "uploading";
}

export function createFeedbackController(deps: FeedbackDeps) {
  const store = create<FeedbackState>(() => ({ ...INITIAL }));
  let prepareCounter = 0;
  let flagCounter = 0;
  let active = true;

  const set = (patch: Partial<FeedbackState>) => {
    if (active) store.setState(patch);
  };
  const get = () => store.getState();

  function context(): Record<string, unknown> {
    const s = get();
    const toolIds = s.part.startsWith("tool:") ? [s.part.slice(5)] : [];
    const settings = deps.settings?.() ?? { autoOpen: {} };
    const out: Record<string, unknown> = { language: deps.language(), toolIds, settings };
    if (s.game) {
      out.game = s.game;
      const known = deps.gameContext?.(s.game) ?? {};
      if (known.gameDir !== undefined && isUsableGameDir(known.gameDir)) out.gameDir = known.gameDir;
      if (known.region !== undefined && REGION_TEXT.test(known.region)) out.region = known.region;
    }
    return out;
  }

  async function prepare(): Promise<void> {
    prepareCounter += 1;
    const mine = prepareCounter;
    set({ accountIncluded: deps.signedInAccount() !== null });
    try {
      const view = (await deps.invoke("feedback_prepare", { context: context() })) as Partial<WireAnswer<"feedback_prepare">> | null;
      if (mine !== prepareCounter || !get().open) return;
      if (view && typeof view === "object" && typeof view.accountIncluded === "boolean") {
        set({ accountIncluded: view.accountIncluded });
      }
    } catch {
      // The local notice stays.
    }
  }

  async function readRecent(): Promise<void> {
    try {
      const list = await deps.invoke("feedback_list");
      const recent = Array.isArray(list) ? list : [];
      const numbered = recent.find(
        (entry) => entry && typeof entry === "object" && typeof (entry as Partial<WireAnswer<"feedback_list">[number]>).feedbackId === "string",
      ) as { feedbackId: string } | undefined;
      set({ recent, previousNumber: numbered ? numbered.feedbackId : null });
    } catch {
      set({ recent: [], previousNumber: null });
    }
  }

  return {
    store,

    /** Reads the flags; the dialog is offered only while "feedback" is on. */
    async refreshFlags(): Promise<void> {
      flagCounter += 1;
      const mine = flagCounter;
      let enabled: boolean;
      try {
        enabled = parseFeatureFlags(await deps.invoke("feature_flags")).feedback;
      } catch {
        // A failed read counts as all off, as the sidebar counts it.
        enabled = false;
      }
      if (mine !== flagCounter) return;
      set(enabled ? { enabled } : { enabled, open: false });
    },

    open(game?: string, tool?: string): void {
      const s = get();
      if (!s.enabled) return;
      if (isSending(s.stage)) {
        set({ open: true });
        return;
      }
      const options = deps.options();
      const known = game !== undefined && options.games.some((g) => g.id === game);
      const chosen = known ? game! : "";
      let part = chosen ? onlyPart(options, chosen) : "";
      if (chosen && tool !== undefined) {
        const entry = options.tools.find((t) => t.id === tool && t.game === chosen);
        if (entry && entry.installed) part = `tool:${entry.id}`;
      }
      set({
        open: true,
        options,
        game: chosen,
        part,
        description: "",
        invalid: false,
        invalidPart: false,
        stage: "editing",
        result: null,
        copied: false,
      });
      void prepare();
      void readRecent();
    },

    selectGame(game: string): void {
      const s = get();
      if (isSending(s.stage)) return;
      const known = s.options.games.some((g) => g.id === game);
      const chosen = known ? game : "";
      set({ game: chosen, part: chosen ? onlyPart(s.options, chosen) : "", stage: "editing", invalidPart: false });
      void prepare();
    },

    selectPart(part: string): void {
      const s = get();
      if (isSending(s.stage)) return;
      if (part !== "" && !partsOf(s.options, s.game).includes(part)) return;
      set({ part, stage: "editing", invalidPart: false });
      void prepare();
    },

    describe(text: string): void {
      if (isSending(get().stage)) return;
      set({ description: clipDescription(text), invalid: false });
    },

    /** The sign-in state or token changed: the account notice is prepared again. */
    signInChanged(): void {
      if (get().open) void prepare();
    },

    async send(): Promise<void> {
      const s = get();
      if (isSending(s.stage)) return;
      const description = s.description.trim();
      const invalid = description === "";
      const invalidPart = s.part === "" || !partsOf(s.options, s.game).includes(s.part);
      if (invalid || invalidPart) {
        set({ invalid, invalidPart });
        return;
      }
      const form = {
        context: context(),
        category: s.part.startsWith("tool:") ? "tool" : s.part,
        description,
      };
      set({ stage: "collecting", result: null });
      let localId: string | null = null;
      let unlisten: (() => void) | null = null;
      try {
        unlisten = await deps.listenProgress((payload) => {
          if (localId === null && payload.stage === "collecting") localId = payload.localId;
          if (payload.localId !== localId) return;
          if (payload.stage === "collecting" || payload.stage === "uploading") set({ stage: payload.stage });
        });
      } catch {
        // The send never started: back to the form as it was.
        set({ stage: "editing" });
        return;
      }
      try {
        const answer = (await deps.invoke("feedback_send", { form })) as Partial<WireAnswer<"feedback_send">> | null;
        if (answer && answer.kind === "sent") {
          set({ stage: "sent", result: { kind: "sent", feedbackId: typeof answer.feedbackId === "string" ? answer.feedbackId : "" } });
        } else {
          set({ stage: "queued", result: { kind: "queued" } });
        }
      } catch {
        set({ stage: "failed" });
      } finally {
        unlisten?.();
        if (isSending(get().stage)) set({ stage: "editing" });
      }
    },

    async copyNumber(): Promise<void> {
      const result = get().result;
      if (!result || result.kind !== "sent" || !result.feedbackId) return;
      try {
        await deps.copy(result.feedbackId);
        set({ copied: true });
      } catch {
        // Nothing copied, nothing marked.
      }
    },

    close(): void {
      set({ open: false });
    },

    /** The shell unmounts: nothing changes any more. */
    deactivate(): void {
      set({ open: false });
      active = false;
    },
  };
}

export type FeedbackController = ReturnType<typeof createFeedbackController>;
