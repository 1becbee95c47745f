#include <benchmark/benchmark.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "AssetInfoMng.h"
#include "SyntheticAsset.h"
#include "assetXML.h"

namespace {

// A whole-inventory document of about 1 MB; with `chinese`, one package
// description outside ASCII, so the whole text goes through GBK conversion.
std::string MegabyteDocument(bool chinese = false) {
  CAssetXML encoder;
  CAssetInfo asset = SyntheticAsset(4000);
  if (chinese) asset.m_oInstalledSoftWares[0].license = "中文许可证";
  std::string doc = encoder.toXML(asset);
  while (doc.size() < (1u << 20)) doc += doc.substr(0, (1u << 20) - doc.size());
  return doc;
}

std::string ScratchDir() {
  const char* base = getenv("VYK_BENCH_DIR");
  std::string tmpl = std::string(base ? base : "/tmp") + "/vyk-queue-bench-XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) abort();
  return tmpl;
}

// One report's life in the queue: appended (GBK, compress, write, sync),
// read back at the head, removed (copy the rest, sync, rename).
void BM_QueueCycle(benchmark::State& state) {
  const std::string dir = ScratchDir();
  CAssetManager mng(dir + "/AssetInfoMap.aim", dir + "/AssetInfoSnap.xml");
  mng.aimItemType = ASSET_INFO_TYPE_TOTAL;
  mng.aimItem = MegabyteDocument(state.range(0) != 0);
  int len = 0;
  for (auto _ : state) {
    if (mng.WriteToAimFile() != 0) state.SkipWithError("write failed");
    len = mng.readFromAimFile();
    if (len < 1 || mng.removeAimItem(static_cast<size_t>(len) + 9) != 0) state.SkipWithError("read/remove failed");
  }
  state.counters["doc_bytes"] = static_cast<double>(mng.aimItem.size());
  state.counters["item_bytes"] = len + 9;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mng.aimItem.size()));
  mng.removeAimFile();
  rmdir(dir.c_str());
}
BENCHMARK(BM_QueueCycle)->ArgName("gbk")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The zlib share of the cycle: compress() of the same text alone.
void BM_CompressOnly(benchmark::State& state) {
  const std::string doc = MegabyteDocument();
  std::string out(compressBound(doc.size() + 1), '\0');
  for (auto _ : state) {
    uLongf outLen = out.size();
    compress(reinterpret_cast<Bytef*>(&out[0]), &outLen, reinterpret_cast<const Bytef*>(doc.c_str()), doc.size() + 1);
    benchmark::DoNotOptimize(outLen);
  }
}
BENCHMARK(BM_CompressOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
