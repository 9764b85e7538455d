// The storage view of a managed GTA6 slot holding 100,000 files (in 1,000
// folders, a few KiB each, some hard links among them), against `du -s` of
// the same folder, in one run: both walk the tree without following links
// and count a hard-linked file once. Prints both times and the ratio, and
// the bytes each counted. The slot is made once under the bench folder.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "bench_support/bench_main.hpp"
#include "blocks/managed/frame/storage_view.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ridod::managed;

constexpr int folder_count = 1000;
constexpr int files_per_folder = 100;

fs::path bench_root;

fs::path slot_dir() { return bench_root / "ridod_storage_view_bench" / "slot"; }

void make_slot() {
  static const bool made = [] {
    fs::remove_all(slot_dir().parent_path());
    const auto mods = slot_dir() / "Vantle" / "mods";
    std::string bytes;
    for (int d = 0; d < folder_count; ++d) {
      const auto folder = mods / ("d" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < files_per_folder; ++f) {
        const auto path = folder / ("f" + std::to_string(f) + ".asi");
        // Every fiftieth file is a second name of the folder's first.
        if (f > 0 && f % 50 == 0) {
          fs::create_hard_link(folder / "f0.asi", path);
          continue;
        }
        bytes.assign(static_cast<std::size_t>(1024 + (d * 7 + f * 13) % 3072), static_cast<char>('a' + f % 26));
        std::ofstream(path, std::ios::binary) << bytes;
      }
    }
    return true;
  }();
  (void)made;
}

std::uint64_t our_bytes = 0;

bool view_once() {
  StorageInputs inputs;
  inputs.slot_folder = slot_dir();
  const auto view = build_storage_view(inputs);
  our_bytes = view.runtime.bytes.value_or(0);
  return view.runtime.state == StorageState::complete;
}

std::string du_command() { return "du -s -b '" + (slot_dir() / "Vantle").native() + "' > /dev/null"; }

double seconds_of(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::uint64_t du_bytes() {
  const std::string command = "du -s -b '" + (slot_dir() / "Vantle").native() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return 0;
  unsigned long long bytes = 0;
  return std::fscanf(pipe.get(), "%llu", &bytes) == 1 ? bytes : 0;
}

void BM_StorageView(benchmark::State& state) {
  make_slot();
  for (auto _ : state) {
    if (!view_once()) state.SkipWithError("the view is not complete");
  }
}

void BM_DuS(benchmark::State& state) {
  make_slot();
  for (auto _ : state) {
    if (std::system(du_command().c_str()) != 0) state.SkipWithError("du failed");
  }
}

BENCHMARK(BM_StorageView)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DuS)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  bench_root = ridod::bench::take_bench_dir(argc, argv);
  ridod::bench::run_benchmarks(argc, argv);
  make_slot();
  bool ok = true;
  const double ours = seconds_of([&] { ok = view_once(); });
  const double theirs = seconds_of([] { (void)std::system(du_command().c_str()); });
  std::printf("storage view of %d files: %s %.3fs, du -s %.3fs, ratio %.2f (below 1 is faster)\n",
              folder_count * files_per_folder, ok ? "ours" : "ours (INCOMPLETE)", ours, theirs, ours / theirs);
  std::printf("bytes counted: ours %llu, du -s -b %llu (du also counts the folders themselves)\n",
              static_cast<unsigned long long>(our_bytes), static_cast<unsigned long long>(du_bytes()));
  fs::remove_all(slot_dir().parent_path());
  return 0;
}
