/*
 * Builds in memory the signed documents a maker would publish: page archive, game description,
 * block list, mod library, tool catalogue and bulletin. sdk_page_release_options fills the
 * options, make_release packs, hashes and signs them, make_list_text embeds the resulting release
 * records, and sign_list signs that text. Hashes and signatures are taken from finished strings,
 * so a document must not change once its reference exists. JSON is joined as plain text without
 * escaping, so names and words passed in must already suit a JSON string. The two resource
 * archives are built once per process and kept.
 */
#include "support/maker_services/documents.hpp"

#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "commands/block_manifest/model.hpp"
#include "content_rules/minisign.hpp"
#include "core/crypto/sha256.hpp"
#include "core/zip/writer.hpp"
#include "saves/manifest_text.hpp"
#include "support/maker_services/gta6_mod_library.hpp"

namespace ridod::testing {
namespace {

namespace bm = block_manifest;

// Ends a helper by throwing, with a prefix that tells these failures from those of the code under
// test. Because it is marked noreturn, page_game_steam_app_id can end on a call to it without a
// return value.
[[noreturn]] void refuse(const std::string& what) { throw std::runtime_error("maker documents: " + what); }

// Gives the members shared by page.zip's manifest and game.json, without the braces around them:
// the caller writes "{" before the text and continues with ", " after it. The key id is derived
// from the key passed in, so it names the signer as long as the caller signs with that same key,
// as make_release does.
std::string header(std::string_view type, std::string_view game, const TestSigningKey& key, std::uint64_t seq,
                   std::string_view version, std::string_view min_program) {
  // The quotes around a value are split over two literals: one ends with the opening quote and the
  // next starts with the closing one. seq has none, because it is a JSON number.
  return R"("schema": 1, "type": ")" + std::string(type) + R"(", "gameKey": ")" + std::string(game) +
         R"(", "version": ")" + std::string(version) + R"(", "seq": )" + std::to_string(seq) + R"(, "keyId": ")" +
         key_id_text(key) + R"(", "minLanternhallVersion": ")" + std::string(min_program) + "\"";
}

// Writes the words as a JSON array of strings: {"ui", "game"} becomes ["ui", "game"], and an empty
// vector becomes [], which is still valid JSON.
std::string json_list(const std::vector<std::string>& words) {
  std::string out = "[";
  // The separator carries the opening quote of the word that follows it, so the first word gets a
  // bare quote and each later one gets a comma, a space and a quote. The closing quote is added
  // after the word in both cases.
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? ", \"" : "\"") + words[i] + "\"";
  return out + "]";
}

// The number n is part of the path, so a release with a higher number gets an address of its own.
// For game "gta6", type "page-package", number 1 and file "page.zip" the path is
// /blocks/v1/games/gta6/page-package/1/page.zip. make_release passes the same number here as it
// writes into the signed header, and the two have to stay equal.
std::string url_for(std::string_view host, std::string_view game, std::string_view type, std::uint64_t n,
                    std::string_view file) {
  return "https://" + std::string(host) + "/blocks/v1/games/" + std::string(game) + "/" + std::string(type) + "/" +
         std::to_string(n) + "/" + std::string(file);
}

// Goes through to_instant first because the formatter is given the manifest model's own time type,
// not the clock's native one.
std::string rfc3339(std::chrono::system_clock::time_point t) { return bm::format_rfc3339(to_instant(t)); }

// The player's half of the stand-in's block page: the game's state in
// words and one card per action, each answer told as a sentence. It calls
// the program only through the block SDK, as the console below it does,
// and shares the console's state (`page`) and its requests where both do
// the same thing. Every first read is asked only when the page was offered
// it, so a host that grants less still sees only the calls it allows.
std::string player_script() {
  // The text is appended to the console script and shares its scope: page, show, chosen,
  // readState, nextRequestId, settledSaveTask and showDownloadRow come from there, and a function
  // name used in both would silently replace the earlier one. The console's start function runs
  // before the constants here are initialised; that works because wirePlayer is called from a
  // promise callback, after the whole script has been evaluated. The JS delimiter lets the text
  // contain a bracket followed by a quote, and the literal is interrupted three times to splice in
  // page_artifact_id.
  return R"JS(
const WORDS = {
  not_logged_in: "要先登录：点窗口右上角的“登录 / 注册”。",
  not_permitted: "这项功能还没有为这个游戏开放。",
  not_installed: "还没找到游戏的安装，先在 Steam 里装好游戏。",
  unavailable: "暂时用不了，请稍后再试。",
  busy: "上一个操作还没做完，请稍等。",
  cancelled: "已取消。",
  offline: "现在没有网络，连上后再试。",
  invalid_params: "页面的请求有误。",
  failed: "没能完成，请稍后再试。",
};
const INSTALL_WORDS = {
  ready: "已装好",
  missing: "游戏文件不全",
  select_required: "还没选好游戏目录",
  invalid: "这个目录不是游戏的安装",
};
const DOWNLOAD_REASONS = {
  network: "网络断了",
  disk_full: "磁盘满了",
  integrity: "文件校验不对",
  source_changed: "服务器上的文件变了",
  cache_io: "下载缓存读写失败",
  revoked: "这个资源已被收回",
  transfer_failed: "传输失败",
};

function inWords(error) {
  const code = error && typeof error.code === "string" ? error.code : "failed";
  return WORDS[code] || WORDS.failed;
}

function tell(id, text, tone) {
  const element = document.getElementById(id);
  if (!element) return;
  element.textContent = text;
  element.dataset.tone = tone || "info";
  element.dataset.told = "1";
}

// A card's first words, written once the page has read what it needs for
// them (its account status first): a line an action of the player has
// told meanwhile keeps what it was told.
function introduce(id, text) {
  const element = document.getElementById(id);
  if (!element || element.dataset.told) return;
  element.textContent = text;
  element.dataset.tone = "info";
}

function megabytes(bytes) {
  return (bytes / 1048576).toFixed(1) + " MB";
}

function when(text) {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return "";
  const pad = (n) => String(n).padStart(2, "0");
  return (date.getMonth() + 1) + "月" + date.getDate() + "日 " + pad(date.getHours()) + ":" + pad(date.getMinutes());
}

// The summary under the title and the play card's buttons follow every
// game state the console shows.
function tellState(state) {
  const selection = state.selection;
  const version = Array.isArray(state.versions) ? state.versions.find((v) => v.versionId === selection.versionId) : null;
  const running = Array.isArray(state.running) ? state.running.length : 0;
  const working = state.lastOperation && state.lastOperation.state === "pending";
  const words = [INSTALL_WORDS[selection.installState] || "状态未知"];
  if (version && version.label) words.push(version.label);
  words.push(running > 0 ? "正在运行" : "没在运行");
  tell("summary", words.join(" · "), running > 0 ? "ok" : "info");
  tell("play-where", selection.directory ? "装在 " + selection.directory : "还没找到游戏的安装。");
  document.getElementById("play").disabled = !selection.canLaunch || running > 0 || working;
  document.getElementById("quit").disabled = running === 0;
  document.getElementById("quit").dataset.session = running > 0 ? state.running[0].sessionId : "";
}

function tellAccount(view) {
  const signedIn = view && view.state === "signedin";
  tell("account-line", signedIn ? "已登录。" : view && view.state === "checking" ? "正在确认登录…"
      : "还没登录：登录后才能改设置、用云存档和下载。", signedIn ? "ok" : "warn");
}

// A download row as a progress bar and a sentence.
function tellDownload(row) {
  const bar = document.getElementById("pack-bar");
  const total = typeof row.totalBytes === "number" && row.totalBytes > 0 ? row.totalBytes : null;
  const done = typeof row.doneBytes === "number" ? row.doneBytes : 0;
  const percent = total ? Math.min(100, Math.floor((done * 100) / total)) : 0;
  bar.hidden = row.status === "ready" || row.status === "cancelled";
  bar.value = percent;
  const sizes = total ? "（" + megabytes(done) + " / " + megabytes(total) + "）" : "";
  const reason = row.error && DOWNLOAD_REASONS[row.error.reason] ? DOWNLOAD_REASONS[row.error.reason] : "没能完成";
  const lines = {
    queued: ["排队中，马上开始下载…", "info"],
    downloading: ["下载中 " + percent + "%" + sizes, "info"],
    paused: ["已暂停，下好了 " + percent + "%。点“继续下载”接着下。", "warn"],
    verifying: ["下载完了，正在校验…", "info"],
    ready: ["资源包已下载好，校验通过" + (total ? "（" + megabytes(total) + "）" : "") + "。", "ok"],
    failed: ["下载失败：" + reason + "。点“继续下载”再试一次。", "warn"],
    cancelled: ["下载已取消。", "info"],
  };
  const [text, tone] = lines[row.status] || ["下载状态：" + row.status, "info"];
  tell("pack-line", text, tone);
}

async function play() {
  await readState();
  const selection = chosen();
  if (!selection) return tell("play-line", WORDS.not_installed, "warn");
  tell("play-line", "正在启动…");
  try {
    await window.ridod.call("game.launch", { versionId: selection.versionId, installId: selection.installId });
    tell("play-line", "游戏已启动，玩得开心。", "ok");
  } catch (error) {
    tell("play-line", "没能启动：" + inWords(error), "warn");
  }
  await readState();
}

async function quit() {
  await readState();
  const session = page.state && Array.isArray(page.state.running) ? page.state.running[0] : null;
  if (!session) return tell("play-line", "游戏没在运行。");
  try {
    await window.ridod.call("game.stop", { sessionId: session.sessionId });
    tell("play-line", "游戏已关闭。", "ok");
  } catch (error) {
    tell("play-line", error && error.code === "cancelled" ? "没有关闭游戏。" : "没能关闭：" + inWords(error), "warn");
  }
  await readState();
}

const BLOCKED_WORDS = {
  game_running: "游戏正在运行，先关掉游戏再改。",
  unsupported_build: "这个游戏版本的设置还不认识。",
  changed: "设置文件刚刚变了，请重新读取。",
  parse_error: "设置文件读不懂，可能被别的程序改过。",
  read_only: "设置文件是只读的。",
};

function settingsWords(file) {
  const values = file && typeof file.values === "object" && file.values !== null ? file.values : {};
  const fps = typeof values.fps === "number" ? values.fps + " 帧" : "默认";
  const vsync = values.vsync === true ? "开" : values.vsync === false ? "关" : "默认";
  return "帧率上限 " + fps + " · 垂直同步 " + vsync;
}

async function showSettings() {
  const selection = chosen();
  if (!selection) return tell("settings-line", WORDS.not_installed, "warn");
  try {
    const file = await window.ridod.call("config.read", { installId: selection.installId, configId: "settings" });
    tell("settings-line", "现在的设置：" + settingsWords(file) + "。", "ok");
    return file;
  } catch (error) {
    tell("settings-line", "没能读到设置：" + inWords(error), "warn");
    return null;
  }
}

// Raises the frame cap to 120 (or back to 60 when it is 120 already); the
// program's own notice offers the undo.
async function changeFps() {
  const selection = chosen();
  if (!selection) return tell("settings-line", WORDS.not_installed, "warn");
  try {
    const file = await window.ridod.call("config.read", { installId: selection.installId, configId: "settings" });
    const target = file && file.values && file.values.fps === 120 ? 60 : 120;
    const preview = await window.ridod.call("config.preview", { intent: "write", installId: selection.installId,
        configId: "settings", fileVersion: file.fileVersion, values: { fps: target } });
    if (preview.state !== "ready") return tell("settings-line", "这次改不了：" + (BLOCKED_WORDS[preview.reason] || BLOCKED_WORDS.changed), "warn");
    const answer = await window.ridod.call("config.apply", { planId: preview.plan, requestId: nextRequestId("config") });
    page.applied = { installId: selection.installId, operationId: answer.operationId };
    tell("settings-line", "帧率上限已改为 " + target + " 帧。想反悔的话，点提示里的“撤回”。", "ok");
    document.getElementById("settings-fps").textContent = target === 120 ? "帧率上限改回 60" : "帧率上限改为 120";
  } catch (error) {
    tell("settings-line", "没能改设置：" + inWords(error), "warn");
  }
}

async function openMods() {
  if (window.ridod.can("game.openlegacymods")) {
    try {
      await window.ridod.call("game.openlegacymods", {});
      tell("mods-line", "社区模组在上面打开了，点“返回新版页面”回到这里。", "ok");
    } catch (error) {
      tell("mods-line", "没能打开社区模组：" + inWords(error), "warn");
    }
    return;
  }
  const selection = chosen();
  if (!selection) return tell("mods-line", WORDS.not_installed, "warn");
  if (!window.ridod.can("managed.mods")) return tell("mods-line", WORDS.not_permitted, "warn");
  try {
    const answer = await window.ridod.call("managed.mods", { installId: selection.installId });
    const items = Array.isArray(answer.items) ? answer.items : [];
    const names = items.map((item) => item.name || item.title || item.modId || item.itemId).filter(Boolean);
    tell("mods-line", items.length === 0 ? "还没装模组。" : "装了 " + items.length + " 个模组：" + names.join("、") + "。", "ok");
  } catch (error) {
    tell("mods-line", "没能读到模组：" + inWords(error), "warn");
  }
  await showLibrary();
}

const PRESENCE_WORDS = {
  ready: "找到了游戏存档",
  not_created: "还没有存档：进游戏存一次档，就能在这里备份",
  incomplete: "存档不完整，少了一部分文件",
  recovery_pending: "上次还原没做完，Lanternhall 会先把它处理好",
  unknown: "还不知道存档在哪",
};

async function readSaves() {
  const selection = chosen();
  if (!selection) return tell("saves-line", WORDS.not_installed, "warn");
  try {
    const answer = await window.ridod.call("save.read", { installId: selection.installId });
    const snapshots = Array.isArray(answer.snapshots) ? answer.snapshots : [];
    if (!page.snapshot && snapshots.length > 0) page.snapshot = snapshots[0].snapshotId;
    const latest = snapshots.length > 0 ? "，最近一次在 " + when(snapshots[0].createdAt) : "";
    const found = answer.reason === "not_installed" ? "Lanternhall 还没找到这个游戏的存档位置"
        : PRESENCE_WORDS[answer.presence] || "存档状态未知";
    tell("saves-line", found + "。已有 " + snapshots.length + " 个备份" +
        latest + "。", answer.presence === "ready" ? "ok" : "info");
  } catch (error) {
    tell("saves-line", "没能读到存档：" + inWords(error), "warn");
  }
}

async function backupSaves() {
  const selection = chosen();
  if (!selection) return tell("saves-line", WORDS.not_installed, "warn");
  tell("saves-line", "正在备份…");
  try {
    const answer = await window.ridod.call("save.snapshot",
        { installId: selection.installId, requestId: nextRequestId("snapshot") });
    const task = await settledSaveTask(selection.installId, answer.operationId);
    if (task && task.status === "succeeded") {
      if (task.result && task.result.snapshotId) page.snapshot = task.result.snapshotId;
      return tell("saves-line", "存档已备份。", "ok");
    }
    const code = task && task.error && task.error.code;
    tell("saves-line", code === "not_created" ? PRESENCE_WORDS.not_created + "。" : "没能备份：" + inWords(task && task.error), "warn");
  } catch (error) {
    tell("saves-line", "没能备份：" + inWords(error), "warn");
  }
}

async function restoreSaves() {
  const selection = chosen();
  if (!selection) return tell("saves-line", WORDS.not_installed, "warn");
  if (!page.snapshot) return tell("saves-line", "还没有可以还原的备份。", "warn");
  // Busy from the press on: the program's question and the restore itself
  // take seconds in which a second press would only be refused.
  const button = document.getElementById("saves-restore");
  button.disabled = true;
  tell("saves-line", "正在还原…");
  try {
    const plan = await window.ridod.call("save.preview", { installId: selection.installId,
        source: { kind: "snapshot", snapshotId: page.snapshot } });
    if (plan.state !== "ready") return tell("saves-line", "现在还原不了：先关掉游戏再试。", "warn");
    const answer = await window.ridod.call("save.restore", { planId: plan.planId, requestId: nextRequestId("restore") });
    const task = await settledSaveTask(selection.installId, answer.operationId);
    tell("saves-line", task && task.status === "succeeded" ? "存档已还原到最近的备份。" : "没能还原：" + inWords(task && task.error),
        task && task.status === "succeeded" ? "ok" : "warn");
  } catch (error) {
    tell("saves-line", error && error.code === "cancelled" ? "没有还原。" : "没能还原：" + inWords(error), "warn");
  } finally {
    button.disabled = false;
  }
}

async function showCloud() {
  const selection = chosen();
  if (!selection) return tell("cloud-line", WORDS.not_installed, "warn");
  if (!window.ridod.can("savecloud.list")) return tell("cloud-line", "这个游戏的云存档还没开通。", "info");
  try {
    const answer = await window.ridod.call("savecloud.list", { installId: selection.installId });
    const items = Array.isArray(answer.items) ? answer.items : [];
    tell("cloud-line", items.length === 0 ? "云端还没有存档。" : "云端有 " + items.length + " 份存档。", "ok");
  } catch (error) {
    tell("cloud-line", "没能读到云存档：" + inWords(error), "warn");
  }
}

async function uploadCloud() {
  const selection = chosen();
  if (!selection) return tell("cloud-line", WORDS.not_installed, "warn");
  if (!window.ridod.can("savecloud.upload")) return tell("cloud-line", "这个游戏的云存档还没开通。", "info");
  if (!page.snapshot) return tell("cloud-line", "先在上面备份一次存档，再上传。", "warn");
  try {
    await window.ridod.call("savecloud.upload",
        { installId: selection.installId, snapshotId: page.snapshot, requestId: nextRequestId("upload") });
    tell("cloud-line", "正在上传最近的备份…", "info");
  } catch (error) {
    tell("cloud-line", "没能上传：" + inWords(error), "warn");
  }
}

async function getPack() {
  tell("pack-line", "正在开始下载…");
  try {
    const answer = await window.ridod.call("download.start",
        { artifactId: ")JS" + std::string(page_artifact_id) + R"JS(", requestId: nextRequestId("download") });
    page.download = answer.operationId;
    show("download-result", "ok " + page.download);
  } catch (error) {
    tell("pack-line", "没能开始下载：" + inWords(error), "warn");
  }
}

async function resumePack() {
  try {
    const state = await window.ridod.call("download.state", {});
    const row = state.tasks.find((task) => task.artifactId === ")JS" + std::string(page_artifact_id) + R"JS("
        && (task.status === "paused" || task.status === "failed"));
    if (!row) return tell("pack-line", "没有要继续的下载。");
    page.download = row.operationId;
    showDownloadRow(row);
    await window.ridod.call(row.status === "paused" ? "download.resume" : "download.retry", { operationId: row.operationId });
  } catch (error) {
    tell("pack-line", "没能继续下载：" + inWords(error), "warn");
  }
}

// The cloud card follows the upload rows the console lists.
function tellCloudRow(row) {
  if (!row || typeof row !== "object" || typeof row.status !== "string") return;
  const percent = typeof row.doneBytes === "number" && typeof row.totalBytes === "number" && row.totalBytes > 0
      ? " " + Math.floor((row.doneBytes * 100) / row.totalBytes) + "%" : "";
  const lines = { succeeded: ["已上传到云端。", "ok"], failed: ["上传失败，请稍后再试。", "warn"] };
  const [text, tone] = lines[row.status] || ["正在上传" + percent + "…", "info"];
  tell("cloud-line", text, tone);
}

// The tools GTA6's page declares, each a line and a button on its tools
// card: its state in words, installed through the program (which
// downloads and checks the installer) and opened from here.
const PAGE_TOOLS = [["cleaner", "清理工具"], ["trellan-doctor", "特朗医生"]];
const TOOL_STAGES = { download: "正在下载", verify: "正在校验", install: "正在安装" };
const TOOL_ERRORS = {
  not_logged_in: "先登录并同意用户协议，才能安装工具",
  not_permitted: "这个页面管不了这个工具",
  offline: "现在没有网络",
  unavailable: "工具清单里它还没有安装包，暂时装不了",
  busy: "工具正忙，稍后再试",
  cancelled: "已取消",
  outdated: "装着的版本太旧了",
  not_installed: "还没安装",
  failed: "没能完成",
};

function toolWords(error) {
  const code = error && typeof error.code === "string" ? error.code : "";
  return TOOL_ERRORS[code] || "没能完成";
}

function toolRows() {
  const list = document.getElementById("tools-list");
  if (!list || list.childElementCount > 0) return;
  for (const [id, name] of PAGE_TOOLS) {
    const line = document.createElement("p");
    line.className = "line";
    line.id = "tool-line-" + id;
    line.textContent = name;
    const button = document.createElement("button");
    button.className = "quiet";
    button.id = "tool-act-" + id;
    button.textContent = "安装";
    button.disabled = true;
    button.onclick = () => { void actOnTool(id, name); };
    list.append(line, button);
  }
}

// A tool's line and button from its state record; a running tool says so
// beside its version, with the dot the program's own tool cards show.
function tellTool(id, name, view) {
  const button = document.getElementById("tool-act-" + id);
  if (!button || !view || typeof view !== "object") return;
  const stage = view.progress ? TOOL_STAGES[view.progress.stage] : null;
  const installed = view.install === "installed";
  const running = installed && view.run === "running";
  // Nothing to install while the catalogue offers no package.
  const offered = installed || view.latestVersion !== null;
  const text = stage ? name + "：" + stage + "…"
      : installed ? name + "：已安装" + (view.installedVersion ? " " + view.installedVersion : "") + (running ? " · 运行中" : "")
      : view.install === "notInstalled"
      ? name + "：还没安装" + (offered ? "，可以装 " + view.latestVersion : "（工具清单里还没有它的安装包）")
      : name + "：读不到安装状态";
  tell("tool-line-" + id, text, installed ? "ok" : "info");
  document.getElementById("tool-line-" + id).dataset.run = running ? "running" : "";
  button.textContent = installed ? "打开" : "安装";
  button.dataset.installed = installed ? "1" : "";
  button.disabled = (stage !== null && stage !== undefined) || !offered;
}

async function readTool(id, name) {
  const button = document.getElementById("tool-act-" + id);
  try {
    tellTool(id, name, await window.ridod.call("tool.state", { toolId: id }));
  } catch (error) {
    tell("tool-line-" + id, name + "：" + toolWords(error), "warn");
    button.textContent = "安装";
    button.dataset.installed = "";
    button.disabled = false;
  }
}

async function actOnTool(id, name) {
  const button = document.getElementById("tool-act-" + id);
  const installed = button.dataset.installed === "1";
  button.disabled = true;
  tell("tool-line-" + id, name + "：" + (installed ? "正在打开…" : "正在安装，Lanternhall 会先校验安装包…"), "info");
  try {
    if (installed) await window.ridod.call("tool.open", { toolId: id });
    else await window.ridod.call("tool.install", { toolId: id });
  } catch (error) {
    tell("tool-line-" + id, name + "：" + toolWords(error), "warn");
    button.disabled = false;
    return;
  }
  await readTool(id, name);
}

function wirePlayer() {
  const actions = { "play": play, "quit": quit, "settings-show": showSettings, "settings-fps": changeFps,
      "mods-open": openMods, "saves-backup": backupSaves, "saves-restore": restoreSaves, "cloud-show": showCloud,
      "cloud-upload": uploadCloud, "pack-get": getPack, "pack-resume": resumePack };
  for (const [id, action] of Object.entries(actions)) {
    const button = document.getElementById(id);
    if (button) button.onclick = () => { void action(); };
  }
  if (window.ridod.can("account.changed")) window.ridod.on("account.changed", tellAccount);
  if (window.ridod.can("savecloud.changed")) window.ridod.on("savecloud.changed", tellCloudRow);
}

// What the cards say before the player presses anything.
async function readWhatThePlayerSees() {
  if (!page.state) tell("summary", window.ridod.can("game.state") ? "还没读到游戏的状态。" : "已连接 Lanternhall。");
  if (window.ridod.can("account.status")) {
    try {
      tellAccount(await window.ridod.call("account.status", {}));
    } catch (_) {
      tell("account-line", "");
    }
  }
  const may = (name) => window.ridod.can(name) && chosen();
  introduce("mods-line", window.ridod.can("game.openlegacymods") ? "几十款社区模组，一键安装，随时还原。"
      : may("managed.mods") ? "Lanternhall 管着这个游戏的模组：装、停用、还原都在这里。" : "这个游戏还没有可用的模组。");
  if (may("managed.library")) await showLibrary();
  if (may("save.read")) await readSaves();
  else introduce("saves-line", "这个游戏的存档备份还没开通。");
  introduce("cloud-line", window.ridod.can("savecloud.list") ? "把备份放到云端，换电脑也能找回。" : "这个游戏的云存档还没开通。");
  if (!document.getElementById("card-tools")) {
    // This page declares no tools of its own game.
  } else if (window.ridod.can("tool.state")) {
    introduce("tools-line", "这个游戏的工具，由 Lanternhall 下载、校验后安装。");
    toolRows();
    for (const [id, name] of PAGE_TOOLS) await readTool(id, name);
    // The program tells the page when a tool starts or stops running.
    if (window.ridod.can("tool.changed")) {
      window.ridod.on("tool.changed", (change) => {
        const tool = change && PAGE_TOOLS.find(([id]) => id === change.toolId);
        if (tool) tellTool(tool[0], tool[1], change.state);
      });
    }
  } else {
    introduce("tools-line", "这个页面还不能管理游戏工具。");
  }
  if (window.ridod.can("download.state")) {
    try {
      const state = await window.ridod.call("download.state", {});
      const rows = Array.isArray(state.tasks) ? state.tasks.filter((task) => task.artifactId === ")JS" +
         std::string(page_artifact_id) + R"JS(") : [];
      if (rows.length > 0) {
        if (!page.download) page.download = rows[rows.length - 1].operationId;
        tellDownload(rows[rows.length - 1]);
      }
    } catch (_) {
      // Signed out: the card keeps its first words.
    }
  }
}
)JS";
}

}  // namespace

// The tick of system_clock differs between standard libraries, so the cast to nanoseconds gives
// one type everywhere. A signed 64-bit count of nanoseconds since 1970 runs out in the year 2262,
// so an expiry meant to lie "far ahead" has to stay below that.
bm::Instant to_instant(std::chrono::system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
}

// One spelling of the key id for headers, release references and the block list. Since all of them
// call this, a lookup by key id compares texts made in the same way.
std::string key_id_text(const TestSigningKey& key) {
  // The span has a fixed extent of 8, the length of a minisign key id. A source of another length
  // would break the span's precondition and would not be reported as an error.
  return content_rules::minisign_key_id_text(std::span<const std::uint8_t, 8>(key.key_id()));
}

// Asks the content rules for the fingerprint instead of computing one here, so the value in a
// block list is the one those rules derive from the same public key text.
std::string fingerprint_of(const TestSigningKey& key) {
  const auto info = content_rules::describe_minisign_public_key(key.public_key_base64());
  // The result can be empty, and the next line dereferences it. Refusing here turns a malformed
  // test key into a named failure.
  if (!info) refuse("a test key that does not describe itself");
  return info->fingerprint;
}

// Makes the files of one release in dependency order: page archive, its signature, game.json, its
// signature, then the references that hold their hashes and sizes, and last the optional mod
// library. A reference computed before its file is complete would describe other bytes than those
// returned.
ReleaseFiles make_release(const TestSigningKey& key, const ReleaseOptions& o) {
  ReleaseFiles files;
  // page.zip: manifest.json, index.html and any further page files.
  std::vector<std::pair<std::string, std::string>> page_files{{"index.html", o.index_html}};
  // index.html stays first and the further files keep the order given. The paths must differ from
  // each other and from index.html and manifest.json, since nothing here merges two entries of one
  // name.
  page_files.insert(page_files.end(), o.extra_files.begin(), o.extra_files.end());
  std::string listed;
  // Collects the manifest's file list before the archive is written, because the manifest goes
  // into that archive. It does not list itself: a file cannot contain its own hash.
  for (const auto& [path, bytes] : page_files) {
    if (!listed.empty()) listed += ", ";
    // Size and hash are taken from the same string that is added to the archive further down, so
    // the list and the content agree. An empty file is listed too, with size 0 and the hash of no
    // bytes.
    listed += R"({"path": ")" + path + R"(", "size": )" + std::to_string(bytes.size()) + R"(, "sha256": ")" +
              crypto::sha256_hex(bytes) + R"("})";
  }
  // The page's release number becomes seq. Preferences are inserted as raw JSON, so the option
  // must hold a complete JSON value; when it is empty the member is left out altogether, which a
  // reader can tell apart from an empty object.
  const std::string manifest = "{" + header("page-package", o.game_key, key, o.page_number, o.version,
                                            o.min_program_version) +
                               R"(, "entry": "index.html", "minApiVersion": ")" + o.min_api_version +
                               R"(", "permissionGroups": )" + json_list(o.page_groups) +
                               (o.preferences.empty() ? std::string() : R"(, "preferences": )" + o.preferences) +
                               R"(, "files": [)" + listed + "]}";
  auto writer = zip::ZipWriter::in_memory();
  // Every entry of the page archive passes through this lambda, so a rejected one stops the build
  // with its name. Without the check a test could go on with an archive that lacks a file its
  // manifest lists.
  const auto add = [&](std::string_view name, std::string_view bytes) {
    if (!writer.add(name, std::as_bytes(std::span(bytes.data(), bytes.size())), zip::ZipEntryOptions{}))
      refuse("the page archive refused " + std::string(name));
  };
  // Written ahead of the page files, from the text that already holds their hashes.
  add("manifest.json", manifest);
  for (const auto& [path, bytes] : page_files) add(path, bytes);
  // A zip file ends with its central directory, so the archive is complete only after finish has
  // succeeded. The bytes are read after this check for that reason.
  if (!writer.finish()) refuse("the page archive could not be finished");
  const auto& raw = writer.bytes();
  // Pointer and length are passed together because the archive contains zero bytes; a copy that
  // treats the data as a C string would stop at the first one.
  files.page_zip.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
  // Signs the finished archive as a whole, so repacking the same files would need a new signature.
  // The second argument has the form of minisign's trusted comment, and its fixed timestamp does
  // not bring the time of the run into the text.
  files.page_sig = key.sign(files.page_zip, "timestamp:1760000000\tfile:page.zip");
  // A definition from the options is used verbatim and must be a complete JSON object. The default
  // describes one version, "pc", which is recognised by a file game.exe in its folder and has no
  // way to launch. It takes only the game key from the options, so a test that needs launching,
  // saves or artifacts has to supply its own, as sdk_page_release_options does.
  const std::string definition =
      !o.definition.empty()
          ? o.definition
          : R"({"schema": 1, "seq": 1, "gameKey": ")" + o.game_key +
                R"(", "displayName": "Test game", "regions": [], "versions": [{"versionId": "pc", "label": "PC",
                "folder": {"anyOf": [[{"path": "game.exe", "kind": "file"}]]}, "processNames": ["game.exe"],
                "launch": {"kind": "none"}}], "minPlatformVersion": "2.10.0",
                "tools": [{"toolId": "cleaner", "minToolVersion": "1.0.0"}]})";
  // The definition is embedded as an object, not as a quoted string. It carries a seq of its own,
  // which is independent of the game number in the header around it: raising o.game_number leaves
  // the inner value as it was.
  files.game_json = "{" + header("game-description", o.game_key, key, o.game_number, o.version, o.min_program_version) +
                    R"(, "definition": )" + definition + "}";
  // The signature covers the exact text, including spaces and the line breaks of the default
  // definition. Reformatting the JSON, even without changing its meaning, would invalidate it.
  files.game_sig = key.sign(files.game_json, "timestamp:1760000000\tfile:game.json");

  auto& r = files.release;
  // The initialisers are positional, so their order must follow the members of the reference:
  // version, hash, size, key id, address and an optional last member that stays empty here. Hash
  // and size describe page.zip itself, not the files packed in it.
  r.page = {o.version, crypto::sha256_hex(files.page_zip), files.page_zip.size(), key_id_text(key),
            url_for(o.host, o.game_key, "page-package", o.page_number, "page.zip"), std::nullopt};
  // Uses the game number where the page reference uses the page number, so the two parts of a
  // release can move on separately. The version is shared by both.
  r.game = {o.version, crypto::sha256_hex(files.game_json), files.game_json.size(), key_id_text(key),
            url_for(o.host, o.game_key, "game-description", o.game_number, "game.json"), std::nullopt};
  // These groups come from another option than the ones in the page's manifest, so a release can
  // name a different set than its page asks for. sdk_page_release_options makes the two equal.
  r.permission_groups = o.release_groups;
  // The test is on the text, not on the number of items. An empty string leaves the library's
  // bytes, signature and reference unset, while "[]" still produces a signed library that has no
  // items.
  if (!o.library_items.empty()) {
    // The items are spliced in as raw JSON and must be a whole array. This document does not use
    // header(), so it has no key id inside; the key is named only in the reference below.
    files.library_json = R"({"kind": "ridod.mods-library", "schema": 1, "game": ")" + o.game_key +
                         R"(", "seq": )" + std::to_string(o.library_seq) +
                         R"(, "issuedAt": "2026-01-01T00:00:00Z", "items": )" + o.library_items + "}";
    // Signed with the same key as the page and the game description, so a test that wants a
    // library from another signer has to replace this signature and the key id in the reference
    // together.
    files.library_sig = key.sign(files.library_json, "timestamp:1760000000\tfile:library.json");
    // The library's sequence number appears three times and has to be the same in all of them: in
    // the document, in this reference and in the path. With game "gta6" and number 4 the path ends
    // in /mods/v3/gta6/library/4/library.json.
    r.mod_library = block_manifest::LibraryRef{
        o.library_seq, crypto::sha256_hex(files.library_json), files.library_json.size(), key_id_text(key),
        "https://" + o.host + "/mods/v3/" + o.game_key + "/library/" + std::to_string(o.library_seq) + "/library.json"};
  }
  return files;
}

// Maps a game key to the id written into the Steam find rule of its description. Matching is exact
// and case sensitive: "gta6" gives 3900102, while "GTA6" is refused. A newly supported game needs
// a row of its own, with an id that no other row uses, or two test games would be found as one.
std::string page_game_steam_app_id(std::string_view game_key) {
  // Ids no real Steam game has near them; one per supported game.
  static const std::vector<std::pair<std::string_view, std::string_view>> ids{
      {"pbz", "3900101"},  {"gta6", "3900102"},    {"poe1", "3900103"},           {"poe2", "3900104"},
      {"aion2", "3900105"}, {"lostark", "3900106"}, {"throneAndLiberty", "3900107"}};
  // A plain scan is enough for a table of seven rows, and the first match wins.
  for (const auto& [game, id] : ids) {
    if (game == game_key) return std::string(id);
  }
  // An unknown key throws instead of returning an empty id, which would otherwise end up unnoticed
  // in a find rule.
  refuse("no Steam app id for " + std::string(game_key));
}

// The path without a host. The address in the game description is built from this function, so a
// server that answers for the same path serves what the description names. For "gta6" the path is
// /artifacts/gta6/, then the artifact id, then .zip.
std::string page_artifact_path(std::string_view game_key) {
  return "/artifacts/" + std::string(game_key) + "/" + std::string(page_artifact_id) + ".zip";
}

// The scheme is fixed to https, and artifact_host is placed directly before the path, so it must
// come without a scheme or a trailing slash. A port may be part of it.
std::string page_artifact_address(std::string_view game_key, std::string_view artifact_host) {
  return "https://" + std::string(artifact_host) + page_artifact_path(game_key);
}

// The download that the page offers. Callers get a reference to one string, so the size and hash
// in a description and the bytes a test serves come from the same content. Changing the generator
// changes the hash as well, but descriptions follow by themselves because they compute it from
// here.
const std::string& page_artifact_bytes() {
  // A local static is initialised on the first call, and the language makes concurrent first calls
  // wait for that one. If the lambda throws, the string counts as not initialised and the next
  // call tries again.
  static const std::string bytes = [] {
    // Mixed bytes that do not compress, stored as they are: the archive is
    // about as large as its content, so a download of it shows progress.
    std::string content(std::size_t{8} << 20, '\0');
    // The starting state must not be zero: the shifts and xors below would keep a zero state at
    // zero, and the content would be a run of equal bytes that compresses very well. Being
    // constant, it also gives the same archive content in each run.
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (char& c : content) {
      // Three xorshift steps advance the 64-bit state. x is unsigned, so bits shifted out on the
      // left are simply dropped and no step is undefined. The steps can be inverted, so a non-zero
      // state never turns into zero.
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // One byte is taken per round, the lowest of the state. The 8 MiB of content therefore take
      // 8,388,608 rounds, which is one reason to build the archive only once.
      c = static_cast<char>(x & 0xff);
    }
    auto writer = zip::ZipWriter::in_memory();
    zip::ZipEntryOptions stored;
    // Method 0 means "stored" in the zip format. The packed entry is then as long as the content,
    // and the archive is larger than 8,388,608 bytes by its headers alone.
    stored.method = 0;
    // Tells the writer the entry's full length ahead of the data. It is taken from the content, so
    // it stays right when the content's length changes.
    stored.size_hint = content.size();
    // The two calls are ordered by the short circuit: finish runs only after the entry has been
    // accepted, and a failure of either ends in the same refusal.
    if (!writer.add("pack.bin", std::as_bytes(std::span(content.data(), content.size())), stored) ||
        !writer.finish())
      refuse("the page's artifact could not be written");
    const auto& raw = writer.bytes();
    // Copies the bytes out because the writer, and with it the buffer raw refers to, is destroyed
    // when the lambda returns.
    return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
  }();
  return bytes;
}

// The path names gta6 directly, since no other game here has a save library. page_game_description
// puts the host in front of it, so a change reaches the description without a second edit.
std::string gta6_save_library_path() {
  return "/artifacts/gta6/" + std::string(gta6_save_library_artifact_id) + ".zip";
}

// The archive of the curated save that GTA6's description offers. It is built on first use and
// kept, so the size and the hash in the description are computed from one and the same string even
// though they come from separate calls.
const std::string& gta6_save_library_bytes() {
  static const std::string bytes = [] {
    auto writer = zip::ZipWriter::in_memory();
    // Its slot as the game's generation writer leaves one.
    std::vector<std::pair<std::string, std::string>> files;
    // The folder in front of each name has to lie below "7952987A/saves", the relative path that
    // the description's saveSync gives its member "saves". Files placed elsewhere in the archive
    // would belong to neither of its two members.
    for (auto& [name, content] : saves::gta6_slot_files("curated", "curated", {"curated slot"}))
      files.emplace_back("7952987A/saves/profile/ab/" + name, content);
    // Gives the second member, "7952987A/storage", a file as well. The description sets
    // requireAllMembers to true for GTA6, so an archive with slot files alone would cover only one
    // of the two folders it asks for.
    files.emplace_back("7952987A/storage/profile.bin", "curated storage");
    // Slot files and the storage file are gathered first and written by one loop, so they share a
    // single check for rejected entries. They are added in the order they were gathered.
    for (const auto& [name, content] : files) {
      // The default entry options are used here, unlike for the page's artifact: these files are
      // small, and nothing depends on how long their transfer takes.
      if (!writer.add(name, std::as_bytes(std::span(content.data(), content.size())), {}))
        refuse("the save library's archive could not be written");
    }
    // Without a successful finish the archive would lack its directory, so the string is not built
    // from it and the static above stays uninitialised.
    if (!writer.finish()) refuse("the save library's archive could not be written");
    const auto& raw = writer.bytes();
    return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
  }();
  return bytes;
}

// Writes the full description of a game as one JSON text. The parts that belong to some games only
// are prepared first, each either empty or starting with its own comma, so they can be joined in
// the last statement without any test there. For a game such as "poe1" all of them are empty and
// the result has one version and one artifact. An unknown game key is refused by the lookup of its
// Steam id.
std::string page_game_description(std::string_view game_key, std::string_view artifact_host,
                                  std::string_view executable, std::string_view runtime_executable) {
  const std::string game(game_key);
  const std::string exe(executable);
  // One licence object used by each artifact below. It is a JSON value without a leading comma, so
  // it has to follow a member name.
  const std::string licence =
      R"({"source": "Ridod", "evidenceUrl": "https://www.ridod.example/licence", "redistribution": "maker-owned",)"
      R"( "bundledComponents": [], "repackage": null})";
  // Decides the runtime configuration, the log source, the save library and the two further
  // artifacts. The literals that follow are raw, so the \r\n in the settings template stays as
  // written in the C++ string and becomes a line break only when the JSON is parsed.
  const bool gta6 = game == "gta6";
  // GTA6's configuration belongs to the runtime build the managed service
  // installs (its "bin/vantle.exe" is `runtime_executable`); the
  // description names that build as a distribution artifact. A managed installation's folder holds
  // "GTA6.exe", the page game's folder the page's program: either is GTA6.
  const std::string configurations =
      gta6 ? R"(, "configurations": [{"artifactId": ")" + std::string(configured_runtime_artifact) +
                 R"(", "binarySha256": ")" + crypto::sha256_hex(runtime_executable) +
                 R"(", "files": [{"configId": "settings", "rootId": "dataRoot",)"
                 R"( "relativePath": "7952987A/settings.ini", "format": "ini", "template": "[Graphics]\r\nfps = 60\r\n",)"
                 R"( "keys": [{"keyId": "fps", "section": "Graphics", "name": "fps",)"
                 R"( "domain": {"kind": "integer", "min": 30, "max": 240}},)"
                 R"( {"keyId": "vsync", "section": "Display", "name": "vsync", "canRemove": true,)"
                 R"( "domain": {"kind": "boolean"}}]}]}])"
           : std::string();
  // GTA6's play log in the runtime's folder, which its page reads and
  // exports.
  const std::string log_sources =
      gta6 ? R"(, "logSources": [{"sourceId": "play", "rootId": "vantleRoot", "relativeDirectory": "logs",)"
             R"( "fileNames": ["play.log"], "maxFiles": 1, "maxBytes": 65536, "maxDepth": 0, "readMode": "tail"}])"
           : std::string();
  // Built from the same runtime_executable whose hash stands in the configuration above, so the
  // package and the configuration speak of one program. It is kept in a variable because both its
  // size and its hash are needed; other games skip the work and leave it empty.
  const std::string runtime_package = gta6 ? gta6_runtime_package_bytes(runtime_executable) : std::string();
  // Starts with a comma because it follows the page's own artifact in the list. Its artifactId is
  // the constant that the configuration refers to; if the two differed, the configuration would
  // name a build the description does not contain. Purpose "distribution" sets it apart from the
  // two "resource" downloads.
  const std::string runtime_artifact =
      gta6 ? R"(, {"artifactId": ")" + std::string(configured_runtime_artifact) +
                 R"(", "version": "1.4.0", "purpose": "distribution", "format": "zip", "url": ")" +
                 std::string("https://") + std::string(artifact_host) + std::string(gta6_runtime_package_path) +
                 R"(", "size": )" + std::to_string(runtime_package.size()) + R"(, "sha256": ")" +
                 crypto::sha256_hex(runtime_package) + R"(", "upstreamLicense": )" + licence +
                 R"(, "sourceArchiveSha256": null})"
           : std::string();
  // The saves of the two games whose pages keep them: GTA6's two folders
  // below its data folder, VevidovORO's Steam player's folder.
  const std::string save_sync =
      gta6 ? R"(, "saveSync": {"members": [{"memberId": "saves", "rootId": "dataRoot", "relativePath": "7952987A/saves"},)"
             R"( {"memberId": "storage", "rootId": "dataRoot", "relativePath": "7952987A/storage"}],)"
             R"( "requireAllMembers": true, "snapshotBeforeModdedLaunch": false, "cloud": false})"
      : game == "pbz"
          ? R"(, "saveSync": {"members": [{"memberId": "steamSave", "rootId": "gameRoot",)"
            R"( "relativePath": "VevidovORO/Saved/SaveGames/Steam", "owner": {"kind": "steamUser"}}],)"
            R"( "requireAllMembers": false, "snapshotBeforeModdedLaunch": false, "cloud": false})"
          : std::string();
  // GTA6's save library and the archive of its curated save.
  const std::string save_library =
      gta6 ? R"(, "saveLibrary": [{"nodeId": ")" + std::string(gta6_save_library_node) + R"(", "artifactId": ")" +
                 std::string(gta6_save_library_artifact_id) + R"(", "title": "精选存档"}])"
           : std::string();
  // The counterpart of the saveLibrary node above: both use gta6_save_library_artifact_id, so the
  // node points at this entry. Size and hash come from the cached archive, and the address uses
  // the same path function that a server of the archive can use.
  const std::string save_library_artifact =
      gta6 ? R"(, {"artifactId": ")" + std::string(gta6_save_library_artifact_id) +
                 R"(", "version": "1", "purpose": "resource", "format": "zip", "url": "https://)" +
                 std::string(artifact_host) + gta6_save_library_path() + R"(", "size": )" +
                 std::to_string(gta6_save_library_bytes().size()) + R"(, "sha256": ")" +
                 crypto::sha256_hex(gta6_save_library_bytes()) + R"(", "upstreamLicense": )" + licence +
                 R"(, "sourceArchiveSha256": null})"
           : std::string();
  // The outer array lists alternatives and each inner array the files of one of them. With
  // executable "stub.exe" a game gets [[stub.exe]], while GTA6 gets [[stub.exe], [GTA6.exe]],
  // where either file is enough. Putting both into one inner array would ask for a folder that
  // holds the two together.
  const std::string folders = R"([[{"path": ")" + exe + R"(", "kind": "file"}])" +
                              (gta6 ? R"(, [{"path": "GTA6.exe", "kind": "file"}])" : "") + "]";
  // Only the run's own program is named as the game's process: the names
  // of a description count machine-wide, so a shared name ("GTA6.exe")
  // would make another run's stub game of that name this run's game. A
  // "GTA6.exe" inside the installation still counts through the built-in
  // rules, which look inside the folder.
  const std::string processes = "[\"" + exe + "\"]";
  // The place of each optional part matters. Configurations, log sources, save sync and the save
  // library are members of the single version, so they come before the brace that closes it; the
  // two optional artifacts go behind the page's artifact, inside the list at the end. The same
  // executable serves as folder marker, process name and launch entry, so a caller that renames
  // its program changes just one argument.
  return R"({"schema": 1, "seq": 1, "gameKey": ")" + game + R"(", "displayName": ")" + game +
         R"(", "regions": [], "versions": [{"versionId": "pc", "label": "电脑版",)"
         R"( "findRules": [{"kind": "steam", "appId": ")" + page_game_steam_app_id(game) + R"("}],)"
         R"( "folder": {"anyOf": )" + folders + R"(}, "processNames": )" + processes +
         R"(, "launch": {"kind": "executable", "entry": ")" + exe + R"("},)"
         R"( "launchOptions": [{"optionId": "hud", "domain": {"kind": "boolean"}, "defaultValue": true}])" +
         configurations + log_sources + save_sync + save_library + R"(}], "minPlatformVersion": "2.10.0",)"
         R"( "tools": [{"toolId": "cleaner", "minToolVersion": "1.0.0"},)"
         R"( {"toolId": "trellan-doctor", "minToolVersion": "1.0.0"}],)"
         R"( "artifacts": [{"artifactId": ")" + std::string(page_artifact_id) +
         R"(", "version": "1", "purpose": "resource", "format": "zip", "url": ")" +
         page_artifact_address(game, artifact_host) + R"(", "size": )" +
         std::to_string(page_artifact_bytes().size()) + R"(, "sha256": ")" + crypto::sha256_hex(page_artifact_bytes()) +
         R"(", "upstreamLicense": )" + licence + R"(, "sourceArchiveSha256": null})" + runtime_artifact +
         save_library_artifact + "]}";
}

// Prepares the options for a page that uses the block SDK: numbers, permission groups, game
// description, HTML, script and style. Nothing is packed or signed here; the result goes to
// make_release, and a caller can still change single options in between.
ReleaseOptions sdk_page_release_options(std::string_view game_key, std::string_view artifact_host,
                                        std::string_view executable, std::string_view runtime_executable) {
  ReleaseOptions o;
  o.game_key = std::string(game_key);
  // Page and game description both start at 1. make_release puts these numbers into the signed
  // headers as well as into the addresses, so a test that publishes a newer page raises this one
  // alone.
  o.page_number = 1;
  o.game_number = 1;
  // The groups each page asks for, whatever its game. GTA6 and pbz get four more below, and the
  // script asks window.ridod.can before its optional reads, so a page without those groups shows
  // other words in its cards instead of failing.
  o.page_groups = {"ui",         "hardware", "game", "account", "downloadread", "download", "configread", "config",
                   "tool",       "logsread", "logs"};
  // The managed mods of the two managed games.
  if (game_key == "gta6" || game_key == "pbz") {
    // Reading and changing are separate groups for mods, as they are for saves, configuration,
    // logs and downloads. A page that only lists mods could be given the first without the second.
    o.page_groups.emplace_back("managedread");
    o.page_groups.emplace_back("managed");
    // Their saves: read, snapshot and restore.
    o.page_groups.emplace_back("saveread");
    // Lets the save cards work for the games whose description has a saveSync part, which are the
    // same two games tested in the condition above. Adding a game in one place calls for the other
    // as well.
    o.page_groups.emplace_back("save");
  }
  // Copied after the additional groups were appended. Taken any earlier, the release of GTA6 or
  // pbz would lack the four groups for mods and saves although the page's manifest still asks for
  // them.
  o.release_groups = o.page_groups;
  o.min_api_version = "1.2.0";
  // Built before the page because it is independent of it; the link between the two is
  // page_artifact_id, which the description declares and the script passes to download.start.
  o.definition = page_game_description(game_key, artifact_host, executable, runtime_executable);
  // What a player meets first: the game's state in words and a card per
  // action a maker's page offers (play, settings, mods, saves, cloud saves,
  // a download), each telling its outcome in words. Below it, folded, the
  // console the end-to-end tests drive: one button and one raw answer line
  // ("ok …" or "error <code>") per request.
  const bool gta6 = game_key == "gta6";
  // The visible title of the page. The two managed games have a name of their own, and any other
  // game shows its key, so "poe1" appears as it is; the style sheet then sets the heading in
  // capitals.
  const std::string name = gta6 ? "GTA6" : game_key == "pbz" ? "影之刃零" : o.game_key;
  // Only GTA6's description has a "settings" configuration, so other pages leave this card out;
  // tell and wirePlayer skip elements that do not exist. The button switches the frame cap between
  // 120 and 60, and both values lie within the range of 30 to 240 that the description allows for
  // fps. A narrower range there would break this card and the console's button for changing the
  // configuration.
  const std::string settings_card =
      gta6 ? "<section class=\"card\" id=\"card-settings\"><h2>游戏设置</h2><p class=\"line\" id=\"settings-line\">"
             "看一眼现在的画面设置，或者把帧率上限调到 120。</p><div class=\"actions\">"
             "<button id=\"settings-show\" class=\"quiet\">查看设置</button>"
             "<button id=\"settings-fps\" class=\"quiet\">帧率上限改为 120</button></div></section>\n"
           : std::string();
  // The tools GTA6's page declares (the catalogue lists them for GTA6).
  const std::string tools_card =
      gta6 ? "<section class=\"card\" id=\"card-tools\"><h2>游戏工具</h2><p class=\"line\" id=\"tools-line\"></p>"
             "<div class=\"actions\" id=\"tools-list\"></div></section>\n"
           : std::string();
  // The ids are the contract with the script. wirePlayer passes over a missing button, but the
  // console's wire function sets onclick without a check, so each of its buttons must be present
  // for every game or the wiring stops with an error. tellState likewise expects the play and quit
  // buttons, and tellDownload the progress bar. The script element comes last in the body so that
  // all elements exist when it runs.
  o.index_html =
      "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" + name +
      "</title><link rel=\"stylesheet\" href=\"page.css\"></head>\n<body>\n"
      "<header class=\"hero\"><h1 id=\"title\">" + name + "</h1>"
      "<p class=\"summary\" id=\"summary\">正在连接 Lanternhall…</p><p class=\"line\" id=\"account-line\"></p></header>\n"
      "<div class=\"cards\">\n"
      "<section class=\"card\" id=\"card-play\"><h2>开始游戏</h2><p class=\"line\" id=\"play-where\"></p>"
      "<p class=\"line\" id=\"play-line\"></p><div class=\"actions\">"
      "<button id=\"play\" class=\"primary\" disabled>启动游戏</button>"
      "<button id=\"quit\" class=\"quiet\" disabled>关闭游戏</button></div></section>\n" +
      settings_card +
      "<section class=\"card\" id=\"card-mods\"><h2>模组</h2><p class=\"line\" id=\"mods-line\"></p>"
      "<div class=\"actions\"><button id=\"mods-open\" class=\"quiet\">" +
      (gta6 ? "看看装了哪些模组" : "打开社区模组") + "</button></div>" +
      (gta6 ? "<div id=\"mods-library\"></div>" : "") + "</section>\n"
      "<section class=\"card\" id=\"card-saves\"><h2>存档</h2><p class=\"line\" id=\"saves-line\"></p>"
      "<div class=\"actions\"><button id=\"saves-backup\" class=\"quiet\">备份存档</button>"
      "<button id=\"saves-restore\" class=\"quiet\">还原最近的备份</button></div></section>\n"
      "<section class=\"card\" id=\"card-cloud\"><h2>云存档</h2><p class=\"line\" id=\"cloud-line\"></p>"
      "<div class=\"actions\"><button id=\"cloud-show\" class=\"quiet\">查看云存档</button>"
      "<button id=\"cloud-upload\" class=\"quiet\">上传最近的备份</button></div></section>\n"
      "<section class=\"card\" id=\"card-pack\"><h2>资源包</h2><p class=\"line\" id=\"pack-line\">"
      "页面的资源包（8 MB），下载后由 Lanternhall 校验。</p>"
      "<progress id=\"pack-bar\" max=\"100\" value=\"0\" hidden></progress><div class=\"actions\">"
      "<button id=\"pack-get\" class=\"quiet\">下载资源包</button>"
      "<button id=\"pack-resume\" class=\"quiet\">继续下载</button></div></section>\n" +
      tools_card +
      "</div>\n"
      "<details id=\"console\"><summary>测试控制台（给自动测试看的原始结果）</summary>\n"
      "<p id=\"state\">waiting for the program</p><p id=\"hardware\"></p>\n"
      "<section><button id=\"read-state\">状态</button><p id=\"game-state\"></p><p id=\"versions\"></p>"
      "<p id=\"last-operation\"></p></section>\n"
      "<section><button id=\"read-options\">启动选项</button><p id=\"launch-options\"></p></section>\n"
      "<section><button id=\"launch\">启动</button><p id=\"launch-result\"></p>"
      "<button id=\"stop\">停止</button><p id=\"stop-result\"></p></section>\n"
      "<section><button id=\"config-read\">读取配置</button><button id=\"config-apply\">修改配置</button>"
      "<button id=\"config-undo\">撤销</button><p id=\"config-result\"></p></section>\n"
      "<section><button id=\"download\">下载</button><button id=\"download-resume\">继续下载</button>"
      "<p id=\"download-result\"></p>"
      "<p id=\"download-progress\"></p></section>\n"
      "<section><button id=\"save-snapshot\">存档快照</button><button id=\"save-restore\">还原存档</button>"
      "<p id=\"save-result\"></p></section>\n"
      "<section><button id=\"save-read\">存档状态</button><p id=\"save-read-result\"></p></section>\n"
      "<section><button id=\"save-slot-picture\">存档图片</button><img id=\"slot-picture\" alt=\"\">"
      "<p id=\"save-picture\"></p></section>\n"
      "<section><button id=\"cloud-list\">云存档</button><button id=\"cloud-trash\">删除云存档</button>"
      "<button id=\"cloud-undo\">找回云存档</button><p id=\"cloud-result\"></p><p id=\"cloud-tasks\"></p></section>\n"
      "</details>\n"
      "<script src=\"page.js\"></script></body></html>\n";
  // The SDK is put into the page by the program; the page only uses it.
  // Its first call waits until the host has bound the page.
  const std::string script = R"JS("use strict";
// The last game state, the last configuration apply and the request keys.
const page = { state: null, applied: null, requests: 0, download: null, snapshot: null };

function show(id, text) {
  document.getElementById(id).textContent = text;
}

function failure(error) {
  return "error " + (error && typeof error.code === "string" ? error.code : String(error));
}

function nextRequestId(kind) {
  page.requests += 1;
  return kind + "-" + Date.now().toString(36) + "-" + page.requests;
}

function chosen() {
  return page.state && page.state.selection && page.state.selection.installId ? page.state.selection : null;
}

// A state older than the one shown is a repeat that arrived late.
function showState(state) {
  if (!state || typeof state !== "object" || !state.selection) return;
  if (page.state && typeof state.revision === "number" && state.revision < page.state.revision) return;
  page.state = state;
  const running = Array.isArray(state.running) ? state.running.length : 0;
  show("game-state", "ok " + state.selection.installState + " running " + running);
  show("versions", "ok " + state.versions.map((v) => v.versionId + ":" + v.label).join(","));
  show("last-operation", state.lastOperation ? JSON.stringify(state.lastOperation) : "none");
  tellState(state);
}

async function readState() {
  try {
    showState(await window.ridod.call("game.state", {}));
  } catch (error) {
    show("game-state", failure(error));
  }
}

async function readLaunchOptions() {
  const selection = chosen();
  if (!selection) return show("launch-options", "error not_installed");
  try {
    const options = await window.ridod.call("game.launchoptions",
        { versionId: selection.versionId, installId: selection.installId });
    show("launch-options", "ok " + JSON.stringify(options));
  } catch (error) {
    show("launch-options", failure(error));
  }
}

async function launch() {
  await readState();
  const selection = chosen();
  if (!selection) return show("launch-result", "error not_installed");
  try {
    const answer = await window.ridod.call("game.launch",
        { versionId: selection.versionId, installId: selection.installId });
    show("launch-result", "ok " + JSON.stringify(answer));
  } catch (error) {
    show("launch-result", failure(error));
  }
  await readState();
}

async function stop() {
  await readState();
  const session = page.state && page.state.running && page.state.running[0];
  if (!session) return show("stop-result", "error nothing running");
  try {
    const answer = await window.ridod.call("game.stop", { sessionId: session.sessionId });
    show("stop-result", "ok " + JSON.stringify(answer));
  } catch (error) {
    show("stop-result", failure(error));
  }
}

async function readConfig() {
  const selection = chosen();
  if (!selection) return show("config-result", "error not_installed");
  try {
    const answer = await window.ridod.call("config.read", { installId: selection.installId, configId: "settings" });
    show("config-result", "ok read " + JSON.stringify(answer));
  } catch (error) {
    show("config-result", failure(error));
  }
}

// A change of the HUD setting: previewed, then applied by its plan.
async function applyConfig() {
  const selection = chosen();
  if (!selection) return show("config-result", "error not_installed");
  try {
    const file = await window.ridod.call("config.read", { installId: selection.installId, configId: "settings" });
    const preview = await window.ridod.call("config.preview", { intent: "write", installId: selection.installId,
        configId: "settings", fileVersion: file.fileVersion, values: { fps: 120 } });
    if (preview.state !== "ready") return show("config-result", "error preview " + preview.state);
    const answer = await window.ridod.call("config.apply",
        { planId: preview.plan, requestId: nextRequestId("config") });
    page.applied = { installId: selection.installId, operationId: answer.operationId };
    show("config-result", "ok applied " + JSON.stringify(answer));
  } catch (error) {
    show("config-result", failure(error));
  }
}

async function undoConfig() {
  if (!page.applied) return show("config-result", "error nothing applied");
  try {
    const answer = await window.ridod.call("config.undo", { installId: page.applied.installId,
        operationId: page.applied.operationId, requestId: nextRequestId("undo") });
    page.applied = null;
    show("config-result", "ok undone " + JSON.stringify(answer));
  } catch (error) {
    show("config-result", failure(error));
  }
}

async function download() {
  try {
    const answer = await window.ridod.call("download.start",
        { artifactId: ")JS" + std::string(page_artifact_id) + R"JS(", requestId: nextRequestId("download") });
    page.download = answer.operationId;
    show("download-result", "ok " + page.download);
  } catch (error) {
    show("download-result", failure(error));
  }
}

// The page's artifact left paused (by a restart of the program, say) goes on
// from what it already has.
async function resumeDownload() {
  try {
    const state = await window.ridod.call("download.state", {});
    const row = state.tasks.find((task) => task.artifactId === ")JS" + std::string(page_artifact_id) + R"JS("
        && (task.status === "paused" || task.status === "failed"));
    if (!row) return show("download-result", "error nothing to resume");
    page.download = row.operationId;
    showDownloadRow(row);
    await window.ridod.call(row.status === "paused" ? "download.resume" : "download.retry", { operationId: row.operationId });
    show("download-result", "ok resumed " + row.operationId + " from " + row.doneBytes);
  } catch (error) {
    show("download-result", failure(error));
  }
}

function showDownloadRow(row) {
  if (!row || typeof row !== "object") return;
  if (page.download && row.operationId !== page.download) return;
  show("download-progress", row.status + " " + row.doneBytes + "/" + row.totalBytes);
  tellDownload(row);
}

// A save task followed until it is no longer being written.
async function settledSaveTask(installId, operationId) {
  for (let i = 0; i < 1200; i += 1) {
    const state = await window.ridod.call("save.state", { installId, operationId });
    const task = state && Array.isArray(state.tasks) ? state.tasks[0] : null;
    if (task && task.status !== "writing" && task.status !== "pending") return task;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return null;
}

// A snapshot of the saves as they are; the page remembers it for a restore.
async function saveSnapshot() {
  const selection = chosen();
  if (!selection) return show("save-result", "error not_installed");
  try {
    const answer = await window.ridod.call("save.snapshot",
        { installId: selection.installId, requestId: nextRequestId("snapshot") });
    const task = await settledSaveTask(selection.installId, answer.operationId);
    if (task && task.result && task.result.snapshotId) page.snapshot = task.result.snapshotId;
    show("save-result", "ok snapshot " + (task ? task.status : "unsettled") +
        (task && task.status !== "succeeded" ? " " + JSON.stringify(task) : ""));
  } catch (error) {
    show("save-result", failure(error));
  }
}

// What the program tells of the saves: whether they are there and, when
// it cannot tell whose saves are meant, why.
async function saveRead() {
  const selection = chosen();
  if (!selection) return show("save-read-result", "error not_installed");
  try {
    const answer = await window.ridod.call("save.read", { installId: selection.installId });
    const snapshots = Array.isArray(answer.snapshots) ? answer.snapshots.length : 0;
    show("save-read-result", "ok " + answer.presence + " " + (answer.reason || "none") + " " + snapshots);
  } catch (error) {
    show("save-read-result", failure(error));
  }
}

// The remembered snapshot previewed, then restored once the player agrees.
async function saveRestore() {
  const selection = chosen();
  if (!selection || !page.snapshot) return show("save-result", "error nothing to restore");
  try {
    const plan = await window.ridod.call("save.preview", { installId: selection.installId,
        source: { kind: "snapshot", snapshotId: page.snapshot } });
    if (plan.state !== "ready") return show("save-result", "error preview " + plan.state);
    const answer = await window.ridod.call("save.restore", { planId: plan.planId, requestId: nextRequestId("restore") });
    const task = await settledSaveTask(selection.installId, answer.operationId);
    show("save-result", "ok restore " + (task ? task.status : "unsettled") +
        (task && task.status !== "succeeded" ? " " + JSON.stringify(task) : ""));
  } catch (error) {
    show("save-result", failure(error));
  }
}

// The first listed slot with a picture: its picture asked for and loaded
// from the address the program answers, its size shown.
async function saveSlotPicture() {
  const selection = chosen();
  if (!selection) return show("save-picture", "error not_installed");
  try {
    const listed = await window.ridod.call("save.slots", { installId: selection.installId });
    const slot = listed.slots.find((entry) => entry.thumbnailAvailable);
    if (!slot) return show("save-picture", "error no picture " + JSON.stringify(listed));
    const answer = await window.ridod.call("save.thumbnail", { installId: selection.installId, slotId: slot.slotId });
    if (!answer.image) return show("save-picture", "error no image");
    const img = document.getElementById("slot-picture");
    await new Promise((resolve, reject) => {
      img.onload = resolve;
      img.onerror = () => reject({ code: "picture_not_loaded" });
      img.src = answer.image.url;
    });
    show("save-picture", "ok " + slot.label + " " + (slot.missionTitle || "") + " " + (slot.progressPercent ?? "") +
        " " + answer.image.width + "x" + answer.image.height + " loaded " + img.naturalWidth + "x" + img.naturalHeight);
  } catch (error) {
    show("save-picture", failure(error));
  }
}

// The cloud saves of the chosen installation: the first one listed is the
// one the trash and undo buttons act on; `view` "trash" lists the trash.
async function cloudList(view) {
  const selection = chosen();
  if (!selection) return show("cloud-result", "error not_installed");
  try {
    const args = { installId: selection.installId };
    if (view) args.view = view;
    const answer = await window.ridod.call("savecloud.list", args);
    const items = Array.isArray(answer.items) ? answer.items : [];
    if (!view && items.length > 0) page.cloudId = items[0].cloudId;
    show("cloud-result", "ok " + (view || "listed") + " " + items.length + " " + items.map((i) => i.cloudId).join(","));
  } catch (error) {
    show("cloud-result", failure(error));
  }
}

async function cloudTrash(undo) {
  const selection = chosen();
  if (!selection || !page.cloudId) return show("cloud-result", "error nothing listed");
  try {
    const answer = await window.ridod.call(undo ? "savecloud.undodelete" : "savecloud.delete",
        { installId: selection.installId, cloudId: page.cloudId, requestId: nextRequestId(undo ? "undo" : "trash") });
    show("cloud-result", "ok " + (undo ? "restored " + answer.cloudId : "removed " + answer.trashState));
  } catch (error) {
    show("cloud-result", failure(error));
  }
}

// Every cloud task the watch reports, one line each, newest state kept:
// its status, the bytes sent of the total and, when it failed, why.
function showCloudRow(row) {
  if (!row || typeof row !== "object" || typeof row.operationId !== "string") return;
  page.cloudTasks = page.cloudTasks || new Map();
  const bytes = typeof row.doneBytes === "number" && typeof row.totalBytes === "number"
      ? " " + row.doneBytes + "/" + row.totalBytes : "";
  const reason = row.error && typeof row.error.reason === "string" ? " " + row.error.reason : "";
  page.cloudTasks.set(row.operationId, row.operationId + " " + row.status + bytes + reason);
  show("cloud-tasks", [...page.cloudTasks.values()].join("\n"));
}

// Each button runs its action; the page follows the state and its downloads.
function wire() {
  const actions = { "read-state": readState, "read-options": readLaunchOptions, "launch": launch, "stop": stop,
      "config-read": readConfig, "config-apply": applyConfig, "config-undo": undoConfig, "download": download,
      "download-resume": resumeDownload, "save-snapshot": saveSnapshot, "save-restore": saveRestore,
      "save-slot-picture": saveSlotPicture, "save-read": saveRead, "cloud-list": () => cloudList(null),
      "cloud-trash": () => cloudTrash(false), "cloud-undo": () => cloudTrash(true) };
  for (const [id, action] of Object.entries(actions)) document.getElementById(id).onclick = () => { void action(); };
  if (window.ridod.can("game.changed")) window.ridod.on("game.changed", showState);
  if (window.ridod.can("savecloud.changed")) window.ridod.on("savecloud.changed", showCloudRow);
  if (window.ridod.can("download.changed")) {
    window.ridod.on("download.changed", (change) => {
      const rows = change && Array.isArray(change.tasks) ? change.tasks : [change];
      rows.forEach(showDownloadRow);
    });
  }
}

async function readWhatThePageShows() {
  if (!window.ridod.can("game.state")) return;
  await readState();
  if (window.ridod.can("game.launchoptions") && chosen()) await readLaunchOptions();
}

(function start(tries) {
  const state = document.getElementById("state");
  const hardware = document.getElementById("hardware");
  if (typeof window.ridod !== "object") {
    if (tries > 0) setTimeout(() => start(tries - 1), 100);
    else state.textContent = "no block SDK";
    return;
  }
  state.textContent = "waiting for the host";
  window.ridod.call("hardware.read", {}).then(
    (report) => { hardware.textContent = "hardware " + report.status; state.textContent = "ready"; },
    (error) => { hardware.textContent = "hardware refused " + error.code; state.textContent = "bound"; })
    .then(() => { wire(); wirePlayer(); return readWhatThePageShows(); })
    .then(readWhatThePlayerSees);
})(50);
)JS" + player_script() + gta6_library_script();
  // A layout of its own, light text on the window's dark ground, so that
  // the page reads in the program and in a screenshot.
  const std::string style = R"CSS(:root { color-scheme: dark; }
body { margin: 0; padding: 20px 24px; background: #1b1f27; color: #e8ecf2;
       font: 14px/1.5 "WenQuanYi Micro Hei", "Noto Sans CJK SC", sans-serif; }
h1 { margin: 0 0 4px; font-size: 22px; font-weight: 600; color: #ffffff; text-transform: uppercase; letter-spacing: 0.04em; }
#state, #hardware { margin: 0 0 12px; color: #9aa4b2; font-size: 12px; }
section { margin: 0 0 12px; padding: 12px 14px; border: 1px solid #2e3542; border-radius: 8px; background: #232834; }
button { margin: 0 8px 6px 0; padding: 6px 14px; border: 0; border-radius: 6px; background: #3b82f6; color: #ffffff;
         font: inherit; cursor: pointer; }
button:hover { background: #2563eb; }
p { margin: 4px 0; min-height: 1.5em; color: #d3d9e2; word-break: break-all; }
#cloud-tasks { white-space: pre-line; }
.hero { margin: 0 0 16px; }
.hero h1 { font-size: 26px; }
.summary { margin: 0; font-size: 16px; color: #ffffff; }
.cards { display: grid; grid-template-columns: repeat(auto-fill, minmax(300px, 1fr)); gap: 12px; margin: 0 0 16px; }
.card { margin: 0; display: flex; flex-direction: column; }
.card h2 { margin: 0 0 6px; font-size: 15px; font-weight: 600; color: #ffffff; }
.card .line { word-break: normal; overflow-wrap: anywhere; }
.line[data-run="running"]::before { content: ""; display: inline-block; width: 8px; height: 8px; margin-right: 6px;
                                   border-radius: 50%; background: #22c55e; vertical-align: middle; }
.card .actions { margin-top: auto; padding-top: 8px; }
[data-tone="ok"] { color: #86efac; }
[data-tone="warn"] { color: #fcd34d; }
button.primary { background: #f5b301; color: #1b1f27; font-weight: 600; }
button.primary:hover { background: #e0a200; }
button.quiet { background: #2e3542; color: #e8ecf2; }
button.quiet:hover { background: #3a4354; }
button:disabled, button:disabled:hover { background: #2a2f3a; color: #6b7482; cursor: default; }
progress { width: 100%; height: 8px; accent-color: #f5b301; }
details#console { border-top: 1px solid #2e3542; padding-top: 8px; color: #9aa4b2; }
details#console summary { cursor: pointer; font-size: 12px; margin-bottom: 8px; }
)CSS";
  // The names must equal the ones index.html refers to. The script holds the console, the player's
  // part and the library part as one file, since they share page and each other's functions. At
  // its start it looks for window.ridod again after 100 ms, up to 50 times, about five seconds,
  // before it reports that there is no SDK. A refused hardware.read does not stop it: the state
  // becomes "bound" instead of "ready" and the buttons are wired all the same. A save task is
  // followed for 1200 pauses of 100 ms, two minutes, and then counts as unsettled.
  o.extra_files = {{"page.js", script}, {"page.css", style}};
  return o;
}

// Writes the text of a block list but does not sign it; the returned string has to go to sign_list
// and to the reader unchanged. The options are not checked against each other, so a list can name
// a release whose key it does not contain, or end before it was issued, when a test needs that.
std::string make_list_text(const ListOptions& o) {
  std::string keys;
  // Each entry holds a pointer to a key. It is dereferenced without a test, so it must be set, and
  // the key must outlive this call.
  for (const auto& k : o.keys) {
    if (!keys.empty()) keys += ", ";
    // Key id, public key and fingerprint are all derived from one key and cannot contradict each
    // other. The game, the artifact types and the status are written as the options give them. An
    // empty type list becomes [], so the key is listed without being named for any type.
    keys += R"({"keyId": ")" + key_id_text(*k.key) + R"(", "publicKey": ")" + k.key->public_key_base64() +
            R"(", "fingerprint": ")" + fingerprint_of(*k.key) + R"(", "gameKey": ")" + k.game_key +
            R"(", "artifactTypes": )" + json_list(k.types) + R"(, "status": ")" + k.status + "\"}";
  }
  // Builds the list of games in the same way as the keys. With no blocks the string stays empty
  // and the document ends in "blocks": [], which is valid JSON.
  std::string blocks;
  for (const auto& b : o.blocks) {
    if (!blocks.empty()) blocks += ", ";
    // The flag is a bare JSON boolean, without quotes. The object stays open here because the next
    // members are optional: a disabled block without releases ends as {"gameKey": "poe1",
    // "enabled": false}.
    blocks += R"({"gameKey": ")" + b.game_key + R"(", "enabled": )" + (b.enabled ? "true" : "false");
    // Without a primary release the whole "default" member is missing, not null or empty.
    if (b.primary) {
      blocks += R"(, "default": {"primary": )" + bm::write_release_text(*b.primary);
      // Nested in the primary's branch, because a fallback is a member of "default". A fallback
      // given without a primary therefore does not appear in the text at all.
      if (b.fallback) blocks += R"(, "fallback": )" + bm::write_release_text(*b.fallback);
      blocks += "}";
    }
    // A rollout needs both its cohort and its release; with just one of them set, nothing is
    // written. It does not depend on the default above, so a block can consist of a rollout alone.
    // The two braces at the end close the assignment and the rollout, and the block itself is
    // closed afterwards.
    if (b.rollout_cohort && b.rollout_primary)
      blocks += R"(, "rollout": {"cohortId": ")" + *b.rollout_cohort + R"(", "assignment": {"primary": )" +
                bm::write_release_text(*b.rollout_primary) + "}}";
    blocks += "}";
  }
  // Both times pass through the same formatter, so they can be compared as the reader parses them.
  // The number, like the times, is taken as given: lists with an older number or a past expiry are
  // made with the same call.
  return R"({"schema": 1, "type": "block-list", "channel": "production", "seq": )" + std::to_string(o.seq) +
         R"(, "issuedAt": ")" + rfc3339(o.issued_at) + R"(", "expiresAt": ")" + rfc3339(o.expires_at) +
         R"(", "keys": [)" + keys + R"(], "blocks": [)" + blocks + "]}";
}

// The text must be the exact bytes that will be served, since a signature over a rebuilt or
// reformatted list would not match. The file name becomes part of the comment handed to the
// signer, in the same form make_release uses for its files, so it should be the name under which
// the list is published.
std::string sign_list(const TestSigningKey& list_key, const std::string& text, const std::string& file_name) {
  return list_key.sign(text, "timestamp:1760000000\tfile:" + file_name);
}

// Makes a voice manifest with a single pack and two places where a test can alter it. extra is
// inserted after the pack's last member and before its closing brace, so it must be empty or begin
// with a comma. url_member is inserted before "size" in the download object, so unless it is empty
// it must end with a comma.
std::string make_voice_manifest_text(std::uint64_t seq, std::string_view pack_id, std::string_view extra,
                                     std::string_view url_member) {
  // The word "default" is a marker and not JSON: it selects the usual address with its trailing
  // comma. Any other text is used verbatim, and an empty one gives a download object without a
  // url, {"size":10, ...}.
  const std::string url =
      url_member == "default" ? R"("url":")" + std::string(voice_pack_url) + R"(",)" : std::string(url_member);
  // The two hashes have the length and alphabet of a hexadecimal SHA-256, 64 characters each, and
  // use different letters so that a mix-up of the pack and the base file shows. They are not
  // computed from content, so the sizes 10 and 5 describe no bytes made here.
  return R"({"schema":1,"seq":)" + std::to_string(seq) + R"(,"packs":[{"id":")" + std::string(pack_id) +
         R"(","game":"aion2","clients":["steam","purple"],"version":"1.2.3","download":{)" + url +
         R"("size":10,"sha256":")" +
         std::string(64, 'a') + R"("},"installed":{"files":3,"bytes":30},"basePak":{"locale":"zh-CN","chunk":"12","size":5,"sha256":")" +
         std::string(64, 'b') + R"("})" + std::string(extra) + "}]}";
}

// Rules for finding one game, pbz, through Steam. The sequence number is the only thing that
// varies, so two results differ just in that member, which suits tests of newer against older
// rules.
std::string make_finder_rules_text(std::uint64_t seq) {
  // The two rules show both shapes: the first has a label and a region hint, the second has
  // neither but names a registry hive. Rule order is kept as an array, so swapping them changes
  // the document's meaning for a reader that takes the first match.
  return R"({"schema":1,"type":"finder-rules","seq":)" + std::to_string(seq) +
         R"(,"issuedAt":"2026-01-05T08:00:00Z","games":{"pbz":{"rules":[)"
         R"({"kind":"steam","label":"Steam 远程版","appId":"4115450","regionHint":"steam"},)"
         R"({"kind":"steam","appId":"1","hive":"HKCU"}]}}})";
}

// Writes a tool catalogue that contains the helper for pbz in every case and up to two more tools,
// chosen by the two enumerations. They are independent of each other, so a catalogue has one, two
// or three entries. The optional entries bring their own leading comma, which works because the
// first entry is unconditional.
std::string make_tools_catalogue_text(std::uint64_t seq, std::string_view download_host, CatalogueTools tools,
                                      AccountLinkTool link_tool) {
  // Ends in a slash, so the file names icon.png and latest.json are simply appended. download_host
  // must be a bare host, with its port if it has one.
  const std::string base = "https://" + std::string(download_host) + "/tools/harbor-helper/";
  // The tool GTA6's page declares, in the same form as the first.
  const std::string page_tool =
      tools == CatalogueTools::with_page_tool
          ? R"(,{"id":"cleaner","kind":"runtime","game":"gta6","name":"清理工具","summary":"清理缓存",)"
            R"("contract":{"min":1,"max":1},"icon":"https://)" + std::string(download_host) +
                R"(/tools/cleaner/icon.png","latest":"https://)" + std::string(download_host) +
                R"(/tools/cleaner/latest.json","install":{"uninstallKey":"Ridod Cleaner","exe":"cleaner.exe"},"listed":true})"
          : std::string();
  // This entry has the accountLink member and, unlike the other two, neither an icon nor a latest
  // address, so it shows how a reader copes with a tool that has no package to offer. Its id,
  // uninstall key and program name come from shared constants, which lets a test that sets up an
  // installed copy use the same values.
  const std::string link_tool_entry =
      link_tool == AccountLinkTool::absent ? std::string()
                         : R"(,{"id":")" + std::string(account_link_tool_id) +
                               R"(","kind":"runtime","game":"poe1","name":"流放助手","summary":"查看角色",)"
                               R"("accountLink":["poe"],"contract":{"min":1,"max":1},"install":{"uninstallKey":")" +
                               std::string(account_link_tool_uninstall_key) + R"(","exe":")" +
                               std::string(account_link_tool_exe) + R"("},"listed":true})";
  // The feature switches are fixed to true and do not depend on the chosen tools. The last literal
  // closes the tools array and the document, so further entries have to be joined before it, after
  // link_tool_entry.
  return R"({"schema":1,"seq":)" + std::to_string(seq) +
         R"(,"issuedAt":"2026-01-05T08:00:00Z","features":{"feedback":true,"errorReports":true,"accountLinkV2":true},)"
         R"("tools":[{"id":"harbor-helper","kind":"runtime","game":"pbz","name":"港口助手","summary":"整理存档",)"
         R"("contract":{"min":1,"max":1},"icon":")" + base + R"(icon.png","latest":")" + base +
         R"(latest.json","install":{"uninstallKey":"Ridod Harbor Helper","exe":"harbor-helper.exe"},"listed":true})" +
         page_tool + link_tool_entry + "]}";
}

// Makes one event per id, in the order given. Ids are not checked for duplicates, so a list with a
// repeated event can be made too, and no ids at all give "events":[]. checked_at is copied into
// the document without being parsed.
std::string make_bulletin_document(const std::vector<std::string>& event_ids, std::string_view checked_at) {
  std::string events;
  for (std::size_t i = 0; i < event_ids.size(); ++i) {
    if (!events.empty()) events += ",";
    // The literal ends in "0", so the day must have one digit. 1 + i % 9 keeps it between 1 and 9:
    // index 0 gives 2026-01-01, index 8 gives 2026-01-09, and index 9 starts again at 2026-01-01.
    // Plain 1 + i would write 2026-01-010 for index 9. Dates therefore repeat from the tenth event
    // on, and the ids are what tells events apart. The first event is the one of kind "official";
    // all later ones are "stage".
    events += R"({"id":")" + event_ids[i] + R"(","date":"2026-01-0)" + std::to_string(1 + i % 9) +
              R"(","kind":")" + (i == 0 ? "official" : "stage") +
              R"(","source":"Harborlog","title":"维护公告","summary":"服务器维护 2.10"})";
  }
  return R"({"schema":1,"kind":"trellan-status","checkedAt":")" + std::string(checked_at) + R"(","events":[)" +
         events + "]}";
}

// The signature is made over the document's own text, not over its base64 form. A reader has to
// decode "signed" first and verify the decoded bytes, and a document that was changed after this
// call needs a new envelope.
std::string make_bulletin_envelope(const TestSigningKey& key, const std::string& document) {
  // Base64 has no quotes, backslashes or line breaks of its own alphabet, so the document's JSON
  // and the signer's text can stand inside JSON strings without escaping. The signature text is
  // encoded as a whole, so a reader decodes it once to get back what sign returned.
  return R"({"signed":")" + base64_encode(document) + R"(","signature":")" +
         base64_encode(key.sign(document, "bulletin")) + R"("})";
}

// A fixed document with one card. The title is not ASCII, so a reader that mishandles UTF-8 shows
// it, and the image is given by a relative path that has to be resolved against the place the
// document came from.
std::string make_hub_document() {
  return R"({"schema_version":1,"game":{"key":"pbz","name":"PBZ"},"title":"中文","cards":[{"image":"assets/cover.png"}]})";
}

std::string make_hub_picture() {
  static const unsigned char png[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
      0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The length comes from sizeof because the array contains zero bytes, where a string built from
  // the pointer alone would end early. The elements are unsigned char, so sizeof is the number of
  // bytes and the array has no terminator to subtract.
  return std::string(reinterpret_cast<const char*>(png), sizeof png);
}

}  // namespace ridod::testing
