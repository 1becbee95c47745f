// SPDX-License-Identifier: Apache-2.0
// Costs of the utility layer on the paths the agent runs per packet and per line.
#include <stdlib.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "TavroUtility.h"

namespace {

const unsigned int kKey[4] = {0x335FB8E2, 0x7E2BDD58, 0x5343D476, 0x96379401};

// A largest datagram body, TEA both ways.
void BM_TeaLargestBody(benchmark::State& state) {
  // Each output buffer is one byte larger than the input. outLen and backLen are reset on every
  // pass because they are passed by address and may be rewritten.
  std::vector<unsigned char> in(65455, 'x'), out(65456), back(65456);
  for (auto _ : state) {
    int outLen = static_cast<int>(out.size()), backLen = static_cast<int>(back.size());
    utl_EncryptTeaKey(in.data(), static_cast<int>(in.size()), kKey, 16, out.data(), &outLen);
    utl_DecryptTeaKey(out.data(), outLen, kKey, 16, back.data(), &backLen);
    benchmark::DoNotOptimize(back.data());
  }
  // The body is counted twice, once for each direction.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * 65455);
}
BENCHMARK(BM_TeaLargestBody);

void BM_Md5LargestPacket(benchmark::State& state) {
  // One buffer of 52 + 65455 + 28 bytes is hashed whole on each pass into the 16-byte digest.
  std::vector<unsigned char> pkt(52 + 65455 + 28, 'y');
  unsigned char digest[16];
  for (auto _ : state) {
    MD5Calc(digest, pkt.data(), pkt.size());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pkt.size()));
}
BENCHMARK(BM_Md5LargestPacket);

// Includes the check of the shared-settings file for changes.
void BM_TextCipherAssetNumber(benchmark::State& state) {
  // Overwrites the process's install directory with the build-time VYK_INSTALL_TREE. The 32 plain
  // characters go into a 65-byte output and then back into a 33-byte buffer.
  setenv("VYK_INSTALL_DIR", VYK_INSTALL_TREE, 1);
  const char* plain = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  char enc[65], dec[33];
  for (auto _ : state) {
    // Reset on every pass because the decoder gets the length by address.
    int len = sizeof(dec);
    utl_encrpt(enc, sizeof(enc), plain, 32);
    utl_decrpt(dec, &len, enc);
    benchmark::DoNotOptimize(dec);
  }
}
BENCHMARK(BM_TextCipherAssetNumber);

void BM_LogLine(benchmark::State& state) {
  char dir[] = "/tmp/vyk-bench-log-XXXXXX";
  // The log goes to a fresh temporary directory; if that directory cannot be made or the log
  // cannot be opened, the benchmark is skipped.
  if (mkdtemp(dir) == nullptr || !utl_CreateLog(dir, 5)) {
    state.SkipWithError("no log");
    return;
  }
  for (auto _ : state) tavro::log("vykPkt", 4, "pushPkt: out-pkt [%x] length %d", 0x1234, 1200);
  // Set after the loop, so the benchmarks that follow start from level 1.
  utl_SetLogLevel(1);
}
BENCHMARK(BM_LogLine);

void BM_LogLineFiltered(benchmark::State& state) {
  // Level 2 is set before lines of level 5 are written, which is the filtered case of the name, so
  // the loop times a line the logger turns away.
  utl_SetLogLevel(2);
  for (auto _ : state) tavro::log("vykPkt", 5, "received pkt [%x] %s", 0x1234, "<msg/>");
}
BENCHMARK(BM_LogLineFiltered);

}  // namespace
BENCHMARK_MAIN();
