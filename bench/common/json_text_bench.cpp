// The status re-indenter against the obvious alternative, parsing into
// nlohmann's ordered_json and dumping with an indent of two (which keeps
// neither number spellings nor the HTML-safe escapes), on the same texts.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/json_text.h"

namespace {

// Shaped like a camera's status reply.
const std::string kStatus =
    R"({"type":"status_response","request_id":42,"ts_ms":1734450000123,"camera_id":"cam-7f3a",)"
    R"("firmware":"2.14.1","uptime_s":86400,"fps":5,"quality":80,"privacy":false,)"
    R"("resolution":{"width":1920,"height":1080},"network":{"rssi":-61,"ssid":"Lab <5G>"},)"
    R"("storage":{"total_mb":32768,"free_mb":20111.5},"errors":[],"tags":["indoor","hall & stairs"]})";

std::string Large() {
  std::string s = "[";
  for (int i = 0; i < 200; ++i) {
    if (i) s += ',';
    s += kStatus;
  }
  return s + "]";
}

void Reindent(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto out = kiv::ReindentJSON(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void ParseDump(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto j = nlohmann::ordered_json::parse(text, nullptr, false);
    std::string out = j.is_discarded() ? std::string() : j.dump(2);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

const std::string kLarge = Large();
// Invalid only at its very end, the costliest place to find the fault.
const std::string kLargeBroken = kLarge.substr(0, kLarge.size() - 1);

}  // namespace

BENCHMARK_CAPTURE(Reindent, status, kStatus);
BENCHMARK_CAPTURE(ParseDump, status, kStatus);
BENCHMARK_CAPTURE(Reindent, large, kLarge);
BENCHMARK_CAPTURE(ParseDump, large, kLarge);
BENCHMARK_CAPTURE(Reindent, large_broken, kLargeBroken);
BENCHMARK_CAPTURE(ParseDump, large_broken, kLargeBroken);
