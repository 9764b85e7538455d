// Reading an 8 MiB journal through the typed readers against three parsers
// of the same text: nlohmann::json::parse, RapidJSON's in-memory document
// and simdjson's (the fastest, the floor). Each builds a whole document of
// the text and checks its syntax, where the typed readers also check every
// record's form and fill the program's records, so a ratio of 1 to a parser
// means the records cost nothing beyond that parser's document. Each side
// is timed on its parse call alone, its result freed outside the timing;
// simdjson's padded copy of the text is made once, beforehand, as its
// callers keep one. Prints each parser's time and the readers' ratio to it
// (the Google Benchmark rows time the same parse calls), then the processor
// time of each side's best parse, then whether the readers meet their goal
// (at most 1.5 times simdjson by both measures). A parse that fails
// prints no ratio, and the program exits with 1.
#include <benchmark/benchmark.h>

#include "bench_support/bench_main.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <rapidjson/document.h>
#include <simdjson.h>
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

// Each side's time: the sum of its parses' wall-clock times, and the
// processor time of its best parse, which other work on a busy machine
// moves far less.
struct Timing {
  double seconds = 0;
  double best_processor_seconds = 0;  // 0 until a parse was timed
};
Timing typed_seconds;
Timing nlohmann_seconds;
Timing rapidjson_seconds;
Timing simdjson_seconds;
// Set by a row whose parse failed: no ratio is printed and the program
// exits with 1.
bool parse_failed = false;

double thread_processor_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <class F>
auto timed(Timing& timing, F parse) {
  const double processor_start = thread_processor_seconds();
  const auto start = std::chrono::steady_clock::now();
  auto result = parse();
  timing.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double processor = thread_processor_seconds() - processor_start;
  if (timing.best_processor_seconds == 0 || processor < timing.best_processor_seconds)
    timing.best_processor_seconds = processor;
  return result;
}

void TypedReaders(benchmark::State& state) {
  const auto& text = journal();
  for (auto _ : state) {
    auto rows = timed(typed_seconds, [&] { return from_text<std::vector<Row>>(text); });
    if (!rows) {
      state.SkipWithError(rows.error().display().c_str());
      parse_failed = true;
      break;
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(TypedReaders)->Unit(benchmark::kMillisecond)->Iterations(20);

void NlohmannParse(benchmark::State& state) {
  const auto& text = journal();
  for (auto _ : state) {
    auto doc = timed(nlohmann_seconds, [&] { return nlohmann::json::parse(text); });
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(NlohmannParse)->Unit(benchmark::kMillisecond)->Iterations(20);

void RapidjsonParse(benchmark::State& state) {
  const auto& text = journal();
  for (auto _ : state) {
    rapidjson::Document doc;
    const bool failed = timed(rapidjson_seconds, [&] { return doc.Parse(text.data(), text.size()).HasParseError(); });
    if (failed) {
      state.SkipWithError("RapidJSON refused the journal");
      parse_failed = true;
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(RapidjsonParse)->Unit(benchmark::kMillisecond)->Iterations(20);

void SimdjsonParse(benchmark::State& state) {
  const auto& text = journal();
  const simdjson::padded_string padded(text);
  simdjson::dom::parser parser;  // kept across parses, as simdjson is meant to be used
  for (auto _ : state) {
    const bool failed = timed(simdjson_seconds, [&] { return parser.parse(padded).error() != simdjson::SUCCESS; });
    if (failed) {
      state.SkipWithError("simdjson refused the journal");
      parse_failed = true;
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(SimdjsonParse)->Unit(benchmark::kMillisecond)->Iterations(20);

// The cost below which no reader of these records can go on simdjson's
// parser: its document, then the same rows built from it with no check at
// all beyond what simdjson did (every key taken where it is expected, every
// kind assumed), their texts copied and the fingerprints made into value
// trees as the typed readers make them. What the typed readers spend above
// this is the strict reader's rules and their own walk of the text.
Value tree_of(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: {
      Array items;
      const simdjson::dom::array array = e.get_array().value_unsafe();
      for (auto item : array) items.push_back(tree_of(item));
      return Value(std::move(items));
    }
    case simdjson::dom::element_type::OBJECT: {
      std::vector<Object::Member> members;
      const simdjson::dom::object object = e.get_object().value_unsafe();
      for (auto field : object) members.emplace_back(std::string(field.key), tree_of(field.value));
      return Value(Object::from_text_order(std::move(members)));
    }
    case simdjson::dom::element_type::INT64: return Value(e.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64: return Value(e.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE: return Value(e.get_double().value_unsafe());
    case simdjson::dom::element_type::STRING: return Value(std::string(e.get_string().value_unsafe()));
    case simdjson::dom::element_type::BOOL: return Value(e.get_bool().value_unsafe());
    case simdjson::dom::element_type::NULL_VALUE: return Value();
  }
  return Value();
}

// Each object's members are taken in one walk, in the order they stand.
RequestKey request_key_of(simdjson::dom::object o) {
  RequestKey key;
  for (auto field : o) {
    if (field.key == "scope") {
      const simdjson::dom::object scope = field.value.get_object().value_unsafe();
      for (auto part : scope) {
        if (part.key == "account") key.scope.account = part.value.get_uint64().value_unsafe();
        else if (part.key == "game") key.scope.game = part.value.get_string().value_unsafe();
        else if (part.key == "install" && !part.value.is_null()) key.scope.install = part.value.get_string().value_unsafe();
        else if (part.key == "local_player" && !part.value.is_null())
          key.scope.local_player = part.value.get_string().value_unsafe();
      }
    } else if (field.key == "request_id") {
      key.request_id = field.value.get_string().value_unsafe();
    }
  }
  return key;
}

std::vector<Row> rows_of(simdjson::dom::element doc) {
  std::vector<Row> rows;
  const simdjson::dom::array array = doc.get_array().value_unsafe();
  for (auto element : array) {
    Row& row = rows.emplace_back();
    const simdjson::dom::object o = element.get_object().value_unsafe();
    for (auto field : o) {
      if (field.key == "key") {
        row.key = request_key_of(field.value.get_object().value_unsafe());
      } else if (field.key == "fingerprint") {
        row.fingerprint = tree_of(field.value);
      } else if (field.key == "renewed_requests") {
        const simdjson::dom::array pairs = field.value.get_array().value_unsafe();
        for (auto pair : pairs) {
          const simdjson::dom::array both = pair.get_array().value_unsafe();
          row.renewed_requests.emplace_back(request_key_of(both.at(0).get_object().value_unsafe()),
                                            tree_of(both.at(1).value_unsafe()));
        }
      } else if (field.key == "plan") {
        row.plan = field.value.get_string().value_unsafe();
      } else if (field.key == "snapshot") {
        const simdjson::dom::object snapshot = field.value.get_object().value_unsafe();
        for (auto part : snapshot) {
          if (part.key == "operationId") row.snapshot.operation_id = part.value.get_string().value_unsafe();
          else if (part.key == "revision") row.snapshot.revision = part.value.get_uint64().value_unsafe();
          else if (part.key == "status") row.snapshot.status = part.value.get_string().value_unsafe();
          else if (part.key == "progress") row.snapshot.progress = part.value.get_double().value_unsafe();
        }
      } else if (field.key == "restart_revision") {
        row.restart_revision = field.value.get_uint64().value_unsafe();
      }
    }
  }
  return rows;
}

Timing simdjson_rows_seconds;
Timing copy_seconds;

// Only the making of the rows: a copy of rows already read, every text and
// tree allocated and copied as a reader must, with no text looked at.
void CopyRows(benchmark::State& state) {
  const auto rows = from_text<std::vector<Row>>(journal());
  if (!rows) {
    state.SkipWithError(rows.error().display().c_str());
    parse_failed = true;
    return;
  }
  for (auto _ : state) {
    auto copy = timed(copy_seconds, [&] { return std::vector<Row>(*rows); });
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(CopyRows)->Unit(benchmark::kMillisecond)->Iterations(20);

void SimdjsonRows(benchmark::State& state) {
  const auto& text = journal();
  const simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto rows = timed(simdjson_rows_seconds, [&] {
      auto doc = parser.parse(padded);
      return doc.error() == simdjson::SUCCESS ? std::optional<std::vector<Row>>(rows_of(doc.value_unsafe()))
                                              : std::nullopt;
    });
    if (!rows) {
      state.SkipWithError("simdjson refused the journal");
      parse_failed = true;
      break;
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(SimdjsonRows)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace bench

// The readers' goal: at most this many times simdjson's document.
constexpr double goal_to_simdjson = 1.5;

int main(int argc, char** argv) {
  bench::journal();
  ridod::bench::run_benchmarks(argc, argv);
  if (bench::parse_failed) {
    std::printf("a parse failed: no ratio\n");
    return 1;
  }
  const bench::Timing& typed = bench::typed_seconds;
  const bench::Timing& simdjson = bench::simdjson_seconds;
  const bench::Timing& simdjson_rows = bench::simdjson_rows_seconds;
  const bench::Timing& copy = bench::copy_seconds;
  if (typed.seconds <= 0) return 0;  // the typed readers were not among the chosen benchmarks
  std::printf("journal of %zu bytes; typed readers %.1f ms a parse (20 parses each)\n", bench::journal().size(),
              typed.seconds / 20 * 1000);
  const struct {
    const char* name;
    double seconds;
  } yardsticks[] = {{"nlohmann::json", bench::nlohmann_seconds.seconds},
                    {"RapidJSON", bench::rapidjson_seconds.seconds},
                    {"simdjson (the floor)", simdjson.seconds}};
  for (const auto& yardstick : yardsticks) {
    if (yardstick.seconds <= 0) continue;
    std::printf("typed readers / %s: %.2f (%.1f ms a parse)\n", yardstick.name, typed.seconds / yardstick.seconds,
                yardstick.seconds / 20 * 1000);
  }
  if (simdjson_rows.seconds > 0) {
    std::printf("floor of any reader building these rows on simdjson: %.1f ms a parse (%.2f times simdjson's "
                "document); typed readers / that floor: %.2f\n",
                simdjson_rows.seconds / 20 * 1000, simdjson.seconds > 0 ? simdjson_rows.seconds / simdjson.seconds : 0.0,
                typed.seconds / simdjson_rows.seconds);
  }
  if (copy.seconds > 0 && simdjson.seconds > 0) {
    const double floor = simdjson.seconds + copy.seconds;
    std::printf("floor of simdjson's document plus only making the rows (a copy, %.1f ms): %.1f ms a parse (%.2f "
                "times simdjson's document); typed readers / that floor: %.2f\n",
                copy.seconds / 20 * 1000, floor / 20 * 1000, floor / simdjson.seconds, typed.seconds / floor);
  }
  if (simdjson.seconds > 0) {
    std::printf("processor time of the best of the 20 parses: typed readers %.1f ms, simdjson %.1f ms; typed "
                "readers / simdjson: %.2f\n",
                typed.best_processor_seconds * 1000, simdjson.best_processor_seconds * 1000,
                typed.best_processor_seconds / simdjson.best_processor_seconds);
    if (simdjson_rows.seconds > 0) {
      std::printf("the same for the rows built on simdjson's document: %.1f ms (%.2f times simdjson's document); "
                  "typed readers / that floor: %.2f\n",
                  simdjson_rows.best_processor_seconds * 1000,
                  simdjson_rows.best_processor_seconds / simdjson.best_processor_seconds,
                  typed.best_processor_seconds / simdjson_rows.best_processor_seconds);
    }
    if (copy.seconds > 0) {
      const double floor = simdjson.best_processor_seconds + copy.best_processor_seconds;
      std::printf("the same for simdjson's document plus only making the rows: %.1f ms (%.2f times simdjson's "
                  "document); typed readers / that floor: %.2f\n",
                  floor * 1000, floor / simdjson.best_processor_seconds, typed.best_processor_seconds / floor);
    }
    // Met only when both measures meet it: on a busy machine the wall-clock
    // sums alone can swing either way.
    const double ratio = typed.seconds / simdjson.seconds;
    const double processor_ratio = typed.best_processor_seconds / simdjson.best_processor_seconds;
    std::printf("goal: typed readers at most %.2f times simdjson: %s (wall clock %.2f, processor time %.2f)\n",
                goal_to_simdjson, ratio <= goal_to_simdjson && processor_ratio <= goal_to_simdjson ? "met" : "missed",
                ratio, processor_ratio);
  }
  return 0;
}
