// Extracting and writing a 512 MiB set of mixed files: our module against
// bsdtar and Info-ZIP's zip on the same data. Prints the time ratios of a
// closing pass of each (goal: at most 0.8); a failed pass prints no ratio
// and the program exits with 1. The data set is made once under $TMPDIR.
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

// Declared early because make_inputs uses it above its definition.
std::string join(std::initializer_list<std::string_view> parts);

// Holds the inputs, both archives and both extraction folders, so removing this one folder resets
// the whole benchmark.
fs::path work_dir() {
  static const fs::path dir = fs::temp_directory_path() / "ridod_zip_bench";
  return dir;
}

// Mixed files: text-like, noise, and long runs, sizes from 1 KiB to 8 MiB.
void make_inputs() {
  const fs::path in = work_dir() / "in";
  // The marker is written last, so a run broken off halfway leaves none and the next one starts
  // again. Clearing the whole work folder then also drops archives made from the earlier inputs.
  // After a change to the generator, remove the marker by hand, as only its existence is checked.
  if (fs::exists(work_dir() / "in.done")) return;
  fs::remove_all(work_dir());
  fs::create_directories(in);
  // The fixed seed gives the same sizes and contents each time the set is made.
  std::mt19937_64 rng(42);
  std::uint64_t total = 0;
  int n = 0;
  std::string buffer;
  while (total < total_bytes) {
    // The shift runs from 0 to 13, giving 1 KiB up to 1024 << 13 = 8 MiB. The minimum trims the
    // last file, so the sizes add up to exactly total_bytes.
    const std::uint64_t size = std::min<std::uint64_t>(total_bytes - total, 1024u << (rng() % 14));
    buffer.resize(size);
    switch (n % 3) {
      case 0:
        // The literal has 29 characters before its terminating zero, so the index 0 to 28 never
        // picks that zero; keep the modulus in step with the text.
        for (auto& c : buffer) c = "tidewell archive block page \n"[rng() % 29];
        break;
      case 1:
        for (auto& c : buffer) c = static_cast<char>(rng());
        break;
      default:
        // Each 4096-byte stretch repeats one value: bytes 0 to 4095 are 0, the next 4096 are 1,
        // and after 128 stretches (512 KiB) the values start over.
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
  // Directory iteration has no specified order; sorting keeps the entry order in our archive the
  // same from run to run.
  std::sort(files.begin(), files.end());
  return files;
}

// Listing and sorting the inputs happens in here, so it counts in the measured write time. False
// comes back as soon as the archive can't be created or a file can't be added, and also when
// finish fails.
bool write_ours(const fs::path& out) {
  fs::remove(out);
  auto writer = ZipWriter::create_file(out);
  if (!writer) return false;
  ZipEntryOptions options;
  options.level = 6;
  for (const auto& file : input_files()) {
    // Names are stored relative to the input folder with forward slashes, matching what zip
    // records after its `cd` into that folder.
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

// Uses level 6, as write_ours does, so the two writers are compared at the same setting. Callers
// remove zip6.zip first, because zip would otherwise update the existing archive instead of
// writing a new one.
std::string zip6_command() {
  return join({"cd '", (work_dir() / "in").native(), "' && zip -q -6 -r '", (work_dir() / "zip6.zip").native(), "' ."});
}

// Reads the archive made by write_ours, so both extractors work on identical input. The target
// folder must exist beforehand, since -C changes into it and does not create it.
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
  // A filter can leave out BM_WriteOurs, so the archive is made here, before timing starts, if
  // none is there yet.
  if (!fs::exists(work_dir() / "ours.zip") && !write_ours(work_dir() / "ours.zip")) {
    state.SkipWithError("write failed");
    return;
  }
  // Opened once outside the loop, so these figures cover extraction alone; the closing pass in
  // main opens the archive inside its timed part.
  auto archive = ZipArchive::open_file(work_dir() / "ours.zip");
  if (!archive) {
    state.SkipWithError("open failed");
    return;
  }
  ExtractOptions options;
  options.sync_files = false;  // bsdtar does not flush either
  // Twice the size of the set (1 GiB) leaves room, so the limit does not stop this extraction.
  options.max_total_size = total_bytes * 2;
  for (auto _ : state) {
    // Emptying the target is kept off the clock, and each pass writes into a fresh folder instead
    // of replacing files.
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

// The goal of both the extraction and the write: at most this ratio to
// the tool.
constexpr double goal_ratio = 0.8;

void print_ratio(const char* job, double ours, const char* tool, double theirs) {
  const double ratio = ours / theirs;
  std::printf("%s ours %.2fs, %s %.2fs, ratio %.2f (below 1 is faster; goal: at most %.2f, %s)\n", job, ours, tool,
              theirs, ratio, goal_ratio, ratio <= goal_ratio ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  ridod::bench::run_benchmarks(argc, argv);
  // One more timed pass of each pair, for the ratios; a failed pass prints
  // no ratio, and the program then exits with 1.
  make_inputs();
  const fs::path ours = work_dir() / "ours.zip";
  bool written = false;
  // Must come before both extractions, which read this archive. Removing the old archive falls
  // inside the timed part for our writer and for zip alike.
  const double write_ours_s = seconds_of([&] { written = write_ours(ours); });
  int zip_status = 0;
  const double write_zip_s = seconds_of([&] {
    fs::remove(work_dir() / "zip6.zip");
    zip_status = shell(zip6_command());
  });
  // Both targets are cleared before either extraction is timed, so neither side pays for the
  // deletion.
  fs::remove_all(work_dir() / "x-ours");
  fs::remove_all(work_dir() / "x-bsdtar");
  fs::create_directories(work_dir() / "x-ours");
  fs::create_directories(work_dir() / "x-bsdtar");
  ExtractOptions options;
  options.sync_files = false;
  options.max_total_size = total_bytes * 2;
  bool extracted = false;
  const double extract_ours_s = seconds_of([&] {
    auto archive = ZipArchive::open_file(ours);
    extracted = archive && extract_all(*archive, work_dir() / "x-ours", options).has_value();
  });
  int bsdtar_status = 0;
  const double extract_bsdtar_s = seconds_of([&] { bsdtar_status = shell(bsdtar_command()); });
  bool failed = false;
  // A failed write also rules out the extraction ratio, since both extractors depend on ours.zip.
  if (!extracted || bsdtar_status != 0 || !written) {
    std::printf("extract: %s%s(no ratio)\n", !written || !extracted ? "ours FAILED " : "",
                bsdtar_status != 0 ? "bsdtar -xf FAILED " : "");
    failed = true;
  } else {
    print_ratio("extract:", extract_ours_s, "bsdtar -xf", extract_bsdtar_s);
  }
  if (!written || zip_status != 0) {
    std::printf("write:   %s%s(no ratio)\n", written ? "" : "ours FAILED ", zip_status != 0 ? "zip -6 FAILED " : "");
    failed = true;
  } else {
    print_ratio("write:  ", write_ours_s, "zip -6", write_zip_s);
  }
  return failed ? 1 : 0;
}
