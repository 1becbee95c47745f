// SPDX-License-Identifier: Apache-2.0
// Reads this machine's /proc/cpuinfo and /proc/meminfo (read only).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "CPUInfo.h"
#include "memoryInfo.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// This test counts the "processor" lines in this machine's /proc/cpuinfo and expects the gatherer
// to produce exactly that many records, indexed 0 up to n-1. Both memory sizes must be plain
// digits.
TEST(ProcfsSystem, OneRecordPerProcessorLineAndNumericMemory)
{
    std::ifstream in("/proc/cpuinfo");
    size_t processors = 0;
    for (std::string line; std::getline(in, line);) {
        // The prefix compare matches only lines that begin with "processor".
        if (line.compare(0, 9, "processor") == 0) ++processors;
    }
    std::vector<CCPUInfo> cpus;
    CMemoryInfo mem;
    CaptureStdout();
    CCPUInfoGather().gather(cpus);
    CMemoryInfoGather().gather(mem);
    GetCapturedStdout();
    EXPECT_EQ(cpus.size(), processors);
    for (size_t i = 0; i < cpus.size(); ++i) EXPECT_EQ(cpus[i].index, std::to_string(i));
    ASSERT_FALSE(mem.totalSize.empty());
    // find_first_not_of returns npos when the text is all digits, so a size that kept its unit
    // fails here.
    EXPECT_EQ(mem.totalSize.find_first_not_of("0123456789"), std::string::npos) << mem.totalSize;
    EXPECT_EQ(mem.freeSize.find_first_not_of("0123456789"), std::string::npos) << mem.freeSize;
}
