/*
 * Times CAssetXML on the default 5,000-package synthetic asset in three ways: a whole document, a
 * change document against a copy with about 1% of its packages edited, and a comparison of two
 * equal assets. Inputs are built once, outside each timed loop, and DoNotOptimize keeps each
 * result alive so the call is not dropped.
 */
#include <benchmark/benchmark.h>

#include "SyntheticAsset.h"
#include "assetXML.h"

namespace {

void BM_ToXML(benchmark::State& state) {
  const CAssetInfo asset = SyntheticAsset();
  CAssetXML encoder;
  size_t bytes = 0;
  for (auto _ : state) {
    // Only the last pass's size is kept, and the counters after the loop read it.
    bytes = encoder.toXML(asset).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["doc_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ToXML)->Unit(benchmark::kMillisecond);

// 1% of the packages upgraded, 20 removed, 20 installed: a typical day.
void BM_DiffXML(benchmark::State& state) {
  const CAssetInfo oldAsset = SyntheticAsset();
  CAssetInfo newAsset = oldAsset;
  auto& soft = newAsset.m_oInstalledSoftWares;
  // With 5,000 packages this edits indexes 0, 100, …, 4900, 50 in all, before indexes 10 to 29 are
  // erased.
  for (size_t i = 0; i < soft.size(); i += 100) soft[i].version += "+1";
  soft.erase(soft.begin() + 10, soft.begin() + 30);
  for (int i = 0; i < 20; ++i) soft.push_back({"new-package-" + std::to_string(i), "1.0", "", ""});
  CAssetXML encoder;
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = encoder.diffXML(oldAsset, newAsset).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DiffXML)->Unit(benchmark::kMillisecond);

// The common case: nothing changed, the whole comparison and no document.
void BM_DiffXMLUnchanged(benchmark::State& state) {
  const CAssetInfo oldAsset = SyntheticAsset();
  const CAssetInfo newAsset = oldAsset;
  CAssetXML encoder;
  for (auto _ : state) benchmark::DoNotOptimize(encoder.diffXML(oldAsset, newAsset).size());
}
BENCHMARK(BM_DiffXMLUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
