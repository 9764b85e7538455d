// Every stream the encoder writes, and every hand-built stream the decoder
// is tested with, decodes to the same bytes in the independent decoder of
// the npm package ooz-wasm, run by node in a process of its own. Only
// well-formed streams are handed to it. Skipped when node is absent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>

#include "games/poe_bundle/bundle_file.hpp"
#include "games/poe_bundle/codec_streams.hpp"
#include "games/poe_bundle/packed_bundle.hpp"
#include "support/child_process.hpp"
#include "support/poe_client_fixture.hpp"
#include "support/temp_dir.hpp"
#include "vector_ops.h"

// The host of the translated vector operations module: the operations
// themselves are the codec's own, compiled into the translated unit
// (vector_ops_unit.c), and keep no state.
struct Z_v_instance_t {
  std::uint64_t hi;
};

namespace ridod::poe_bundle {
namespace {

struct OracleCase {
  std::string what;
  Bytes stream;
  Bytes decoded;
};

// Tells whether node can be started by starting it: a zero exit needs both the exec and node
// --version to succeed, so a missing or broken node gives false.
bool node_present() {
  auto exit = testing::run_in_child([] {
    ::execlp("node", "node", "--version", static_cast<char*>(nullptr));
    // execlp returns only when it fails, so this line runs only if node could not be started, and
    // the code 127 then makes node_present() false.
    return 127;
  });
  return exit.exited && exit.code == 0;
}

// Decodes every case in one node run; returns the outputs in order.
std::vector<Bytes> decode_with_oracle(const std::vector<OracleCase>& cases) {
  testing::TempDir dir;
  // After the program and the script, each case adds three arguments: input path, decoded size,
  // output path. Two cases make 2 + 3 * 2 = 8 arguments.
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
    // The pointers lead into the strings of args, which outlive the exec and are not changed after
    // this; execvp needs the null pointer that ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("node", argv.data());
    return 127;
  });
  // A failed run is recorded without stopping, since gtest's fatal assertions cannot be used in a
  // function that returns a value.
  EXPECT_TRUE(exit.exited && exit.code == 0) << "the independent decoder refused a stream (exit " << exit.code << ")";
  std::vector<Bytes> outputs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto out = dir / ("out" + std::to_string(i));
    // An output that was never written becomes an empty one, so outputs keeps one entry per case
    // and the callers may index it with the case's number.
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
  // The sizes step over 1,024 and 262,144 by one byte on each side; the 16 MiB one runs for a
  // single compressor.
  const std::size_t sizes[] = {1, 1023, 1024, 1025, 262'143, 262'144, 262'145, 16'777'216};
  for (int compressor : {8, 9, 11, 13}) {
    for (std::size_t size : sizes) {
      if (size == 16'777'216 && compressor != 9) continue;
      // The seed comes from the size and the compressor, so a failing case gets the same bytes on
      // the next run.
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
  // As read here, the count of chunks is at byte 36, their packed lengths start at byte 60 with 4
  // bytes each, and the chunks follow back to back. 600,000 bytes in chunks of 262,144 make 3, so
  // the first begins at 60 + 4 * 3 = 72.
  std::size_t at = 60 + 4 * count;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t len = load_u32(packed->data() + 60 + 4 * i);
    std::size_t start = i * 262'144;
    // The last chunk is shorter: 600,000 - 2 * 262,144 = 75,712 bytes.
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
    // decode_chunk is run on the same stream, so the expected bytes, node's output and our own
    // output must all three agree.
    auto ours = decode_chunk(cases[i].stream, cases[i].decoded.size(), 16'777'216);
    ASSERT_TRUE(ours) << cases[i].what;
    EXPECT_TRUE(*ours == outputs[i]) << cases[i].what;
  }
}

// The build rewrites the codec module's vector code as calls of our own
// operations on 64-bit halves; every kind of operation it uses gives the
// same results as node's native vectors, on random operands.
TEST_F(Oracle, TheScalarVectorOperationsMatchNodesNativeOnes) {
  // Each result takes 16 bytes from address 1024 on, so 57 of them end at 1,936. Both runs copy
  // out that range.
  constexpr int results = 57;
  testing::TempDir dir;
  std::mt19937 gen(20'260'219);
  Z_vector_ops_init_module();
  for (int round = 0; round < 40; ++round) {
    Bytes operands(64);
    for (auto& b : operands) b = static_cast<std::uint8_t>(gen());
    auto in = dir / ("operands" + std::to_string(round));
    testing::write_bytes(in, std::string(operands.begin(), operands.end()));

    static Z_vector_ops_instance_t instance;
    static Z_v_instance_t host;
    Z_vector_ops_instantiate(&instance, &host);
    wasm_rt_memory_t* memory = Z_vector_opsZ_mem(&instance);
    std::memcpy(memory->data, operands.data(), operands.size());
    Z_vector_opsZ_run(&instance);
    // The results are copied out before the instance is freed, because its memory goes with it.
    Bytes ours(memory->data + 1024, memory->data + 1024 + 16 * results);
    Z_vector_ops_free(&instance);

    auto out = dir / ("results" + std::to_string(round));
    // The script repeats the steps above in node: operands to address 0, run, then the result
    // range to a file. With -e the first argument after the script is process.argv[1].
    std::string script = "import {readFileSync, writeFileSync} from 'node:fs';"
                         "const {instance} = await WebAssembly.instantiate(readFileSync('" RIDOD_VECTOR_OPS_WASM "'));"
                         "const m = new Uint8Array(instance.exports.mem.buffer);"
                         "m.set(readFileSync(process.argv[1]), 0); instance.exports.run();"
                         "writeFileSync(process.argv[2], m.subarray(1024, 1024 + 16 * " + std::to_string(results) + "));";
    std::string in_path = in.string();
    std::string out_path = out.string();
    auto exit = testing::run_in_child([&] {
      ::execlp("node", "node", "--input-type=module", "-e", script.c_str(), in_path.c_str(), out_path.c_str(),
               static_cast<char*>(nullptr));
      return 127;
    });
    ASSERT_TRUE(exit.exited && exit.code == 0) << "node exit " << exit.code;
    std::string theirs = testing::read_bytes(out);
    // Guards the loop below, which reads 16 * 57 bytes from theirs.
    ASSERT_EQ(theirs.size(), ours.size());
    for (int k = 0; k < results; ++k) {
      EXPECT_TRUE(std::equal(ours.begin() + 16 * k, ours.begin() + 16 * (k + 1),
                             reinterpret_cast<const std::uint8_t*>(theirs.data()) + 16 * k))
          << "result " << k << " of round " << round;
    }
  }
}

}  // namespace
}  // namespace ridod::poe_bundle
