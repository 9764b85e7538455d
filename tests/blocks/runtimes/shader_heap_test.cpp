// The shader-heap helper: its output reading as a table, and the order of
// a raise through fake seams (a staged copy, a read, an elevated write
// that records what it was handed).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blocks/runtimes/shader_heap.hpp"

namespace ridod::blocks {
namespace {

// Checks for success before reading the value, so an error makes the expectation fail and is not
// dereferenced.
template <class T, class E>
bool heap_yields(const Result<T, E>& result, const T& value) {
  return result.has_value() && *result == value;
}

using S = ShaderHeapStateCode;

TEST(ShaderHeapOutput, ReadsTheOneAnswerLine) {
  const std::string set_1024 = "vantle.exe: profile \"Vantle\", shader heap 1024 MiB (0x40000000)";
  // {} is the unknown state. The MiB figure and the hex bytes must agree: 1024 * 0x100000 =
  // 0x40000000, while 1023 gives 0x3FF00000. A plus sign passes, but a trailing space, an unquoted
  // profile name, a second answer line or a byte that is not UTF-8 makes the result unknown. "Not
  // set" reports 0, not the driver's 512.
  const std::pair<std::string, ShaderHeapState> rows[] = {
      {set_1024, {S::set, 1024}},
      {"banner\r\n" + set_1024 + "\r\ntrailer\n", {S::set, 1024}},
      {"vantle.exe: in no profile, shader heap not set (the driver's 512 MiB)", {S::not_set, 0}},
      {"vantle.exe: profile \"A \"quoted\" name\", shader heap not set (the driver's 512 MiB)", {S::not_set, 0}},
      {"vantle.exe: profile \"x\", shader heap 1023 MiB (0x3FF00000)", {S::set, 1023}},
      {"vantle.exe: profile \"x\", shader heap 1024 MiB (0x3FF00000)", {}},
      {"vantle.exe: profile \"x\", shader heap 1024 MiB (0x20000000)", {}},
      {"vantle.exe: profile \"x\", shader heap +2048 MiB (0x80000000)", {S::set, 2048}},
      {"vantle.exe: profile \"x\", shader heap 1024 MiB (0x40000000) ", {}},
      {"vantle.exe: profile \"x\", shader heap 1024 MiB (0x4000000G)", {}},
      {"vantle.exe: in no profile, shader heap 512 MiB", {}},
      {"vantle.exe: profile x, shader heap 1024 MiB (0x40000000)", {}},
      {"vantle.exe: short", {}},
      {set_1024 + "\n" + set_1024, {}},  // two answers
      {"", {}},
      {"something else", {}},
      {std::string("vantle.exe: profile \"\xff\", shader heap 1024 MiB (0x40000000)"), {}},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(parse_shader_heap_output(text), expected) << text;
  // The first line is a valid answer, yet it does not count once the whole output is longer than
  // the cap.
  std::string big = set_1024 + "\n" + std::string(shader_heap_output_cap, 'x');
  EXPECT_EQ(parse_shader_heap_output(big), ShaderHeapState{});
}

// The number tells the copies apart in the log. The casts to FakeCopy below are valid because
// stage makes no other kind.
struct FakeCopy : StagedRuntimeCopy {
  explicit FakeCopy(int n) : number(n) {}
  int number;
};

struct FakeRuntime {
  // Must stay the first field, as FakeRuntime r{{...}} fills it by position. It needs one entry
  // for each read the raise makes, since front() on an empty vector is undefined.
  std::vector<ShaderHeapState> reads;  // answered in order
  std::vector<std::string> log;
  bool write_declined = false;
  int staged = 0;
  ShaderHeapSeams seams() {
    ShaderHeapSeams s;
    s.stage = [this]() -> Result<std::unique_ptr<StagedRuntimeCopy>, ShaderHeapError> {
      log.push_back("stage");
      return std::unique_ptr<StagedRuntimeCopy>(std::make_unique<FakeCopy>(++staged));
    };
    s.read = [this](StagedRuntimeCopy& copy) -> Result<ShaderHeapState, ShaderHeapError> {
      log.push_back("read " + std::to_string(static_cast<FakeCopy&>(copy).number));
      const auto state = reads.front();
      reads.erase(reads.begin());
      return state;
    };
    s.write_elevated = [this](StagedRuntimeCopy& copy, std::uint32_t mib) -> Result<void, ShaderHeapError> {
      log.push_back("write " + std::to_string(static_cast<FakeCopy&>(copy).number) + " " + std::to_string(mib));
      if (write_declined) return fail(ShaderHeapError::elevation_declined);
      return ok;
    };
    s.verify = [this](StagedRuntimeCopy& copy) -> Result<void, ShaderHeapError> {
      log.push_back("verify " + std::to_string(static_cast<FakeCopy&>(copy).number));
      return ok;
    };
    return s;
  }
};

const auto yes = [] { return true; };
const auto no = [] { return false; };

TEST(ShaderHeapRaise, TheOrderOfARaise) {
  {
    // Copy 1 serves only to read the present state. Once a raise proves necessary, copy 2 is
    // staged for the write and the checks after it.
    FakeRuntime r{{{S::not_set, 0}, {S::set, 2048}}};
    EXPECT_TRUE(heap_yields(set_shader_heap(r.seams(), ShaderHeapSize::mib_2048, yes, yes), ShaderHeapOutcome::done));
    // The elevated write is handed the same held copy that is verified and
    // read back afterwards.
    EXPECT_EQ(r.log, (std::vector<std::string>{"stage", "read 1", "stage", "write 2 2048", "verify 2", "read 2"}));
  }
  {
    // 2048 already covers a request for 1024, so the value is not lowered, and neither a second
    // copy nor a prompt is needed.
    FakeRuntime r{{{S::set, 2048}}};
    EXPECT_TRUE(heap_yields(set_shader_heap(r.seams(), ShaderHeapSize::mib_1024, yes, yes), ShaderHeapOutcome::already));
    EXPECT_EQ(r.log, (std::vector<std::string>{"stage", "read 1"}));
  }
  struct Case {
    const char* name;
    std::vector<ShaderHeapState> reads;
    std::function<bool()> current;
    bool declined;
    ShaderHeapError error;
  };
  // In "no longer current", 512 is below 1024, so a raise is due and the currency check stops it.
  // After the write the value must equal the request: 2048 is a mismatch for 1024, although before
  // the write it would have counted as already done.
  const Case cases[] = {
      {"unknown before", {{}}, yes, false, ShaderHeapError::read_unknown},
      {"no longer current", {{S::set, 512}}, no, false, ShaderHeapError::interrupted},
      {"declined", {{S::not_set, 0}}, yes, true, ShaderHeapError::elevation_declined},
      {"unknown after", {{S::not_set, 0}, {}}, yes, false, ShaderHeapError::verify_unknown},
      {"another value after", {{S::not_set, 0}, {S::set, 2048}}, yes, false, ShaderHeapError::verify_mismatch},
      {"still not set", {{S::not_set, 0}, {S::not_set, 0}}, yes, false, ShaderHeapError::verify_mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime r{c.reads};
    r.write_declined = c.declined;
    EXPECT_EQ(set_shader_heap(r.seams(), ShaderHeapSize::mib_1024, c.current, yes).error(), c.error);
  }
  // Without a driver profile to change, nothing is applicable.
  EXPECT_EQ(set_shader_heap(absent_shader_heap_seams(), ShaderHeapSize::mib_1024, yes, yes).error(),
            ShaderHeapError::not_applicable);
}

}  // namespace
}  // namespace ridod::blocks
