import { describe, expect, it } from "vitest";
import { policyLinkTarget, sanitizePolicy } from "./policyHtml";

describe("privacy policy HTML", () => {
  it("keeps only the allowed elements and a link's address", () => {
    const cases: Array<[string, string]> = [
      ["<h1 class=x>标题</h1><p style='color:red'>正文</p>", "<h1>标题</h1><p>正文</p>"],
      ["<p>a<script>alert(1)</script>b</p>", "<p>ab</p>"],
      ["<div><span>包住的</span>文字</div>", "包住的文字"],
      ['<a href="https://x.test/" onclick="evil()" data-x="1" aria-label="y">链接</a>', '<a href="https://x.test/">链接</a>'],
      ["<img src=x onerror=alert(1)><p>后</p>", "<p>后</p>"],
      ["<iframe src='https://x.test'></iframe><style>p{}</style>剩下", "剩下"],
    ];
    for (const [html, expected] of cases) expect(sanitizePolicy(html)).toBe(expected);
  });

  it("wraps every table in a focusable scrolling region", () => {
    expect(sanitizePolicy("<table><tbody><tr><td>1</td></tr></tbody></table>")).toBe(
      '<div role="region" aria-label="隐私政策表格" tabindex="0" class="policy__table"><table><tbody><tr><td>1</td></tr></tbody></table></div>',
    );
  });

  it("opens only https links", () => {
    const cases: Array<[string | null, string | null]> = [
      ["https://ridod.test/a", "https://ridod.test/a"],
      ["http://ridod.test/a", null],
      ["javascript:alert(1)", null],
      ["/relative", null],
      [null, null],
    ];
    for (const [href, target] of cases) expect(policyLinkTarget(href)).toBe(target);
  });
});
