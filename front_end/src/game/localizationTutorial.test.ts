// The localization tutorial's text: the settings key of each game, the
// serialized-string wrappers taken off however they stand, and what is
// kept of the HTML.
import { describe, expect, it } from "vitest";
import { loadTutorial, sanitizeTutorial, tutorialKey, tutorialLinkTarget, unwrapTutorial } from "./localizationTutorial";

describe("localization tutorial", () => {
  it.each([
    ["lostark", "lostark_localization_guide"],
    ["throneAndLiberty", "throneandliberty_localization_guide"],
    ["poe1", "poe1_localization_guide"],
    ["aion2", "aion2_localization_guide"],
    ["poe2", "poe2_localization_guide"],
  ])("reads %s's tutorial under %s", (game, key) => {
    expect(tutorialKey(game)).toBe(key);
  });

  it.each([
    ["a plain text", "<p>步骤</p>", "<p>步骤</p>"],
    ["one wrapper", 's:12:"<p>步骤</p>";', "<p>步骤</p>"],
    ["two wrappers", 's:20:"s:12:"<p>步骤</p>";";', "<p>步骤</p>"],
    ["a wrapper in paragraphs of its own", '<p>s:12:"</p><p>步骤</p><p>";</p>', "<p>步骤</p>"],
    ["nothing inside", 's:0:"";', ""],
  ])("unwraps %s", (_label, text, unwrapped) => {
    expect(unwrapTutorial(text)).toBe(unwrapped);
  });

  it("keeps plain elements, web links, secure pictures and a width, and nothing a page could act on", () => {
    const html = sanitizeTutorial(
      '<style>p{}</style><script>alert(1)</script><p nonce="n" style="color:red;width:50%" onclick="x()">一</p>' +
        '<a href="https://ridod.example/help" target="_blank">帮助</a><a href="javascript:alert(1)">坏</a>' +
        '<img src="https://ridod.example/a.png" alt="图" onerror="x()"><img src="http://ridod.example/b.png"><iframe src="https://x"></iframe>',
    );
    expect(html).toBe('<p style="width: 50%">一</p><a href="https://ridod.example/help">帮助</a><a>坏</a><img src="https://ridod.example/a.png" alt="图">');
    expect(tutorialLinkTarget("https://ridod.example/help")).toBe("https://ridod.example/help");
    expect(tutorialLinkTarget("file:///etc/passwd")).toBeNull();
  });

  it("counts a missing, failing or empty tutorial as none", async () => {
    await expect(loadTutorial("lostark", () => Promise.reject(new Error("404")))).resolves.toBeNull();
    await expect(loadTutorial("lostark", () => Promise.resolve({}))).resolves.toBeNull();
    await expect(loadTutorial("lostark", () => Promise.resolve('s:0:"";'))).resolves.toBeNull();
    await expect(loadTutorial("lostark", () => Promise.resolve({ lostark_localization_guide: "<p>一</p>" }))).resolves.toBe("<p>一</p>");
  });
});
