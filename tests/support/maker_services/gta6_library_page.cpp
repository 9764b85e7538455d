// The mod library part of the stand-in's GTA6 page: one line and its
// buttons per mod of the signed library the release publishes
// (gta6_mod_library.hpp), so that a player trying the program against the
// stand-in installs a library mod, switches it off and on, and removes it,
// each through the block SDK as a maker's page would. An install first
// downloads the mod's archive ("download.start", waited for until its row
// is ready), then plans it ("managed.preview"; a choice in an exclusive
// group keeps the mod the player asked for) and confirms the plan
// ("managed.apply"); a switch plans the item of the installation's mod list
// by its id and the list's revision; a removal plans the restore of the
// mod. Each waits until the operation's row has settled and reads the
// library again.
#include "support/maker_services/documents.hpp"

namespace ridod::testing {

// Returns page script text that is no script of its own: it calls chosen, tell, inWords,
// nextRequestId and WORDS, which the surrounding page script has to define. showLibrary draws the
// lines, and each button keeps the row and list revision of that read, so a click acts on what was
// drawn. actOnLibraryMod first disables the buttons, then tells a plain sentence from a settled
// row by its type, and ends in showLibrary, which builds fresh buttons. Only reads go through the
// repeating helper; starts and applies are sent once. Both polling loops make 240 rounds with 500
// ms pauses, about 120 seconds.
std::string gta6_library_script() {
  return R"JS(
const LIBRARY_STATES = { enabled: "已装，正在用", disabled: "已装，已停用", none: "还没装" };
const LIBRARY_BLOCKERS = {
  runtime_requirement_missing: "要先装好游戏的运行环境",
  external_change: "游戏目录里有别人放的同名文件",
  unresolved_conflict: "和已装的模组冲突",
  game_running: "先关掉游戏",
};
const SETTLED = ["succeeded", "partial", "failed", "cancelled"];

function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// A read the SDK stops waiting for after its own five seconds (a busy host
// answers it later, to nobody) is asked again a few times before its
// refusal stands: only the SDK's own "unavailable" is tried again, every
// answer of the host is final.
const SDK_GAVE_UP = "The block connection is unavailable";
async function read(name, args) {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await window.ridod.call(name, args);
    } catch (error) {
      const gaveUp = error && error.code === "unavailable" && error.message === SDK_GAVE_UP;
      if (!gaveUp || attempt >= 6) throw error;
      await pause(500);
    }
  }
}

// Waits for the download of `artifactId` to be ready; false when it failed
// or did not finish in two minutes.
async function downloadArchive(artifactId) {
  const started = await window.ridod.call("download.start", { artifactId, requestId: nextRequestId("mod-download") });
  for (let i = 0; i < 240; i += 1) {
    const state = await read("download.state", {});
    const row = (state.tasks || []).find((task) => task.operationId === started.operationId);
    if (row && row.status === "ready") return true;
    if (row && (row.status === "failed" || row.status === "cancelled")) return false;
    await pause(500);
  }
  return false;
}

// The operation's row once it has settled; null when it did not in two minutes.
async function settledModTask(installId, operationId) {
  for (let i = 0; i < 240; i += 1) {
    const state = await read("managed.state", { installId, operationId });
    const row = (state.tasks || [])[0];
    if (row && SETTLED.includes(row.status)) return row;
    await pause(500);
  }
  return null;
}

// Plans `args`, keeping the asked mod where an exclusive group asks for a
// choice, and confirms the plan; answers the settled row, or a sentence
// of why nothing was written.
async function planAndApply(installId, args, keep) {
  let plan = await window.ridod.call("managed.preview", { installId, ...args });
  const choices = (plan.conflicts || []).filter((c) => c.requiresChoice && keep && (c.candidateIds || []).includes(keep))
      .map((c) => ({ conflictId: c.conflictId, keepItemId: keep }));
  if (plan.state !== "ready" && choices.length > 0) {
    plan = await window.ridod.call("managed.preview", { installId, ...args, choices });
  }
  if (plan.state !== "ready") {
    const kinds = (plan.blockers || []).map((b) => LIBRARY_BLOCKERS[b.kind] || b.kind);
    return "现在做不了：" + (kinds.length > 0 ? kinds.join("、") : "请稍后再试") + "。";
  }
  const applied = await window.ridod.call("managed.apply", { planId: plan.planId, requestId: nextRequestId("mod") });
  const row = await settledModTask(installId, applied.operationId);
  return row ? row : "还没做完，请稍后再看。";
}

async function actOnLibraryMod(item, action, row, revision) {
  const selection = chosen();
  if (!selection) return tell("mods-line", WORDS.not_installed, "warn");
  const name = item.title || item.itemId;
  for (const button of document.querySelectorAll("#mods-library button")) button.disabled = true;
  let outcome;
  let refusal = null;
  try {
    if (action === "install") {
      tell("mods-line", "正在下载「" + name + "」…");
      if (!(await downloadArchive(item.artifactId))) {
        outcome = "没能下载「" + name + "」。";
      } else {
        tell("mods-line", "正在安装「" + name + "」…");
        outcome = await planAndApply(selection.installId, { intent: "install", itemIds: [item.itemId] }, item.itemId);
      }
    } else if (action === "remove") {
      tell("mods-line", "正在卸载「" + name + "」…");
      outcome = await planAndApply(selection.installId, { intent: "restore", itemIds: [item.itemId] }, null);
    } else {
      tell("mods-line", (action === "disable" ? "正在停用「" : "正在启用「") + name + "」…");
      outcome = await planAndApply(selection.installId,
          { intent: action, itemIds: [row.id], modRevision: revision }, null);
    }
  } catch (error) {
    outcome = "没能完成：" + inWords(error);
    refusal = error || {};
  }
  const done = { install: "已装好", disable: "已停用", enable: "已启用", remove: "已卸载" };
  if (typeof outcome === "string") tell("mods-line", outcome, "warn");
  else if (outcome.status === "succeeded") tell("mods-line", "「" + name + "」" + done[action] + "。", "ok");
  else tell("mods-line", "「" + name + "」没能" + ({ install: "装好", disable: "停用", enable: "启用", remove: "卸载" })[action] + "。", "warn");
  keepRefusal(refusal);
  await showLibrary();
}

// The words say what the player can do; the refusal as answered (its
// code, reason and message) stays on the line for whoever looks closer.
function keepRefusal(refusal) {
  const line = document.getElementById("mods-line");
  if (!line) return;
  if (refusal) line.dataset.refusal = [refusal.code, refusal.reason, refusal.message].map((part) => part || "").join(" / ");
  else delete line.dataset.refusal;
}

function libraryButton(label, onclick) {
  const button = document.createElement("button");
  button.className = "quiet";
  button.textContent = label;
  button.onclick = onclick;
  return button;
}

// One line per library mod: whether it is installed and switched on, and
// what can be done with it now.
async function showLibrary() {
  const list = document.getElementById("mods-library");
  const selection = chosen();
  if (!list || !selection || !window.ridod.can("managed.library") || !window.ridod.can("managed.mods")) return;
  let library;
  let mods;
  try {
    library = await read("managed.library", { installId: selection.installId });
    mods = await read("managed.mods", { installId: selection.installId });
  } catch (error) {
    tell("mods-line", "没能读到模组库：" + inWords(error), "warn");
    keepRefusal(error);
    return;
  }
  list.replaceChildren();
  for (const item of library.items || []) {
    const row = (mods.items || []).find((m) => m.source === "managed" && m.itemId === item.itemId) || null;
    const state = row ? row.state : "none";
    const line = document.createElement("p");
    line.className = "line";
    line.id = "library-line-" + item.itemId;
    line.dataset.state = state;
    line.textContent = (item.title || item.itemId) + "：" + (LIBRARY_STATES[state] || state);
    const actions = document.createElement("div");
    actions.className = "actions";
    actions.dataset.mod = item.itemId;
    const act = (action) => () => { void actOnLibraryMod(item, action, row, mods.revision); };
    if (!row) {
      actions.append(libraryButton("安装", act("install")));
    } else {
      if (row.toggleable !== false) {
        actions.append(libraryButton(state === "disabled" ? "启用" : "停用", act(state === "disabled" ? "enable" : "disable")));
      }
      actions.append(libraryButton("卸载", act("remove")));
    }
    list.append(line, actions);
  }
}
)JS";
}

}  // namespace ridod::testing
