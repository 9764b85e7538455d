// The engine binding: result codes and load failures by their tables, and
// real calls into stand-in engines loaded from a private working copy.
#include "commands/poe_engine/engine_binding.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/log/log_sink.hpp"
#include "platform/fs.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ridod::poe_engine {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::ScopedEnv;
using ridod::testing::TempDir;
using Op = EngineOperation;

std::string answer_text(const Result<std::int32_t, std::string>& result) {
  // The "ok " prefix keeps a returned code apart from an error text that happens to contain the
  // same digits.
  return result ? "ok " + std::to_string(*result) : result.error();
}

TEST(EngineResult, EachCodeOfEachFunction) {
  struct Case {
    Op op;
    std::int32_t code;
    // The engine's last message. In this table it only shows up in the text for patch_zip with
    // -99; when it is absent that text simply ends after its colon.
    std::optional<std::string> last;
    const char* expected;
  };
  // The same code means different things per function. 0 is success for apply and restore but "no
  // matching file" for patch_zip, while a positive code is a failure for the first two and a count
  // for the patch: 12 fails a restore, 17 is "ok 17". The last row writes the smallest 32-bit
  // value as a subtraction because 2147483648 does not fit an int literal.
  const Case cases[] = {
      {Op::apply_traditional_chinese, 0, {}, "ok 0"},
      {Op::apply_traditional_chinese, 3, {}, "汉化失败，错误码: 3"},
      {Op::apply_traditional_chinese, -1, {}, "文件未找到"},
      {Op::apply_traditional_chinese, -2, {}, "不支持的文件格式"},
      {Op::apply_traditional_chinese, -3, {}, "汉化失败，错误码: -3"},
      {Op::apply_traditional_chinese, -99, {}, "汉化引擎内部错误"},
      {Op::apply_traditional_chinese, -7, {}, "汉化失败，错误码: -7"},
      {Op::restore, 0, {}, "ok 0"},
      {Op::restore, 12, {}, "还原失败，错误码: 12"},
      {Op::restore, -1, {}, "文件未找到"},
      {Op::restore, -2, {}, "不支持的文件格式"},
      {Op::restore, -3, {}, "还原失败，错误码: -3"},
      {Op::restore, -99, {}, "还原引擎内部错误"},
      {Op::patch_zip, 17, {}, "ok 17"},
      {Op::patch_zip, 0, {}, "补丁包中没有匹配的文件"},
      {Op::patch_zip, -1, {}, "Index 文件未找到"},
      {Op::patch_zip, -2, {}, "补丁失败，错误码: -2"},
      {Op::patch_zip, -3, {}, "Zip 文件未找到"},
      {Op::patch_zip, -99, {}, "补丁引擎内部错误: "},
      {Op::patch_zip, -99, std::string("bundle 3 unreadable"), "补丁引擎内部错误: bundle 3 unreadable"},
      {Op::patch_zip, -2147483647 - 1, {}, "补丁失败，错误码: -2147483648"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(answer_text(engine_result(c.op, c.code, c.last)), c.expected);
  }
}

TEST(EngineLoadFailure, RefusalsNameTheirCodeAndOtherCodesComeLast) {
  // For these codes the number stands before the system's text and the wording says the system
  // blocked the engine; for others, such as 126 below, it is a plain load failure with the number
  // at the end.
  for (std::uint32_t code : {577U, 1260U, 4551U, 4556U, 4557U, 4558U, 4559U, 4580U, 4581U, 4582U}) {
    EXPECT_EQ(engine_load_failure_text(code, "blocked"),
              "系统拦下了汉化引擎 Tollmere.dll（错误码 " + std::to_string(code) + "）: blocked");
  }
  EXPECT_EQ(engine_load_failure_text(126U, "module not found"), "加载 Tollmere.dll 失败: module not found（错误码 126）");
  // Without a code the bracketed part is left out altogether, not printed as zero.
  EXPECT_EQ(engine_load_failure_text(std::nullopt, "cannot open"), "加载 Tollmere.dll 失败: cannot open");
}

// Resources holding one engine, an engine root, a log of the engine's calls.
struct EngineRig {
  // Declared first because the paths below are built from it, and members are initialised in the
  // order of declaration.
  TempDir home;
  stdfs::path resources = home / "resources";
  // Not created here, so make_engine_working_copy has to cope with a root that does not exist yet.
  stdfs::path root = home / "tmp" / "ridod-poe-chinese";
  stdfs::path log = home / "engine.log";
  ScopedEnv log_env{"RIDOD_TEST_ENGINE_LOG", log.c_str()};

  explicit EngineRig(const char* engine = RIDOD_TEST_ENGINE) {
    stdfs::create_directories(resources / "poe");
    // Whichever library is passed in, it is stored under the one name the working copy looks for.
    stdfs::copy_file(engine, resources / "poe" / "Tollmere.dll");
  }
  std::string calls() const {
    // A log that was never written fails to open and reads as an empty string, which is how a test
    // sees that the engine was not called.
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Result<std::int32_t, std::string> call(Op op, const stdfs::path& target, const stdfs::path& package = {}) {
    auto copy = make_engine_working_copy(root, resources, CopyMessages::install);
    // A failed copy comes back in the same Result type as a failed call, so callers compare one
    // text for both.
    if (!copy) return fail(copy.error());
    // `copy` lives until this function returns, so the engine's file is still in place while the
    // call runs.
    return call_engine(EngineCall{op, copy->engine(), target, package});
  }
};

TEST(EngineCalls, EachFunctionGetsItsArgumentsAndItsCodeIsMapped) {
  EngineRig rig;
  {
    ScopedEnv code("RIDOD_TEST_ENGINE_CODE", "0");
    EXPECT_EQ(answer_text(rig.call(Op::apply_traditional_chinese, "/games/poe/Content.ggpk")), "ok 0");
    EXPECT_EQ(answer_text(rig.call(Op::restore, "/games/poe/Content.ggpk")), "ok 0");
  }
  {
    ScopedEnv code("RIDOD_TEST_ENGINE_CODE", "42");
    // The space in the package name shows that the path arrives whole and is not split.
    EXPECT_EQ(answer_text(rig.call(Op::patch_zip, "/games/poe/Bundles2/_.index.bin", "/tmp/p 1.zip")), "ok 42");
  }
  // One log collects all three calls in order, though each ran from its own copy of the engine.
  EXPECT_EQ(rig.calls(),
            "apply /games/poe/Content.ggpk [] null\n"
            "restore /games/poe/Content.ggpk null\n"
            "patch /games/poe/Bundles2/_.index.bin /tmp/p 1.zip\n");
}

TEST(EngineCalls, ThePatchKeepsItsOwnLastMessageOnlyAndLogsEachOne) {
  EngineRig rig;
  auto& sink = testing::fresh_log();
  // -99 is the code whose patch text carries the last message, so it makes a kept or lost message
  // visible.
  ScopedEnv code("RIDOD_TEST_ENGINE_CODE", "-99");
  {
    // Two messages separated by a bar. Both must reach the log, but only the second belongs in the
    // error. The block ends before the final call, which then runs with the same code and no
    // messages.
    ScopedEnv messages("RIDOD_TEST_ENGINE_MESSAGES", "reading index|bundle 7 is damaged");
    EXPECT_EQ(answer_text(rig.call(Op::patch_zip, "/g/_.index.bin", "/p.zip")), "补丁引擎内部错误: bundle 7 is damaged");
  }
  const std::string log = sink.tail();
  EXPECT_NE(log.find("[Tollmere] reading index"), std::string::npos) << log;
  EXPECT_NE(log.find("[Tollmere] bundle 7 is damaged"), std::string::npos) << log;
  EXPECT_EQ(log.find("not text"), std::string::npos) << "a text that is not UTF-8 is dropped";
  // The next call sends no message: the earlier one is not part of its text.
  EXPECT_EQ(answer_text(rig.call(Op::patch_zip, "/g/_.index.bin", "/p.zip")), "补丁引擎内部错误: ");
}

TEST(EngineCalls, AMissingFunctionAnUnloadableEngineAndANulInAPath) {
  {
    EngineRig rig(RIDOD_TEST_ENGINE_RESTORE_ONLY);
    // Restore succeeding first proves that this library loads, so the next failure can only come
    // from the missing function.
    EXPECT_EQ(answer_text(rig.call(Op::restore, "/g/Content.ggpk")), "ok 0");
    const std::string text = answer_text(rig.call(Op::patch_zip, "/g/Content.ggpk", "/p.zip"));
    // rfind with position 0 tests for a prefix; the rest of the text is the system's and is not
    // pinned.
    EXPECT_EQ(text.rfind("获取函数入口失败: ", 0), 0U) << text;
  }
  {
    EngineRig rig;
    stdfs::remove(rig.resources / "poe" / "Tollmere.dll");
    // The file exists and can be copied, so the failure comes at loading and not while making the
    // copy.
    std::ofstream(rig.resources / "poe" / "Tollmere.dll") << "MZ this is no library";
    const std::string text = answer_text(rig.call(Op::restore, "/g/Content.ggpk"));
    EXPECT_EQ(text.rfind("加载 Tollmere.dll 失败: ", 0), 0U) << text;
  }
  {
    EngineRig rig;
    // The explicit length carries the NUL into the path; built from the bare literal, the string
    // would end at "/g/Con".
    const std::string text = answer_text(rig.call(Op::restore, std::string("/g/Con\0tent.ggpk", 15)));
    EXPECT_EQ(text.rfind("路径转换失败: ", 0), 0U) << text;
    EXPECT_EQ(rig.calls(), "") << "the engine is never called with a cut path";
  }
}

TEST(EngineWorkingCopies, OwnFoldersRemovedWhenTheyGoAndSparedBySweeps) {
  EngineRig rig;
  // Optionals let the test end each copy's life at a chosen moment with reset().
  std::optional<EngineWorkingCopy> first;
  std::optional<EngineWorkingCopy> second;
  {
    auto a = make_engine_working_copy(rig.root, rig.resources, CopyMessages::install);
    auto b = make_engine_working_copy(rig.root, rig.resources, CopyMessages::install);
    ASSERT_TRUE(a && b);
    // The copies are moved out and the moved-from objects die with this block. That must not
    // delete the folders, which are still checked below.
    first.emplace(std::move(*a));
    second.emplace(std::move(*b));
  }
  EXPECT_NE(first->folder(), second->folder()) << "calls in one millisecond get folders of their own";
  EXPECT_EQ(first->folder().parent_path(), rig.root);
  EXPECT_TRUE(stdfs::is_regular_file(first->engine()));
  // Leftovers of an earlier run go; the folders of running calls stay.
  stdfs::create_directories(rig.root / "1700000000000" / "sub");
  std::ofstream(rig.root / "stray.txt") << "x";
  sweep_engine_root(rig.root);
  EXPECT_FALSE(stdfs::exists(rig.root / "1700000000000"));
  EXPECT_FALSE(stdfs::exists(rig.root / "stray.txt"));
  EXPECT_TRUE(stdfs::exists(first->folder()));
  EXPECT_TRUE(stdfs::exists(second->folder()));
  // Taken by value before the reset, because the copy that knows the path is about to be
  // destroyed.
  const stdfs::path gone = first->folder();
  first.reset();
  EXPECT_FALSE(stdfs::exists(gone));
  second.reset();
  // is_empty throws on a missing path, so this also shows that the root itself stays.
  EXPECT_TRUE(stdfs::is_empty(rig.root));
}

TEST(EngineWorkingCopies, AMissingEngineNamesItsSourceOnTheEngineRoadOnly) {
  EngineRig rig;
  stdfs::remove(rig.resources / "poe" / "Tollmere.dll");
  auto install = make_engine_working_copy(rig.root, rig.resources, CopyMessages::install);
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().rfind("复制 Tollmere.dll 失败: ", 0), 0U) << install.error();
  // The install wording leaves the source path out; only the engine road's wording adds it, as
  // checked below.
  EXPECT_EQ(install.error().find("(src: "), std::string::npos);
  auto road = make_engine_working_copy(rig.root, rig.resources, CopyMessages::engine_road);
  ASSERT_FALSE(road);
  const std::string source = (rig.resources / "poe" / "Tollmere.dll").string();
  EXPECT_NE(road.error().find(" (src: " + source + ")"), std::string::npos) << road.error();
  EXPECT_TRUE(stdfs::is_empty(rig.root)) << "a failed copy leaves no folder";
}

}  // namespace
}  // namespace ridod::poe_engine
