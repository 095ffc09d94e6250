// Parsing and writing a document of about 1 MiB, and one small record
// written through a Value versus streamed. BM_ParseWindowState4MiB: the
// reader alone over a driver reply line of 4 MiB (about 20,000 element
// objects of about 200 bytes with nested bounds), the larger share of the
// MCP client's goal of under 20 ms a line.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace ostrel::core::json {
namespace {

// An array of inventory-like entries: short keys, text with escapes and
// non-ASCII, integers and a fraction.
std::string one_mib_document() {
  std::string s = "[";
  for (int i = 0; s.size() < (1u << 20); ++i) {
    if (i > 0) s += ',';
    s += R"({"name":"C:\\Program Files\\App )" + std::to_string(i) +
         R"( \u00e9t\u00e9","pid":)" + std::to_string(4000 + i) +
         R"(,"parent_pid":4,"threads":12,"cpu":0.125,"ok":true,"tags":["a","b"],"extra":null})";
  }
  s += "]";
  return s;
}

const std::string& document() {
  static const std::string doc = one_mib_document();
  return doc;
}

void BM_Parse1MiB(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Parse1MiB)->Unit(benchmark::kMillisecond);

// A "get_window_state" reply as the automation driver writes it, its
// elements repeated up to 4 MiB.
std::string window_state_reply() {
  std::string s = R"({"id":1,"jsonrpc":"2.0","result":{"structuredContent":{"elements":[)";
  const std::size_t size = (4u << 20) - 64;
  for (int i = 0; s.size() < size - 256; ++i) {
    if (i > 0) s += ',';
    s += R"({"bounds":{"height":26,"width":248,"x":)" + std::to_string(96 + i % 700) + R"(,"y":)" +
         std::to_string(16 + i % 900) + R"(},"element_token":"e-0123456789abcdef",)"
         R"("enabled":true,"focused":false,"label":"Field )" + std::to_string(i) +
         R"(:","role":"Edit","value":"some text of the field"})";
  }
  s += "]}}}";
  return s;
}

void BM_ParseWindowState4MiB(benchmark::State& state) {
  const std::string doc = window_state_reply();
  for (auto _ : state) {
    auto v = parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseWindowState4MiB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_WriteCompact1MiB(benchmark::State& state) {
  const Value v = *parse(document());
  for (auto _ : state) {
    auto text = write_compact(v);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_WriteCompact1MiB)->Unit(benchmark::kMillisecond);

void BM_WritePretty1MiB(benchmark::State& state) {
  const Value v = *parse(document());
  for (auto _ : state) {
    auto text = write_pretty(v);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WritePretty1MiB)->Unit(benchmark::kMillisecond);

void BM_WriteCanonical1MiB(benchmark::State& state) {
  const Value v = *parse(document());
  for (auto _ : state) {
    auto text = write_canonical(v);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteCanonical1MiB)->Unit(benchmark::kMillisecond);

void BM_RecordThroughValue(benchmark::State& state) {
  for (auto _ : state) {
    Value v(Object{{"version", 1},
                   {"key_id", "hpke-0123456789abcdef"},
                   {"device_id", "device-7"},
                   {"kind", "http_request"},
                   {"enc_b64", std::string(43, 'A')},
                   {"ciphertext_b64", std::string(200, 'B')}});
    auto text = write_compact(v);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_RecordThroughValue);

void BM_RecordStreamed(benchmark::State& state) {
  const std::string enc(43, 'A');
  const std::string ct(200, 'B');
  for (auto _ : state) {
    Writer w;
    w.begin_object()
        .field("version", 1)
        .field("key_id", "hpke-0123456789abcdef")
        .field("device_id", "device-7")
        .field("kind", "http_request")
        .field("enc_b64", enc)
        .field("ciphertext_b64", ct)
        .end_object();
    auto text = std::move(w).finish();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_RecordStreamed);

}  // namespace
}  // namespace ostrel::core::json
