// ReadMessage and the session's MessageReader over an in-memory stream of
// frame messages, next to a plain memcpy of the same bytes: the readers' own
// cost above moving the bytes, and how many reads each makes per message
// (the connection hands out at most 256 KiB per read, as a socket would).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "camera/protocol.h"
#include "mem_conn.h"

namespace {

constexpr int kMessages = 32;
constexpr size_t kMaxRead = 256 << 10;

std::string Stream(size_t body_size) {
  std::string body(body_size, '\x5a');
  std::string out;
  for (int i = 0; i < kMessages; ++i) {
    kiv::camera::FrameHeader h{"frame", 1700000000000 + i, i, 1280, 720, "jpeg"};
    auto m = kiv::camera::EncodeMessage(0, 0, kiv::camera::ToJSON(h),
                                        std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    out += *m;
  }
  return out;
}

void BM_ReadMessage(benchmark::State& state) {
  const size_t body = static_cast<size_t>(state.range(0));
  kiv::testing::MemConn conn(Stream(body), kMaxRead);
  size_t bytes = 0;
  for (auto _ : state) {
    conn.Rewind();
    for (int i = 0; i < kMessages; ++i) {
      auto m = kiv::camera::ReadMessage(conn);
      if (!m.ok()) state.SkipWithError(m.error().message().c_str());
      bytes += m->body.size() + m->header_json.size() + kiv::camera::kPrefixSize;
      benchmark::DoNotOptimize(m->body.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["reads/msg"] = static_cast<double>(conn.reads()) / (state.iterations() * kMessages);
}

void BM_MessageReader(benchmark::State& state) {
  const size_t body = static_cast<size_t>(state.range(0));
  kiv::testing::MemConn conn(Stream(body), kMaxRead);
  size_t bytes = 0;
  kiv::camera::Message m;
  for (auto _ : state) {
    conn.Rewind();
    kiv::camera::MessageReader reader(conn);
    for (int i = 0; i < kMessages; ++i) {
      if (kiv::Error e = reader.Next(m)) state.SkipWithError(e.message().c_str());
      bytes += m.body.size() + m.header_json.size() + kiv::camera::kPrefixSize;
      benchmark::DoNotOptimize(m.body.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["reads/msg"] = static_cast<double>(conn.reads()) / (state.iterations() * kMessages);
}

// The baseline: the same bytes copied into one reused buffer.
void BM_Memcpy(benchmark::State& state) {
  const size_t body = static_cast<size_t>(state.range(0));
  const std::string stream = Stream(body);
  const size_t per = stream.size() / kMessages;
  std::vector<char> dst(per);
  size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kMessages; ++i) {
      std::memcpy(dst.data(), stream.data() + i * per, per);
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
      bytes += per;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_ReadMessage)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_MessageReader)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Memcpy)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
