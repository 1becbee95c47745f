// SPDX-License-Identifier: Apache-2.0
// The server's CPU per report before the store's transaction: a whole
// report's datagram body decoded (deciphered, inflated, GBK to UTF-8), its
// elements counted and the document read into rows, as the engine does.
#include <benchmark/benchmark.h>

#include "LoadgenDocs.h"
#include "SrvDocs.h"
#include "SrvInventory.h"
#include "VykWire.h"

namespace {

struct Body {
  vykwire::WireKeys keys;
  vykwire::PktHead head;
  std::vector<uint8_t> bytes;
  std::string xml;
};

const Body& WholeReport() {
  static const Body b = [] {
    Body r;
    for (unsigned i = 0; i < 4; ++i) r.keys.key[i] = 0x9e3779b9u * (i + 1);
    r.xml = MakeLoadgenDocs(700, 1).whole[0];
    std::vector<uint8_t> z;
    vykwire::Compress(reinterpret_cast<const uint8_t*>(r.xml.c_str()), r.xml.size() + 1, z);
    vykwire::TeaEncipher(z.data(), z.size(), r.keys.key, r.bytes);
    r.head.encryptType = vykwire::kEncryptTea;
    r.head.compressType = vykwire::kCompressZip;
    r.head.dataLen = static_cast<uint16_t>(r.bytes.size());
    return r;
  }();
  return b;
}

void BM_DecodeWholeReport(benchmark::State& state) {
  const Body& b = WholeReport();
  for (auto _ : state) {
    std::string text, why;
    if (!vyksrv::DecodeRequestBody(b.head, b.bytes.data(), b.keys, 4u << 20, text, why)) state.SkipWithError("decode");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.xml.size()));
}
BENCHMARK(BM_DecodeWholeReport)->Unit(benchmark::kMicrosecond);

void BM_RowsOfWholeReport(benchmark::State& state) {
  const Body& b = WholeReport();
  for (auto _ : state) {
    vyksrv::ReportRows rows;
    benchmark::DoNotOptimize(vyksrv::CountElements(b.xml, 200000));
    if (!vyksrv::ParseReportRows(b.xml, rows)) state.SkipWithError("parse");
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.xml.size()));
}
BENCHMARK(BM_RowsOfWholeReport)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
