import { describe, expect, it } from "vitest";
import { formatSize as formatFacts } from "../library/facts";
import { formatSize, formatSizeOrZero, joinNames, splitAtDoc, t, tOrNull } from "./t";

const cases: Array<{ key: string; params: Record<string, unknown> | undefined; out: string | null }> = [
    { key: "nav.version", params: { version: "2.10.4" }, out: "v2.10.4" },
    { key: "nav.version", params: undefined, out: "v{version}" },
    { key: "nav.item.sub", params: { region: "国际服" }, out: "国际服 · {platform}" },
    { key: "nav.item.sub", params: { region: 0, platform: "{region}" }, out: "0 · {region}" },
    { key: "err.network", params: {}, out: "网络连接中断了，请检查网络或加速器后重试。" },
    { key: "titlebar.close", params: { toString: "x" }, out: "关闭" },
    { key: "no.such.key", params: undefined, out: null },
];

describe("t", () => {
  it.each(cases)("$key with $params", ({ key, params, out }) => {
    expect(t(key, params)).toBe(out);
  });

  it("tOrNull chains end on a key that exists", () => {
    expect(tOrNull("stage.unknownStage") ?? tOrNull("common.retry")).toBe("重试");
  });

  it("does not treat inherited names as keys", () => {
    expect(t("constructor")).toBeNull();
    expect(t("toString")).toBeNull();
  });
});

describe("helpers", () => {
  it("joins names with the enumeration comma", () => {
    expect(joinNames(["命运方舟", "流放之路"])).toBe("命运方舟、流放之路");
  });

  // The one size rule, as every view that shows a size uses it (the
  // library's facts, the tools, the home page, the managed page's dialogs).
  it.each<[number, string]>([
    [1073741824, "1.0 GB"],
    [1610612736, "1.5 GB"],
    [3 * 1073741824, "3.0 GB"],
    [1073741823, "1024 MB"],
    [5 * 1048576 + 1, "5 MB"],
    [5 * 1048576 + 524288, "6 MB"],
    [5 * 1048576 + 524287, "5 MB"],
    [10, "1 MB"],
    [1, "1 MB"],
    [0, "1 MB"],
    [-5, "1 MB"],
    [Number.NaN, "1 MB"],
  ])("formats %d bytes as %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
    expect(formatFacts(bytes)).toBe(text);
  });

  // Where nothing is routine (the cache, a managed plan's staging and
  // backup), nothing says "0 MB" and every other size keeps the rule.
  it.each<[number, string]>([
    [0, "0 MB"],
    [-5, "0 MB"],
    [Number.NaN, "0 MB"],
    [1, "1 MB"],
    [5 * 1048576 + 524288, "6 MB"],
    [1610612736, "1.5 GB"],
  ])("formats %d bytes as %s where nothing is routine", (bytes, text) => {
    expect(formatSizeOrZero(bytes)).toBe(text);
  });

  it("splits a text at {doc}", () => {
    expect(splitAtDoc("已同意{doc}")).toEqual(["已同意", ""]);
    expect(splitAtDoc("无")).toEqual(["无", ""]);
  });
});
