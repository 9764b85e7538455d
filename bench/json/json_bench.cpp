// Reading an 8 MiB journal through the typed readers against
// nlohmann::json::parse on the same text; prints the ratio at the end.
#include <benchmark/benchmark.h>

#include "bench_support/bench_main.hpp"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace bench {

using namespace ridod::json;

struct Scope {
  std::uint64_t account = 0;
  std::string game;
  std::optional<std::string> install;
  std::optional<std::string> local_player;
};
struct RequestKey {
  Scope scope;
  std::string request_id;
};
struct Snapshot {
  std::string operation_id;
  std::uint64_t revision = 0;
  std::string status;
  double progress = 0;
};
struct Row {
  RequestKey key;
  Value fingerprint;
  std::vector<std::pair<RequestKey, Value>> renewed_requests;
  std::string plan;
  Snapshot snapshot;
  std::optional<std::uint64_t> restart_revision;
};

const RecordForm<Scope>& json_record(Tag<Scope>) {
  static const auto declared = RecordForm<Scope>("Scope", Casing::snake, UnknownKeys::skip)
                               .field("account", &Scope::account)
                               .field("game", &Scope::game)
                               .field("install", &Scope::install)
                               .field("local_player", &Scope::local_player, {.skip_if_none = true});
  return declared;
}
const RecordForm<RequestKey>& json_record(Tag<RequestKey>) {
  static const auto declared = RecordForm<RequestKey>("RequestKey", Casing::snake, UnknownKeys::skip)
                               .field("scope", &RequestKey::scope)
                               .field("request_id", &RequestKey::request_id);
  return declared;
}
const RecordForm<Snapshot>& json_record(Tag<Snapshot>) {
  static const auto declared = RecordForm<Snapshot>("Snapshot", Casing::camel, UnknownKeys::refuse)
                               .field("operation_id", &Snapshot::operation_id)
                               .field("revision", &Snapshot::revision)
                               .field("status", &Snapshot::status)
                               .field("progress", &Snapshot::progress);
  return declared;
}
const RecordForm<Row>& json_record(Tag<Row>) {
  static const auto declared =
      RecordForm<Row>("Row", Casing::snake, UnknownKeys::skip)
          .field("key", &Row::key)
          .field("fingerprint", &Row::fingerprint)
          .field("renewed_requests", &Row::renewed_requests, {.defaulted = true, .skip_if_empty = true})
          .field("plan", &Row::plan)
          .field("snapshot", &Row::snapshot)
          .field("restart_revision", &Row::restart_revision, {.skip_if_none = true});
  return declared;
}

const std::string& journal() {
  static const std::string text = [] {
    std::vector<Row> rows;
    std::size_t size = 0;
    for (std::uint64_t i = 0; size < 8u * 1024 * 1024; ++i) {
      Row row;
      row.key = {{i * 7919, "poe2", "install-" + std::to_string(i % 13), std::nullopt}, "task-" + std::to_string(i)};
      row.fingerprint = Value(Object{{"artifactId", Value("artifact-" + std::to_string(i))},
                                     {"sha256", Value(std::string(64, 'a'))},
                                     {"size", Value(i * 4096)}});
      if (i % 5 == 0) row.renewed_requests.push_back({row.key, Value(nullptr)});
      row.plan = "shaders";
      row.snapshot = {"op-" + std::to_string(i), i, i % 3 ? "running" : "succeeded", 0.25 * static_cast<double>(i % 4)};
      if (i % 3) row.restart_revision = i + 257;
      size += to_json_text(row)->size() + 1;
      rows.push_back(std::move(row));
    }
    return *to_json_text(rows);
  }();
  return text;
}

double typed_seconds = 0;
double nlohmann_seconds = 0;

void TypedReaders(benchmark::State& state) {
  const auto& text = journal();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto rows = from_text<std::vector<Row>>(text);
    typed_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!rows) state.SkipWithError(rows.error().display().c_str());
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(TypedReaders)->Unit(benchmark::kMillisecond)->Iterations(20);

void NlohmannParse(benchmark::State& state) {
  const auto& text = journal();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto doc = nlohmann::json::parse(text);
    nlohmann_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(NlohmannParse)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace bench

int main(int argc, char** argv) {
  bench::journal();
  ridod::bench::run_benchmarks(argc, argv);
  if (bench::typed_seconds > 0 && bench::nlohmann_seconds > 0) {
    std::printf("journal of %zu bytes: nlohmann time / typed reader time = %.2f\n", bench::journal().size(),
                bench::nlohmann_seconds / bench::typed_seconds);
  }
  return 0;
}
