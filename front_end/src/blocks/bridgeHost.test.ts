// The host side of the block bridge against a page port of our own: the
// handshake (origin "null", the frame's own window), the capability list a
// permit allows, every refusal of a call, the current check before an
// answer, the pending limit and the handshake timeout.
import { afterEach, describe, expect, it, vi } from "vitest";
import { blockCapabilities, createBlockBridge, type AllowedPermit, type BridgeOptions } from "./bridgeHost";

const permit = (fields: Partial<AllowedPermit> = {}): AllowedPermit => ({
  kind: "allowed",
  game: "gta6",
  interfaceVersion: "1.2.0",
  seq: 3,
  releaseId: "r".repeat(64),
  entry: "index.html",
  pageSha256: "a".repeat(64),
  permissionGroups: ["ui", "hardware", "account"],
  enabledTaskGroups: ["downloadread", "download"],
  ...fields,
});

interface Posted {
  msg: Record<string, unknown>;
  target: string;
  transfer: MessagePort[];
}

function setup(overrides: Partial<BridgeOptions> = {}) {
  const posted: Posted[] = [];
  const frameWindow = {
    postMessage: (msg: Record<string, unknown>, target: string, transfer: MessagePort[]) => posted.push({ msg, target, transfer }),
  };
  const frame = { contentWindow: frameWindow } as unknown as HTMLIFrameElement;
  const host = new EventTarget() as unknown as Window;
  const events = { bound: 0, unavailable: [] as string[] };
  let current = true;
  const options: BridgeOptions = {
    frame,
    game: "gta6",
    permit: permit(),
    currentCheck: () => Promise.resolve(current),
    actions: { "hardware.read": () => ({ status: "ready" }), "ui.toast": () => null },
    events: {},
    theme: { current: () => "dark", subscribe: () => () => undefined },
    rootFontSize: () => "16px",
    onBound: () => (events.bound += 1),
    onUnavailable: (reason) => events.unavailable.push(reason),
    host,
    ...overrides,
  };
  const bridge = createBlockBridge(options);
  const ready = (fields: Record<string, unknown> = {}, origin = "null", source: unknown = frameWindow) => {
    const event = new MessageEvent("message", { data: { type: "ridod:ready", acceptsTheme: true, sentAt: performance.timeOrigin + performance.now(), ...fields } });
    Object.defineProperties(event, { origin: { value: origin }, source: { value: source } });
    host.dispatchEvent(event);
  };
  return { bridge, posted, events, ready, setCurrent: (v: boolean) => (current = v) };
}

function nextMessage(port: MessagePort): Promise<Record<string, unknown>> {
  return new Promise((resolve) => {
    port.onmessage = (event) => resolve(event.data as Record<string, unknown>);
  });
}

afterEach(() => vi.useRealTimers());

describe("block bridge host", () => {
  it("binds only a ready message of the frame's own window with the opaque origin", async () => {
    const s = setup();
    s.ready({}, "ridod://localhost");
    s.ready({}, "null", {});
    expect(s.posted).toHaveLength(0);
    s.ready();
    expect(s.posted).toHaveLength(1);
    const bind = s.posted[0];
    expect(bind.target).toBe("*");
    expect(bind.transfer).toHaveLength(1);
    expect(bind.msg).toMatchObject({ type: "ridod:bind", version: "1.2.0", reportTiming: true, rootFontSize: "16px" });
    expect(bind.msg.capabilities).toEqual(["hardware.read", "ui.toast"]);
    const theme = bind.msg.theme as { mode: string; revision: number; variables: Record<string, string> };
    expect(theme.mode).toBe("dark");
    expect(theme.revision).toBe(1);
    expect(Object.keys(theme.variables)).toHaveLength(47);
    expect(theme.variables["--ridod-bg-app"]).toBe("#141210");
    // Bound once the page has applied that theme.
    const page = bind.transfer[0];
    expect(s.events.bound).toBe(0);
    page.postMessage({ type: "theme-applied", revision: 2 });
    page.postMessage({ type: "theme-applied", revision: 1 });
    await vi.waitFor(() => expect(s.events.bound).toBe(1));
    expect(s.bridge.timing().themeAckMs).toBeTypeOf("number");
    // A second ready is ignored.
    s.ready();
    expect(s.posted).toHaveLength(1);
    s.bridge.close();
  });

  it("offers only what the permit allows at its interface", () => {
    const actions = { "hardware.read": () => 0, "download.start": () => 0, "managed.repair": () => 0, "ui.toast": () => 0 };
    expect(blockCapabilities("gta6", permit({ permissionGroups: ["download", "managed", "ui"], enabledTaskGroups: ["download"] }), actions, {})).toEqual([
      "download.start",
      "ui.toast",
    ]);
    expect(blockCapabilities("gta6", permit({ interfaceVersion: "1.0.0" }), actions, {})).toEqual(["ui.toast"]);
    expect(blockCapabilities("pbz", permit({ permissionGroups: ["managed"], enabledTaskGroups: ["managed"] }), actions, {})).toEqual([]);
  });

  it("offers and runs the import-sources search only when the permit also holds the save group", async () => {
    const actions = { "save.importsources": () => ({ sources: [] }), "save.list": () => [] };
    const table: Array<[string[], string[], string[]]> = [
      [["saveread"], ["saveread"], ["save.list"]],
      [["saveread", "save"], ["saveread"], ["save.list"]],
      [["saveread"], ["saveread", "save"], ["save.list"]],
      [["saveread", "save"], ["saveread", "save"], ["save.importsources", "save.list"]],
    ];
    for (const [permissionGroups, enabledTaskGroups, offered] of table) {
      expect(blockCapabilities("gta6", permit({ permissionGroups, enabledTaskGroups }), actions, {})).toEqual(offered);
    }
    const s = setup({ actions, permit: permit({ permissionGroups: ["saveread"], enabledTaskGroups: ["saveread", "save"] }) });
    s.ready({ acceptsTheme: false });
    const page = s.posted[0].transfer[0];
    const answer = nextMessage(page);
    page.postMessage({ type: "call", id: 1, name: "save.importsources", args: {} });
    expect(await answer).toEqual({ type: "result", id: 1, error: { code: "not_permitted", message: "The permission group is required" } });
    s.bridge.close();
  });

  it("answers every call once, refusing what the page may not do", async () => {
    const s = setup({
      actions: {
        "hardware.read": () => ({ status: "ready" }),
        "ui.toast": () => {
          throw new Error("boom");
        },
      },
    });
    s.ready({ acceptsTheme: false });
    const page = s.posted[0].transfer[0];
    const ask = async (id: unknown, name: string) => {
      const answer = nextMessage(page);
      page.postMessage({ type: "call", id, name, args: {} });
      return answer;
    };
    expect(await ask(1, "hardware.read")).toEqual({ type: "result", id: 1, value: { status: "ready" } });
    expect(await ask(2, "nothing.here")).toEqual({ type: "result", id: 2, error: { code: "unavailable", message: "Action is not available" } });
    expect(await ask(3, "game.launch")).toEqual({ type: "result", id: 3, error: { code: "not_permitted", message: "The permission group is required" } });
    expect(await ask(4, "download.start")).toEqual({ type: "result", id: 4, error: { code: "not_permitted", message: "The permission group is required" } });
    expect(await ask(5, "account.status")).toEqual({ type: "result", id: 5, error: { code: "unavailable", message: "Action is not available" } });
    expect(await ask(6, "ui.toast")).toEqual({ type: "result", id: 6, error: { code: "failed", message: "The host operation failed" } });
    // Not current any more: no answer, the bridge closes.
    s.setCurrent(false);
    const closed = nextMessage(page);
    page.postMessage({ type: "call", id: 7, name: "hardware.read", args: {} });
    expect(await closed).toEqual({ type: "closed" });
    expect(s.events.unavailable).toEqual(["permission"]);
  });

  it("refuses a seventeenth pending call", async () => {
    const waiting: Array<() => void> = [];
    const s = setup({ actions: { "hardware.read": () => new Promise<void>((resolve) => waiting.push(resolve)) } });
    s.ready({ acceptsTheme: false });
    const page = s.posted[0].transfer[0];
    const answers: Array<Record<string, unknown>> = [];
    page.onmessage = (event) => answers.push(event.data as Record<string, unknown>);
    for (let id = 1; id <= 16; id += 1) page.postMessage({ type: "call", id, name: "hardware.read", args: {} });
    await vi.waitFor(() => expect(waiting).toHaveLength(16));
    page.postMessage({ type: "call", id: 17, name: "hardware.read", args: {} });
    await vi.waitFor(() => expect(answers).toHaveLength(1));
    expect(answers[0]).toEqual({ type: "result", id: 17, error: { code: "unavailable", message: "Too many pending requests" } });
    waiting.forEach((resolve) => resolve());
    await vi.waitFor(() => expect(answers).toHaveLength(17));
    s.bridge.close();
  });

  it("gives up after 30 seconds without a ready page", () => {
    vi.useFakeTimers();
    const s = setup();
    vi.advanceTimersByTime(29999);
    expect(s.events.unavailable).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(s.events.unavailable).toEqual(["ready-timeout"]);
  });

  it("gives up after 30 seconds on a page that is bound to but never applies its theme, and not on one that does", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const delivered = () => new Promise((resolve) => setImmediate(resolve));
    const cases: Array<[string, boolean, string[], number]> = [
      ["theme never applied", false, ["theme-timeout"], 0],
      ["theme applied", true, [], 1],
    ];
    for (const [label, applies, unavailable, bound] of cases) {
      const s = setup();
      s.ready();
      const page = s.posted[0]!.transfer[0]!;
      if (applies) page.postMessage({ type: "theme-applied", revision: 1 });
      for (let i = 0; i < 5; i += 1) await delivered();
      vi.advanceTimersByTime(29999);
      expect(s.events.unavailable, label).toEqual([]);
      vi.advanceTimersByTime(1);
      expect(s.events.unavailable, label).toEqual(unavailable);
      expect(s.events.bound, label).toBe(bound);
      s.bridge.close();
    }
  });

  it("filters event values before posting and hands primary acknowledgments on only while subscribed", async () => {
    let emit: ((value: unknown) => void) | null = null;
    const applied: number[] = [];
    const s = setup({
      permit: permit({ permissionGroups: ["ui", "game"] }),
      events: {
        "game.changed": (post) => {
          emit = post;
          return () => undefined;
        },
        "ui.primary": () => () => undefined,
      },
      onPrimaryApplied: (revision) => applied.push(revision),
    });
    s.ready({ acceptsTheme: false });
    const port = s.posted[0]!.transfer[0]!;
    const received: Array<Record<string, unknown>> = [];
    port.onmessage = (event) => received.push(event.data as Record<string, unknown>);
    port.postMessage({ type: "primary-applied", revision: 1 });
    port.postMessage({ type: "listen", name: "game.changed", enabled: true });
    // The host subscribes once the page's listen arrives, whenever a loaded
    // machine delivers it.
    await vi.waitFor(() => expect(emit).not.toBeNull());
    for (const revision of [2, 2, 1, 3]) emit!({ revision });
    await vi.waitFor(() => expect(received.filter((m) => m.type === "event")).toHaveLength(2));
    await new Promise((r) => setTimeout(r, 10));
    expect(received.filter((m) => m.type === "event").map((m) => (m.value as { revision: number }).revision)).toEqual([2, 3]);
    expect(applied).toEqual([]);
    port.postMessage({ type: "listen", name: "ui.primary", enabled: true });
    await new Promise((r) => setTimeout(r, 10));
    port.postMessage({ type: "primary-applied", revision: 4 });
    port.postMessage({ type: "primary-applied", revision: 1.5 });
    await vi.waitFor(() => expect(applied).toEqual([4]));
    s.bridge.close();
  });

  it("keeps one subscription for a listen, unlisten and listen within one current check, and stops it on close", async () => {
    const held: Array<(current: boolean) => void> = [];
    let started = 0;
    let stopped = 0;
    const s = setup({
      currentCheck: () => new Promise<boolean>((resolve) => held.push(resolve)),
      events: {
        "window.focused": () => {
          started += 1;
          return () => (stopped += 1);
        },
      },
    });
    s.ready({ acceptsTheme: false });
    const port = s.posted[0]!.transfer[0]!;
    for (const enabled of [true, false, true]) port.postMessage({ type: "listen", name: "window.focused", enabled });
    await vi.waitFor(() => expect(held).toHaveLength(2));
    held.splice(0).forEach((answer) => answer(true));
    await new Promise((r) => setTimeout(r, 10));
    expect(started).toBe(1);
    s.bridge.close();
    expect(stopped).toBe(1);
  });

  it("posts nothing of a stopped subscription, and one value once after a listen again", async () => {
    // The source hands a new subscriber its current value, as the app's
    // sources do; each posting waits for a current check the test releases.
    const held: Array<(current: boolean) => void> = [];
    let holding = false;
    const subscribers: Array<(value: unknown) => void> = [];
    let current: unknown = true;
    const s = setup({
      currentCheck: () => (holding ? new Promise<boolean>((resolve) => held.push(resolve)) : Promise.resolve(true)),
      events: {
        "window.focused": (post) => {
          subscribers.push(post);
          post(current);
          return () => subscribers.splice(subscribers.indexOf(post), 1);
        },
      },
    });
    s.ready({ acceptsTheme: false });
    const port = s.posted[0]!.transfer[0]!;
    const received: unknown[] = [];
    port.onmessage = (event) => {
      const data = event.data as Record<string, unknown>;
      if (data.type === "event") received.push(data.value);
    };
    const settle = () => new Promise((r) => setTimeout(r, 10));
    const release = async () => {
      holding = false;
      while (held.length > 0) held.splice(0).forEach((answer) => answer(true));
      await settle();
    };
    const cases: Array<{ name: string; after: Array<boolean>; posted: unknown[] }> = [
      { name: "a listen stopped while its value waits", after: [false], posted: [] },
      { name: "a listen again while the old value waits", after: [true], posted: ["two"] },
    ];
    for (const { name, after, posted } of cases) {
      received.length = 0;
      current = "one";
      port.postMessage({ type: "listen", name: "window.focused", enabled: true });
      await vi.waitFor(() => expect(received, name).toEqual(["one"]));
      received.length = 0;
      holding = true;
      current = "two";
      subscribers.forEach((post) => post(current));
      await vi.waitFor(() => expect(held, name).toHaveLength(1));
      for (const enabled of after) port.postMessage({ type: "listen", name: "window.focused", enabled });
      await settle();
      await release();
      await release();
      expect(received, name).toEqual(posted);
      // Nothing more arrives from a subscription that was stopped.
      received.length = 0;
      [...subscribers].forEach((post) => post("three"));
      await settle();
      expect(received, name).toEqual(after.at(-1) ? ["three"] : []);
      port.postMessage({ type: "listen", name: "window.focused", enabled: false });
      await settle();
      expect(subscribers, name).toHaveLength(0);
    }
    s.bridge.close();
  });
});
