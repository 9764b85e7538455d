import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cutText, errorDetails, installErrorCapture, markReported, reduceStack, reportError, sendReport } from "./capture";
import { FakeBridge, installFakeBridge, removeFakeBridge, settle } from "../test/fakeBridge";

let ipc: FakeBridge;
beforeEach(() => {
  ipc = installFakeBridge();
});
afterEach(() => removeFakeBridge());

const reports = () => (ipc.callsOf("report_capture") as Array<{ report: Record<string, unknown> }>).map((a) => a.report);

describe("errorDetails", () => {
  it("cuts messages to 4096 characters", () => {
    expect(errorDetails(new Error("x".repeat(5000))).message).toHaveLength(4096);
    expect(errorDetails("y".repeat(4097)).message).toBe("y".repeat(4096));
    expect(errorDetails("short").message).toBe("short");
  });

  it("never splits a character made of two code units", () => {
    expect(cutText("a😀b", 2)).toBe("a😀");
  });

  it.each([[42], [null], [undefined], [{ message: "plain object" }], [Symbol("s")]])("gives Unknown error for %s", (value) => {
    expect(errorDetails(value)).toEqual({ message: "Unknown error" });
  });

  it("prefers the hidden debug message of an error", () => {
    const error = Object.assign(new Error("服务器暂时出错了，请稍后再试。"), { debugMessage: "请求失败 (503)" });
    expect(errorDetails(error).message).toBe("请求失败 (503)");
    const notText = Object.assign(new Error("shown"), { debugMessage: 7 });
    expect(errorDetails(notText).message).toBe("shown");
  });

  it("takes where from the error's stack", () => {
    const error = new Error("boom");
    error.stack = "Error: boom\n    at one (a.js:1:1)\n    at two (b.js:2:2)";
    expect(errorDetails(error).where).toBe("    at one (a.js:1:1)\n    at two (b.js:2:2)");
  });
});

describe("reduceStack", () => {
  it("keeps only the frame lines when there are some", () => {
    expect(reduceStack("TypeError: x\n  at a (f.js:1:2)\nnoise\n\tat b (g.js:3:4)")).toBe("  at a (f.js:1:2)\n\tat b (g.js:3:4)");
  });

  it("keeps every line of a stack without frame lines", () => {
    const webkit = "a@ridod://localhost/assets/x.js:1:2\nb@ridod://localhost/assets/x.js:3:4";
    expect(reduceStack(webkit)).toBe(webkit);
  });

  it("keeps at most 20 lines", () => {
    const lines = Array.from({ length: 30 }, (_, i) => `    at f${i} (x.js:${i}:1)`);
    expect(reduceStack(["Error", ...lines].join("\n"))).toBe(lines.slice(0, 20).join("\n"));
  });

  it("cuts the result to 16384 characters", () => {
    const lines = Array.from({ length: 20 }, () => `at ${"f".repeat(1000)}`);
    const reduced = reduceStack(lines.join("\n"));
    expect(reduced).toHaveLength(16384);
    expect(reduced.startsWith("at fff")).toBe(true);
  });
});

describe("sending", () => {
  it("hands a report over as the single key report, leaving out absent fields", async () => {
    sendReport({ kind: "jsError", message: "m", where: undefined });
    expect(ipc.callsOf("report_capture")).toEqual([{ report: { kind: "jsError", message: "m" } }]);
  });

  it("drops a report raised while another is being handed over", () => {
    const real = ipc.invoke.bind(ipc);
    ipc.invoke = (cmd, args) => {
      sendReport({ kind: "jsError", message: "nested" });
      return real(cmd, args);
    };
    sendReport({ kind: "jsError", message: "outer" });
    sendReport({ kind: "jsError", message: "next" });
    expect(reports().map((r) => r.message)).toEqual(["outer", "next"]);
  });

  it("ignores a failing report command", async () => {
    ipc.handlers.set("report_capture", () => {
      throw "reports off";
    });
    expect(() => sendReport({ kind: "jsError", message: "m" })).not.toThrow();
    await settle();
  });

  it("reports a failed operation with its name, code and game", () => {
    reportError("tools.prepare", new Error("disk full"), { code: "E_SPACE", game: { key: "poe2", region: "1" }, gameDir: "D:\\PoE2" });
    const [report] = reports();
    expect(report).toMatchObject({ kind: "opFailed", op: "tools.prepare", message: "disk full", code: "E_SPACE", game: { key: "poe2", region: "1" }, gameDir: "D:\\PoE2" });
    expect(typeof report!.where).toBe("string");
  });

  it("takes where from the current stack when the failure has none", () => {
    reportError("update.download", "timed out");
    const [report] = reports();
    expect(report!.message).toBe("timed out");
    expect(String(report!.where)).toContain("capture.test");
  });
});

describe("global handlers", () => {
  let uninstall: () => void;
  beforeEach(() => {
    uninstall = installErrorCapture(window);
  });
  afterEach(() => uninstall());

  it("reports an uncaught error with its details", async () => {
    const error = new TypeError("x is undefined");
    window.dispatchEvent(new ErrorEvent("error", { error, message: "Uncaught TypeError" }));
    await settle();
    expect(reports()).toEqual([{ kind: "jsError", message: "x is undefined", where: expect.any(String) }]);
  });

  it("uses the file, line and column when there is no error object", async () => {
    window.dispatchEvent(new ErrorEvent("error", { message: "Script error.", filename: "ridod://localhost/assets/a.js", lineno: 3, colno: 9 }));
    window.dispatchEvent(new ErrorEvent("error", { message: "no place" }));
    await settle();
    expect(reports()).toEqual([
      { kind: "jsError", message: "Script error.", where: "ridod://localhost/assets/a.js:3:9" },
      { kind: "jsError", message: "no place", where: ":0:0" },
    ]);
  });

  it("skips an error event with neither error nor message", async () => {
    window.dispatchEvent(new ErrorEvent("error", {}));
    await settle();
    expect(reports()).toEqual([]);
  });

  it("reports an unhandled rejection with the details of its reason", async () => {
    const event = new Event("unhandledrejection") as Event & { reason?: unknown };
    event.reason = 404;
    window.dispatchEvent(event);
    await settle();
    expect(reports()).toEqual([{ kind: "jsError", message: "Unknown error" }]);
  });

  it("skips an error the boundary already reported, until the next tick", async () => {
    const error = new Error("render failed");
    markReported(error);
    window.dispatchEvent(new ErrorEvent("error", { error, message: "render failed" }));
    await settle();
    expect(reports()).toEqual([]);
    await new Promise((resolve) => setTimeout(resolve, 0));
    window.dispatchEvent(new ErrorEvent("error", { error, message: "render failed" }));
    await settle();
    expect(reports()).toHaveLength(1);
  });
});
