// Extracting and writing a 512 MiB set of mixed files: our module against
// bsdtar and Info-ZIP's zip on the same data. Prints the time ratios
// (goal: not slower). The data set is made once under $TMPDIR.
#include <benchmark/benchmark.h>

#include "bench_support/bench_main.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/zip/extract.hpp"
#include "core/zip/writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ridod::zip;

constexpr std::uint64_t total_bytes = std::uint64_t{512} << 20;

std::string join(std::initializer_list<std::string_view> parts);

fs::path work_dir() {
  static const fs::path dir = fs::temp_directory_path() / "ridod_zip_bench";
  return dir;
}

// Mixed files: text-like, noise, and long runs, sizes from 1 KiB to 8 MiB.
void make_inputs() {
  const fs::path in = work_dir() / "in";
  if (fs::exists(work_dir() / "in.done")) return;
  fs::remove_all(work_dir());
  fs::create_directories(in);
  std::mt19937_64 rng(42);
  std::uint64_t total = 0;
  int n = 0;
  std::string buffer;
  while (total < total_bytes) {
    const std::uint64_t size = std::min<std::uint64_t>(total_bytes - total, 1024u << (rng() % 14));
    buffer.resize(size);
    switch (n % 3) {
      case 0:
        for (auto& c : buffer) c = "tidewell archive block page \n"[rng() % 29];
        break;
      case 1:
        for (auto& c : buffer) c = static_cast<char>(rng());
        break;
      default:
        for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>((i / 4096) & 0x7F);
        break;
    }
    const fs::path path = in / join({"d", std::to_string(n % 16)}) / join({"f", std::to_string(n), ".dat"});
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    total += size;
    ++n;
  }
  std::ofstream(work_dir() / "in.done") << n;
}

std::vector<fs::path> input_files() {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(work_dir() / "in")) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool write_ours(const fs::path& out) {
  fs::remove(out);
  auto writer = ZipWriter::create_file(out);
  if (!writer) return false;
  ZipEntryOptions options;
  options.level = 6;
  for (const auto& file : input_files()) {
    if (!writer->add_file(fs::relative(file, work_dir() / "in").generic_string(), file, options)) return false;
  }
  return writer->finish().has_value();
}

// Joins the parts of a command line by appending (GCC 12 at -O3 mistakes
// long literal-plus-string chains for overflows).
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) out.append(part);
  return out;
}

int shell(const std::string& command) { return std::system(command.c_str()); }

std::string zip6_command() {
  return join({"cd '", (work_dir() / "in").native(), "' && zip -q -6 -r '", (work_dir() / "zip6.zip").native(), "' ."});
}

std::string bsdtar_command() {
  return join({"bsdtar -xf '", (work_dir() / "ours.zip").native(), "' -C '", (work_dir() / "x-bsdtar").native(), "'"});
}

double seconds_of(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_WriteOurs(benchmark::State& state) {
  make_inputs();
  for (auto _ : state) {
    if (!write_ours(work_dir() / "ours.zip")) state.SkipWithError("write failed");
  }
}

void BM_WriteZip6(benchmark::State& state) {
  make_inputs();
  for (auto _ : state) {
    fs::remove(work_dir() / "zip6.zip");
    if (shell(zip6_command()) != 0) {
      state.SkipWithError("zip -6 failed (install the zip package)");
    }
  }
}

void BM_ExtractOurs(benchmark::State& state) {
  make_inputs();
  if (!fs::exists(work_dir() / "ours.zip") && !write_ours(work_dir() / "ours.zip")) {
    state.SkipWithError("write failed");
    return;
  }
  auto archive = ZipArchive::open_file(work_dir() / "ours.zip");
  if (!archive) {
    state.SkipWithError("open failed");
    return;
  }
  ExtractOptions options;
  options.sync_files = false;  // bsdtar does not flush either
  options.max_total_size = total_bytes * 2;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(work_dir() / "x-ours");
    fs::create_directories(work_dir() / "x-ours");
    state.ResumeTiming();
    if (!extract_all(*archive, work_dir() / "x-ours", options)) state.SkipWithError("extract failed");
  }
}

void BM_ExtractBsdtar(benchmark::State& state) {
  make_inputs();
  if (!fs::exists(work_dir() / "ours.zip") && !write_ours(work_dir() / "ours.zip")) {
    state.SkipWithError("write failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(work_dir() / "x-bsdtar");
    fs::create_directories(work_dir() / "x-bsdtar");
    state.ResumeTiming();
    if (shell(bsdtar_command()) != 0) {
      state.SkipWithError("bsdtar failed");
    }
  }
}

BENCHMARK(BM_WriteOurs)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WriteZip6)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ExtractOurs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ExtractBsdtar)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  ridod::bench::run_benchmarks(argc, argv);
  // One more timed pass of each pair, for the ratios.
  make_inputs();
  const fs::path ours = work_dir() / "ours.zip";
  const double write_ours_s = seconds_of([&] { write_ours(ours); });
  const double write_zip_s = seconds_of([&] {
    fs::remove(work_dir() / "zip6.zip");
    shell(zip6_command());
  });
  fs::remove_all(work_dir() / "x-ours");
  fs::remove_all(work_dir() / "x-bsdtar");
  fs::create_directories(work_dir() / "x-ours");
  fs::create_directories(work_dir() / "x-bsdtar");
  ExtractOptions options;
  options.sync_files = false;
  options.max_total_size = total_bytes * 2;
  const double extract_ours_s = seconds_of([&] {
    auto archive = ZipArchive::open_file(ours);
    if (archive) (void)extract_all(*archive, work_dir() / "x-ours", options);
  });
  const double extract_bsdtar_s = seconds_of([&] {
    shell(bsdtar_command());
  });
  std::printf("extract: ours %.2fs, bsdtar -xf %.2fs, ratio %.2f (below 1 is faster)\n", extract_ours_s,
              extract_bsdtar_s, extract_ours_s / extract_bsdtar_s);
  std::printf("write:   ours %.2fs, zip -6 %.2fs, ratio %.2f (below 1 is faster)\n", write_ours_s, write_zip_s,
              write_ours_s / write_zip_s);
  return 0;
}
