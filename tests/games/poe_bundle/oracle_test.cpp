// Every stream the encoder writes, and every hand-built stream the decoder
// is tested with, decodes to the same bytes in the independent decoder of
// the npm package ooz-wasm, run by node in a process of its own. Only
// well-formed streams are handed to it. Skipped when node is absent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "games/poe_bundle/bundle_file.hpp"
#include "games/poe_bundle/codec_streams.hpp"
#include "games/poe_bundle/packed_bundle.hpp"
#include "support/child_process.hpp"
#include "support/poe_client_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ridod::poe_bundle {
namespace {

struct OracleCase {
  std::string what;
  Bytes stream;
  Bytes decoded;
};

bool node_present() {
  auto exit = testing::run_in_child([] {
    ::execlp("node", "node", "--version", static_cast<char*>(nullptr));
    return 127;
  });
  return exit.exited && exit.code == 0;
}

// Decodes every case in one node run; returns the outputs in order.
std::vector<Bytes> decode_with_oracle(const std::vector<OracleCase>& cases) {
  testing::TempDir dir;
  std::vector<std::string> args{"node", std::string(RIDOD_POE_ORACLE_DIR) + "/decode.mjs"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto in = dir / ("in" + std::to_string(i));
    testing::write_bytes(in, std::string(cases[i].stream.begin(), cases[i].stream.end()));
    args.push_back(in.string());
    args.push_back(std::to_string(cases[i].decoded.size()));
    args.push_back((dir / ("out" + std::to_string(i))).string());
  }
  auto exit = testing::run_in_child([&] {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("node", argv.data());
    return 127;
  });
  EXPECT_TRUE(exit.exited && exit.code == 0) << "the independent decoder refused a stream (exit " << exit.code << ")";
  std::vector<Bytes> outputs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto out = dir / ("out" + std::to_string(i));
    std::string bytes = std::filesystem::exists(out) ? testing::read_bytes(out) : std::string();
    outputs.emplace_back(bytes.begin(), bytes.end());
  }
  return outputs;
}

class Oracle : public ::testing::Test {
protected:
  void SetUp() override {
    if (!node_present()) GTEST_SKIP() << "node is not installed";
  }
};

TEST_F(Oracle, EncoderOutputDecodesToTheSameBytes) {
  std::vector<OracleCase> cases;
  const std::size_t sizes[] = {1, 1023, 1024, 1025, 262'143, 262'144, 262'145, 16'777'216};
  for (int compressor : {8, 9, 11, 13}) {
    for (std::size_t size : sizes) {
      if (size == 16'777'216 && compressor != 9) continue;
      Bytes data = test::random_bytes(size, static_cast<std::uint32_t>(size + compressor));
      auto stream = encode_chunk(OodleCodec(compressor, 5), data, 16'777'216 + 1024);
      ASSERT_TRUE(stream) << compressor << " " << size;
      cases.push_back({std::to_string(compressor) + "/" + std::to_string(size), *stream, data});
    }
  }
  auto outputs = decode_with_oracle(cases);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(outputs[i] == cases[i].decoded) << cases[i].what;
}

TEST_F(Oracle, EveryChunkOfAPackedBundleDecodesToTheSameBytes) {
  Bytes payload = test::random_bytes(600'000, 77);
  OodleCodec codec = mermaid_level5_codec();
  auto packed = write_packed_bundle(payload, codec, 262'144, poe1_read_limits, std::nullopt, {});
  ASSERT_TRUE(packed);
  std::uint32_t count = load_u32(packed->data() + 36);
  std::vector<OracleCase> cases;
  std::size_t at = 60 + 4 * count;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t len = load_u32(packed->data() + 60 + 4 * i);
    std::size_t start = i * 262'144;
    std::size_t n = std::min<std::size_t>(262'144, payload.size() - start);
    cases.push_back({"chunk " + std::to_string(i), Bytes(packed->begin() + at, packed->begin() + at + len),
                     Bytes(payload.begin() + start, payload.begin() + start + n)});
    at += len;
  }
  auto outputs = decode_with_oracle(cases);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(outputs[i] == cases[i].decoded) << cases[i].what;
}

TEST_F(Oracle, HandBuiltStreamsDecodeToTheSameBytes) {
  std::vector<OracleCase> cases;
  for (const auto& s : test::hand_streams()) cases.push_back({s.what, s.stream, s.decoded});
  for (std::size_t size : {std::size_t{131'073}, std::size_t{1'000'000}}) {
    Bytes data = test::patterned_bytes(size, static_cast<std::uint32_t>(size));
    cases.push_back({"fixture Kraken stream of " + std::to_string(size), testing::poe::kraken_lz_stream(data), data});
  }
  auto outputs = decode_with_oracle(cases);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(outputs[i] == cases[i].decoded) << cases[i].what;
    auto ours = decode_chunk(cases[i].stream, cases[i].decoded.size(), 16'777'216);
    ASSERT_TRUE(ours) << cases[i].what;
    EXPECT_TRUE(*ours == outputs[i]) << cases[i].what;
  }
}

}  // namespace
}  // namespace ridod::poe_bundle
