/*
 * Makes the served file in memory from a fixed seed, hands it to the HTTPS server and times curl
 * fetching it. The curl command is built from the fixture's port, CA file and URL, so the fixture
 * must be complete and alive during a fetch. While curl runs, a FileGrowthWatch polls the output
 * from its own thread and passes times back through atomics.
 */
#include "bench_support/loopback_download.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "core/crypto/sha256.hpp"
#include "platform/fs.hpp"

namespace ridod::bench {

LoopbackDownload::LoopbackDownload(std::string_view name) : url("https://dl.example.test/" + std::string(name)) {
  std::string bytes(loopback_file_size, '\0');
  std::mt19937_64 engine(42);
  // The file size is a multiple of 8, so the last copy ends exactly at the end of the string.
  for (std::size_t i = 0; i < loopback_file_size; i += 8) {
    const auto v = engine();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  // The digest has to be taken before the next line moves the bytes away.
  sha256 = crypto::sha256_hex(bytes);
  content = std::make_shared<const std::string>(std::move(bytes));
  // The handler holds a shared pointer, so serving does not copy the 1 GiB and the content stays
  // alive as long as the handler.
  server.handle("/" + std::string(name), [c = content](const testing::ServedRequest& r) {
    return testing::ServedFile{c, "\"big\"", std::nullopt}.serve(r);
  });
  ca_file = dir / "ca.pem";
  // The unnamed stream closes at the end of the statement, so the file is complete before curl
  // reads it.
  std::ofstream(ca_file) << server.ca_pem();
}

// watcher_ is the last member declared, so the start time and the atomics exist before the thread
// uses them. A time of 0 stands for "not seen yet".
FileGrowthWatch::FileGrowthWatch(std::filesystem::path file, std::uint64_t full)
    : watcher_([this, file = std::move(file), full] {
        const auto seconds = [this] {
          return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        };
        while (!stop_.load()) {
          std::error_code ec;
          const auto size = std::filesystem::file_size(file, ec);
          if (!ec && size > 0 && first_byte_.load() == 0) first_byte_.store(seconds());
          if (!ec && size >= full && full_.load() == 0) {
            full_.store(seconds());
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }) {}

FileGrowthWatch::~FileGrowthWatch() {
  // Set before the join, which would otherwise wait forever on a file that never fills.
  stop_.store(true);
  watcher_.join();
}

void settle_volume(const std::filesystem::path& folder) {
  if (auto volume = platform::VolumeFlush::open(folder)) (void)volume->sync();
}

void fetch_with_curl(benchmark::State& state, const LoopbackDownload& fixture, CurlTimes& times) {
  const std::filesystem::path out = fixture.dir / "curl.bin";
  // The empty host and port in --connect-to match any, so curl goes to the loopback port but still
  // checks the certificate against the URL's host name.
  const std::string command = "curl -s -o '" + out.string() + "' --cacert '" + fixture.ca_file.string() +
                              "' --connect-to ::127.0.0.1:" + std::to_string(fixture.server.port()) + " " + fixture.url;
  for (auto _ : state) {
    state.PauseTiming();
    // An old full-sized output would be seen by the new watch at once as both started and full.
    std::filesystem::remove(out);
    settle_volume(fixture.dir.path());
    state.ResumeTiming();
    FileGrowthWatch watch(out, loopback_file_size);
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    times.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    times.first_byte = watch.first_byte();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * loopback_file_size));
}

void fetch_with_curl(benchmark::State& state, const LoopbackDownload& fixture, double& seconds) {
  CurlTimes times;
  fetch_with_curl(state, fixture, times);
  seconds = times.seconds;
}

}  // namespace ridod::bench
