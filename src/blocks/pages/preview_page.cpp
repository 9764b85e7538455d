/*
 * Holds the texts of the built-in page and gives them the names they are served under. The HTML
 * loads its style sheet and two scripts by relative address, so those names must equal the ones
 * preview_page_files lists, byte for byte. Both scripts are deferred and thus run in document
 * order: the bridge first, then the page's script, which reads window.ridod as it starts and stops
 * at once without it. From then on the page reaches the application only through bridge calls and
 * events. The manifest is not among the served files; here it only feeds preview_page_digest.
 */
#include "blocks/pages/preview_page.hpp"

#include <string>

#include "core/crypto/sha256.hpp"

namespace ridod::blocks {

// The page and its script show, with nothing but the bridge, what a block
// page can do: the account line, the platform surfaces and a download.
const std::string_view preview_index_html = R"page(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="stylesheet" href="./preview-block.css">
<title>接口预览</title>
<script defer src="./ridod.js"></script>
<script defer src="./preview.js"></script>
</head>
<body>
<p id="account">正在读取登录状态…</p>
<p id="focus">窗口回到前台次数 0</p>
<button id="login" type="button" hidden>登录</button>
<button id="drawer" type="button" hidden>演示抽屉</button>
<button id="dialog" type="button" hidden>演示确认窗</button>
<button id="toast" type="button" hidden>发演示提示</button>
<section id="download" hidden>
<button id="download-start" type="button">下载演示包</button>
<button id="download-pause" type="button" hidden>暂停</button>
<button id="download-resume" type="button" hidden>继续</button>
<button id="download-retry" type="button" hidden>重试</button>
<p id="download-state"></p>
</section>
<p id="result"></p>
</body>
</html>
)page";

// The game key is the first part of the path, as page_prefix builds it: /pbz/7/index.html splits
// into an empty text, pbz, 7 and index.html, so index 1 is pbz. offerTask drops stale news of the
// shown operation: with revision 5 on screen, a late 4 or a repeated 5 is ignored and 6 is shown,
// while another operation replaces it at once. resetDownload therefore clears the shown task
// before it reads again for a changed account. downloadAction reads the state again even after a
// failed call, so the buttons follow the real state. randomId sets the version 4 and variant bits
// of a UUID.
const std::string_view preview_page_script = R"page("use strict";
(() => {
  const $ = (id) => document.getElementById(id);
  const ridod = window.ridod;
  if (!ridod) return;

  // The account line: reads never overlap; one asked meanwhile runs after.
  let reading = false;
  let again = false;
  const readAccount = async () => {
    if (reading) {
      again = true;
      return;
    }
    reading = true;
    try {
      const view = await ridod.call("account.status", {});
      const state = view && view.state;
      $("account").textContent = state === "signedin" ? "已登录" : state === "signedout" ? "未登录" : "登录状态确认中";
    } catch (_) {
      $("account").textContent = "登录状态暂时不可用";
    } finally {
      reading = false;
      if (again) {
        again = false;
        void readAccount();
      }
    }
  };
  let focusCount = 0;
  ridod.on("window.focused", () => {
    focusCount += 1;
    $("focus").textContent = "窗口回到前台次数 " + focusCount;
    void readAccount();
  });
  ridod.on("account.changed", () => {
    void readAccount();
    void resetDownload();
  });
  ridod.on("ui.primary", (value) => {
    $("login").disabled = !(value && value.allowPrimary === true);
  });

  const content = [{ type: "text", text: "这里是游戏块传给平台显示的样例文字。" }];
  const samples = [
    ["login", "account.login", {}],
    ["drawer", "ui.drawer", { title: "演示抽屉", content }],
    ["dialog", "ui.dialog", { title: "演示确认窗", kind: "confirm", content }],
    ["toast", "ui.toast", { message: "演示操作完成", tone: "success" }],
  ];
  const showResult = (text) => {
    $("result").textContent = text;
  };

  // The download sample.
  const artifactId = location.pathname.split("/")[1] === "pbz" ? "sample-pbz-zip" : "sample-gta6-zip";
  const stateWords = {
    queued: "等待下载",
    downloading: "正在下载",
    paused: "已暂停",
    verifying: "正在核验",
    ready: "已核验",
    failed: "下载失败",
    cancelled: "已取消",
  };
  let shown = null;
  const showTask = (task) => {
    shown = task;
    const status = task ? task.status : null;
    let text = "";
    if (task) {
      text = stateWords[status] || String(status);
      if (typeof task.totalBytes === "number") text += " " + (task.doneBytes || 0) + "/" + task.totalBytes + " B";
    }
    $("download-state").textContent = text;
    $("download-pause").hidden = !(status === "queued" || status === "downloading");
    $("download-resume").hidden = status !== "paused";
    $("download-retry").hidden = status !== "failed";
  };
  const newestOf = (tasks) => {
    let newest = null;
    for (const task of tasks || []) {
      if (!task || task.artifactId !== artifactId) continue;
      if (!newest || (task.createdAt || 0) >= (newest.createdAt || 0)) newest = task;
    }
    return newest;
  };
  const offerTask = (task) => {
    if (!task) return;
    if (shown && task.operationId === shown.operationId && !(task.revision > shown.revision)) return;
    showTask(task);
  };
  const randomId = () => {
    const b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
    return h.slice(0, 8) + "-" + h.slice(8, 12) + "-" + h.slice(12, 16) + "-" + h.slice(16, 20) + "-" + h.slice(20);
  };
  const downloadError = (error) => {
    showResult(error && error.code === "not_logged_in" ? "登录后下载" : (error && error.message) || "下载暂不可用");
  };
  const readDownloads = async (operationId) => {
    try {
      const answer = await ridod.call("download.state", operationId ? { operationId } : {});
      offerTask(newestOf(answer && answer.tasks));
    } catch (error) {
      downloadError(error);
    }
  };
  const resetDownload = async () => {
    if (!ridod.can("download.start")) return;
    showTask(null);
    await readDownloads();
  };
  const downloadAction = async (name, args) => {
    try {
      await ridod.call(name, args);
    } catch (error) {
      downloadError(error);
    }
    await readDownloads(shown ? shown.operationId : undefined);
  };

  const start = () => {
    for (const [id, action, args] of samples) {
      const button = $(id);
      button.hidden = !ridod.can(action);
      button.onclick = async () => {
        try {
          const answer = await ridod.call(action, args);
          if (action === "account.login") void readAccount();
          showResult(answer && answer.action === "confirmed" ? "已确认" : "演示请求已完成");
        } catch (error) {
          showResult(error && error.code === "cancelled" ? "已取消" : "暂时不可用");
        }
      };
    }
    if (ridod.can("download.start")) {
      $("download").hidden = false;
      ridod.on("download.changed", offerTask);
      $("download-start").onclick = () =>
        downloadAction("download.start", { artifactId, requestId: randomId() });
      $("download-pause").onclick = () => shown && downloadAction("download.pause", { operationId: shown.operationId });
      $("download-resume").onclick = () => shown && downloadAction("download.resume", { operationId: shown.operationId });
      $("download-retry").onclick = () => shown && downloadAction("download.retry", { operationId: shown.operationId });
      void readDownloads();
    }
    void readAccount();
  };
  window.addEventListener("ridod-ready", start, { once: true });
  void readAccount();
})();
)page";

// The root size follows the custom property when one is set and is 16px otherwise. Sideways
// overflow is hidden, so long unbroken text has to wrap and buttons must stay within the width, or
// their ends would be cut off. Buttons inherit the font because browsers give form controls one of
// their own.
const std::string_view preview_style_sheet = R"page(:root {
  font-size: var(--ridod-root-font-size, 16px);
  overflow-x: hidden;
  overflow-y: auto;
}
body {
  overflow-wrap: anywhere;
}
button {
  max-width: 100%;
  font: inherit;
}
)page";

// The exact bytes go into preview_page_digest, so even a change of indentation gives a new digest,
// and with it a new page digest in the preview permit. The page's own script reads none of these
// three preferences; they are declared for the checks made against this manifest.
const std::string_view preview_page_manifest = R"page({
  "permissionGroups": ["preferences"],
  "preferences": {
    "console-mode": { "type": "boolean" },
    "list-limit": { "type": "integer", "min": 1, "max": 100 },
    "sort-order": { "type": "enum", "values": ["latest", "name"] }
  }
}
)page";

// Covers the HTML and the manifest only. An edit to the page's script, its style sheet or the
// bridge script leaves the digest as it was, so the digest cannot be used to tell such builds
// apart.
std::string preview_page_digest() {
  // The zero byte keeps the two texts apart: a page that ends where the
  // manifest begins cannot give the same digest as another split.
  std::string joined(preview_index_html);
  // Without the separator, ab with c and a with bc would both hash abc. It works because neither
  // text contains a zero byte. It is added as a single char, since a literal holding only a zero
  // would be appended as an empty C string.
  joined.push_back('\0');
  joined.append(preview_page_manifest);
  return crypto::sha256_hex(joined);
}

// The entries are views and own nothing. The page's own texts last as long as the program, but the
// text behind bridge_script must outlive the returned list and each answer made from it. The
// content types are written out here because the built-in branch of resolve_block_asset uses them
// as given, without the extension table.
std::vector<BuiltInPageFile> preview_page_files(std::string_view bridge_script) {
  return {
      BuiltInPageFile{"index.html", "text/html; charset=utf-8", preview_index_html},
      BuiltInPageFile{"ridod.js", "text/javascript; charset=utf-8", bridge_script},
      BuiltInPageFile{"preview.js", "text/javascript; charset=utf-8", preview_page_script},
      BuiltInPageFile{"preview-block.css", "text/css; charset=utf-8", preview_style_sheet},
  };
}

}  // namespace ridod::blocks
