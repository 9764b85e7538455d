/*
 * Runs one operation of the outside library from a private copy and turns its integer code into a
 * value or a player's text. A caller makes the working copy, puts its library path into an
 * EngineCall and hands that to call_engine; a sweep may follow once the copy is gone. Two
 * process-wide objects, each with its own mutex, tie the functions together: the set of running
 * folders, which working copies fill and the sweep reads, and the message slot, which the
 * library's callback writes and the patch call empties.
 */
#include "commands/poe_engine/engine_binding.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "core/log/log.hpp"
#include "core/text/unicode.hpp"
#include "platform/fs.hpp"
#include "platform/process_list.hpp"
#include "platform/shared_library.hpp"
#include "platform/system.hpp"

namespace ridod::poe_engine {
namespace {

namespace stdfs = std::filesystem;

// The system's refusals of a library on grounds of code integrity,
// signature, policy or reputation.
constexpr std::array<std::uint32_t, 10> refusal_codes = {577, 1260, 4551, 4556, 4557, 4558, 4559, 4580, 4581, 4582};

std::string signed_decimal(std::int32_t code) { return std::to_string(code); }

// The working folders of calls still running, by their full path.
struct RunningFolders {
  std::mutex mutex;
  // Paths compare by their spelling, so an entry protects a folder only if the sweep joins the
  // same engine root with the same name.
  std::set<stdfs::path> folders;
};
RunningFolders& running_folders() {
  static RunningFolders running;
  return running;
}

// The last message of the package patch now running.
struct LastMessage {
  std::mutex mutex;
  // The callback carries text but no context pointer, so the message has to travel through one
  // process-wide slot.
  std::optional<std::string> text;
};
LastMessage& last_message() {
  static LastMessage slot;
  return slot;
}

// Copies the text during the callback and keeps no pointer to it. Null or invalid UTF-8 is dropped
// and leaves the previous message in the slot.
extern "C" void receive_engine_message(const char* text) {
  if (text == nullptr) return;
  std::string message(text);
  if (!text::is_valid_utf8(message)) return;
  log::write_log_line("[Tollmere] " + message);
  auto& slot = last_message();
  std::lock_guard lock(slot.mutex);
  slot.text = std::move(message);
}

using ApplyFunction = std::int32_t (*)(const char*, const char*, void*);
using RestoreFunction = std::int32_t (*)(const char*, void*);
using MessageCallback = void (*)(const char*);
using PatchFunction = std::int32_t (*)(const char*, const char*, MessageCallback);

const char* function_name(EngineOperation operation) {
  switch (operation) {
    case EngineOperation::apply_traditional_chinese: return "poe_apply_traditional_chinese";
    case EngineOperation::restore: return "poe_restore";
    case EngineOperation::patch_zip: return "poe_patch_zip";
  }
  return "poe_patch_zip";
}

// The library receives c_str(), which ends at the first NUL: "/g/a", a NUL and "b" would arrive as
// "/g/a", another path. The other bytes pass unchanged.
Result<std::string, std::string> engine_path_text(const stdfs::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) return fail(std::string("路径转换失败: path holds a NUL character"));
  return text;
}

}  // namespace

// Zero is success for apply and restore but a failure for the patch, whose success is a positive
// count. So 12 stays 12 for the patch, while 12 from apply becomes "汉化失败，错误码: 12". The last
// message is used for the patch's -99 alone.
Result<std::int32_t, std::string> engine_result(EngineOperation operation, std::int32_t code,
                                                const std::optional<std::string>& last) {
  switch (operation) {
    case EngineOperation::apply_traditional_chinese:
    case EngineOperation::restore: {
      const bool apply = operation == EngineOperation::apply_traditional_chinese;
      if (code == 0) return 0;
      if (code == -1) return fail(std::string("文件未找到"));
      if (code == -2) return fail(std::string("不支持的文件格式"));
      if (code == -99) return fail(std::string(apply ? "汉化引擎内部错误" : "还原引擎内部错误"));
      return fail(std::string(apply ? "汉化失败，错误码: " : "还原失败，错误码: ") + signed_decimal(code));
    }
    case EngineOperation::patch_zip:
      if (code > 0) return code;
      if (code == 0) return fail(std::string("补丁包中没有匹配的文件"));
      if (code == -1) return fail(std::string("Index 文件未找到"));
      if (code == -3) return fail(std::string("Zip 文件未找到"));
      if (code == -99) return fail("补丁引擎内部错误: " + last.value_or(""));
      return fail("补丁失败，错误码: " + signed_decimal(code));
  }
  return fail("补丁失败，错误码: " + signed_decimal(code));
}

// A code listed in refusal_codes, such as 4551, selects the text saying that the system blocked
// the library. call_engine passes no code, so its failures take the first form.
std::string engine_load_failure_text(std::optional<std::uint32_t> system_code, std::string_view loader_text) {
  if (!system_code) return "加载 Tollmere.dll 失败: " + std::string(loader_text);
  const std::string code = std::to_string(*system_code);
  if (std::find(refusal_codes.begin(), refusal_codes.end(), *system_code) != refusal_codes.end()) {
    return "系统拦下了汉化引擎 Tollmere.dll（错误码 " + code + "）: " + std::string(loader_text);
  }
  return "加载 Tollmere.dll 失败: " + std::string(loader_text) + "（错误码 " + code + "）";
}

EngineWorkingCopy::EngineWorkingCopy(stdfs::path folder) : folder_(std::move(folder)) {}

// A moved-from path has an unspecified value, so it is cleared by hand; an empty path means the
// destructor has nothing to remove.
EngineWorkingCopy::EngineWorkingCopy(EngineWorkingCopy&& other) noexcept : folder_(std::move(other.folder_)) {
  other.folder_.clear();
}

// Removes the folder before dropping its registration, so a sweep running meanwhile still spares
// it.
EngineWorkingCopy::~EngineWorkingCopy() {
  if (folder_.empty()) return;
  (void)platform::remove_tree(folder_);
  auto& running = running_folders();
  std::lock_guard lock(running.mutex);
  running.folders.erase(folder_);
}

Result<EngineWorkingCopy, std::string> make_engine_working_copy(const stdfs::path& engine_root,
                                                                const stdfs::path& resources,
                                                                CopyMessages messages) {
  if (auto made = platform::make_directories(engine_root); !made) {
    return fail("创建临时目录失败: " + made.error().display());
  }
  const auto since_epoch = platform::wall_now().time_since_epoch();
  const auto millis = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  // Two calls in one millisecond get folders of their own: the first takes
  // the plain name, the next ones a "-N" after it.
  stdfs::path folder;
  for (int n = 0;; ++n) {
    folder = engine_root / (std::to_string(millis) + (n == 0 ? "" : "-" + std::to_string(n)));
    auto made = platform::make_directory(folder);
    if (made) break;
    // Only a taken name is worth another try. The plain name and "-1" to "-64" are tried, 65 in
    // all, before the collision itself is reported.
    if (made.error().kind() != IoErrorKind::already_exists || n == 64) {
      return fail("创建临时目录失败: " + made.error().display());
    }
  }
  {
    auto& running = running_folders();
    std::lock_guard lock(running.mutex);
    running.folders.insert(folder);
  }
  // From here the object owns the folder, so a failed copy below removes and unregisters it on
  // return. On success it is moved into the result.
  EngineWorkingCopy copy(folder);
  const stdfs::path source = resources / "poe" / engine_file_name;
  std::error_code ec;
  stdfs::copy_file(source, copy.engine(), ec);
  if (ec) {
    std::string text = "复制 Tollmere.dll 失败: " + ec.message();
    if (messages == CopyMessages::engine_road) text += " (src: " + source.string() + ")";
    return fail(std::move(text));
  }
  return copy;
}

Result<std::int32_t, std::string> call_engine(const EngineCall& call) {
  auto library = platform::SharedLibrary::open(call.engine);
  if (!library) return fail(engine_load_failure_text(std::nullopt, library.error()));
  auto symbol = library->find_symbol(function_name(call.operation));
  if (!symbol) return fail("获取函数入口失败: " + symbol.error());
  auto target = RIDOD_TRY(engine_path_text(call.target));
  std::int32_t code = 0;
  std::optional<std::string> message;
  switch (call.operation) {
    case EngineOperation::apply_traditional_chinese: {
      // The cast is unchecked: this signature must agree with the name function_name gives for the
      // same operation.
      auto apply = reinterpret_cast<ApplyFunction>(*symbol);
      code = apply(target.c_str(), "", nullptr);
      break;
    }
    case EngineOperation::restore: {
      auto restore = reinterpret_cast<RestoreFunction>(*symbol);
      code = restore(target.c_str(), nullptr);
      break;
    }
    case EngineOperation::patch_zip: {
      auto package = RIDOD_TRY(engine_path_text(call.package));
      auto& slot = last_message();
      {
        // The lock ends before the patch starts, because receive_engine_message takes the same
        // mutex during the call and would block on it.
        std::lock_guard lock(slot.mutex);
        slot.text.reset();
      }
      auto patch = reinterpret_cast<PatchFunction>(*symbol);
      code = patch(target.c_str(), package.c_str(), &receive_engine_message);
      std::lock_guard lock(slot.mutex);
      message = std::exchange(slot.text, std::nullopt);
      break;
    }
  }
  return engine_result(call.operation, code, message);
}

// The registry lock is held for the whole walk, so a working copy that registers or unregisters
// meanwhile waits for the sweep to end. A root that cannot be listed ends the sweep quietly.
void sweep_engine_root(const stdfs::path& engine_root) {
  auto entries = platform::list_directory(engine_root);
  if (!entries) return;
  auto& running = running_folders();
  std::lock_guard lock(running.mutex);
  for (const auto& entry : *entries) {
    const stdfs::path path = engine_root / entry.name;
    if (running.folders.count(path) != 0) continue;
    (void)platform::remove_tree(path);
  }
}

Result<stdfs::path, std::string> application_resources_folder() {
  auto program = platform::running_program_path(platform::current_process_id());
  if (!program) return fail("获取资源目录失败: " + program.error().display());
  return program->parent_path() / "resources";
}

}  // namespace ridod::poe_engine
