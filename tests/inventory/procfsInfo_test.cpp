// SPDX-License-Identifier: Apache-2.0
// Processor and memory records from captured /proc/cpuinfo and /proc/meminfo.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CPUInfo.h"
#include "RootedPath.h"
#include "fakeTools.h"
#include "memoryInfo.h"

using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using vyktest::FixturePath;
using vyktest::ReadFixture;
using vyktest::RootGuard;
using vyktest::ScratchDir;

namespace {

// fmemopen takes a non-const buffer pointer, so the text is parsed from a local copy that lives
// until fclose. The printed text goes to out only when the caller asks for it.
std::vector<CCPUInfo> ParseCpuinfo(const std::string& text, std::string* out = nullptr)
{
    std::string copy = text;
    FILE* fp = fmemopen(copy.data(), copy.size(), "r");
    CCPUInfoGather gatherer;
    CaptureStdout();
    gatherer.parse_procfs_cpuinfo(fp);
    std::string printed = GetCapturedStdout();
    fclose(fp);
    if (out) *out = printed;
    return gatherer.getResult();
}

// This does the same as ParseCpuinfo, but for the meminfo parser and its single record.
CMemoryInfo ParseMeminfo(const std::string& text, std::string* out = nullptr)
{
    std::string copy = text;
    FILE* fp = fmemopen(copy.data(), copy.size(), "r");
    CMemoryInfoGather gatherer;
    CaptureStdout();
    gatherer.parse_procfs_meminfo(fp);
    std::string printed = GetCapturedStdout();
    fclose(fp);
    if (out) *out = printed;
    return gatherer.getResult();
}



}  // namespace

TEST(CPUInfo, KvmGuestGivesOneRecordPerProcessor)
{
    std::vector<CCPUInfo> cpus = ParseCpuinfo(ReadFixture("cpuinfo/x86_64-epyc-vm.txt"));
    ASSERT_EQ(cpus.size(), 2u);
    const CCPUInfo& c = cpus[1];
    EXPECT_EQ(c.index, "1");
    EXPECT_EQ(c.name, "AMD EPYC");
    EXPECT_EQ(c.devIndex, "0");
    EXPECT_EQ(c.vendor, "AuthenticAMD");
    EXPECT_EQ(c.numModel, "1");
    EXPECT_EQ(c.stepping, "1");
    EXPECT_EQ(c.microCode, "0x1000065");
    EXPECT_EQ(c.cacheSize, "512 KB");  // unit kept
    EXPECT_EQ(c.coreID, "1");
    EXPECT_EQ(c.coreNum, "8");
    EXPECT_EQ(c.bogomips, "4890.80");
    // "cpu family" maps to no field, so family stays empty. That is why the caption below shows
    // two blanks after "Family".
    EXPECT_EQ(c.family, "");  // "cpu family" is not mapped
    // "cpu MHz : 2445.400" keeps only its integer part.
    EXPECT_EQ(c.clock, "2445");
    EXPECT_EQ(c.maxClock, "2445");
    EXPECT_EQ(c.extClock, "100");
    // The caption is built as vendor, "Family" family, "Model" model, and "Stepping" stepping.
    EXPECT_EQ(c.caption, "AuthenticAMD Family  Model 1 Stepping 1");
    EXPECT_EQ(cpus[0].index, "0");
}

// This fixture has no "cpu MHz" line. The clock and maximum clock take the integer part of
// bogomips, and the final block is kept even though no blank line closes it.
TEST(CPUInfo, WithoutCpuMhzTheClockComesFromBogomipsAndTheLastBlockIsKept)
{
    // The file ends right after the last processor, without an empty line.
    std::string out;
    std::vector<CCPUInfo> cpus = ParseCpuinfo(ReadFixture("cpuinfo/i486-no-tsc.txt"), &out);
    ASSERT_EQ(cpus.size(), 2u);
    EXPECT_EQ(cpus[1].index, "1");
    EXPECT_EQ(cpus[1].clock, "48");
    EXPECT_EQ(cpus[1].maxClock, "48");
    EXPECT_EQ(cpus[1].name, "486 DX/4");
    // A name the parser does not know is reported twice: once by the adder as ignored, then by
    // gather_by_procfs as a failed add.
    EXPECT_THAT(out, HasSubstr("CCPUInfoGather::add_procfs_cpuinfo ignore name = fdiv_bug value = no\n"
                               "CCPUInfoGather::gather_by_procfs: failed to add info fdiv_bug\t: no\n"));
}

// The arm64 file writes "BogoMIPS", which does not match "bogomips", so neither source supplies a
// clock. extClock is still 100 and the caption is built from empty fields.
TEST(CPUInfo, NeitherClockNorBogomipsLeavesTheClockEmpty)
{
    // arm64 writes "BogoMIPS"; names are compared with their letter case.
    std::string out;
    std::vector<CCPUInfo> cpus = ParseCpuinfo(ReadFixture("cpuinfo/aarch64-kunpeng920.txt"), &out);
    ASSERT_EQ(cpus.size(), 2u);
    EXPECT_EQ(cpus[0].clock, "");
    EXPECT_EQ(cpus[0].maxClock, "");
    EXPECT_EQ(cpus[0].extClock, "100");
    EXPECT_EQ(cpus[0].caption, " Family  Model  Stepping ");
    EXPECT_THAT(out, HasSubstr("CCPUInfoGather::adjust_cpuinfo_format no clock or bogomips information.\n"));
}

// Blank lines split blocks, and only a block with a processor line becomes a record. Machine-wide
// blocks before or after the processors add nothing.
TEST(CPUInfo, BlockRules)
{
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> indexes;
    };
    const Case cases[] = {
        {"blank runs add no records", "\n\nprocessor\t: 0\n\n\n\nprocessor\t: 1\n\n\n", {"0", "1"}},
        {"a machine-wide block without processor line is no processor",
         "system type\t\t: generic-loongson-machine\n\nprocessor\t: 0\n\n", {"0"}},
        {"a trailer block after the processors is no processor",
         "processor\t: 0\n\ntimebase\t: 512000000\nmodel\t\t: IBM,9009-42A\n", {"0"}},
        {"an over-long line is skipped, the rest of the block stays",
         "processor\t: 0\nflags\t: " + std::string(5000, 'x') + "\nmodel\t: 7\n\n", {"0"}},
    };
    for (const Case& c : cases) {
        std::string out;
        std::vector<CCPUInfo> cpus = ParseCpuinfo(c.text, &out);
        std::vector<std::string> got;
        for (const CCPUInfo& cpu : cpus) got.push_back(cpu.index);
        EXPECT_EQ(got, c.indexes) << c.what;
    }
    // The 5000-byte flags line is skipped, but the model line after it in the same block is still
    // read, so numModel is 7.
    std::vector<CCPUInfo> longLine =
        ParseCpuinfo("processor\t: 0\nflags\t: " + std::string(5000, 'x') + "\nmodel\t: 7\n\n");
    ASSERT_EQ(longLine.size(), 1u);
    EXPECT_EQ(longLine[0].numModel, "7");

    // A NUL byte inside a line: the line stays whole and the next one is read.
    const char withNul[] = "processor\t: 0\nmodel name\t: A\0B\ncpu MHz\t: 800\n\n";
    // sizeof minus 1 drops only the literal's terminating NUL and keeps the embedded one.
    std::vector<CCPUInfo> nul = ParseCpuinfo(std::string(withNul, sizeof(withNul) - 1));
    ASSERT_EQ(nul.size(), 1u);
    // The name keeps all three bytes, including the NUL, and the next line's 800 is still read.
    EXPECT_EQ(nul[0].name, std::string("A\0B", 3));
    EXPECT_EQ(nul[0].clock, "800");
}

// A clock that parses as a double keeps only its integer part, for example 3600.999 becomes 3600.
// Text that is not a number, or is out of range, stays in clock as read, and maxClock is left
// empty.
TEST(CPUInfo, ClockValues)
{
    struct Case {
        const char* block;
        const char* clock;
        const char* maxClock;
    };
    const Case cases[] = {
        {"processor : 0\ncpu MHz : 3600.999\nbogomips : 10.0\n\n", "3600", "3600"},
        {"processor : 0\ncpu MHz\t\t:\t800\t\n\n", "800", "800"},  // tabs around both sides
        {"processor : 0\nbogomips : 5187.81\n\n", "5187", "5187"},
        {"processor : 0\ncpu MHz : fast\n\n", "fast", ""},  // not a number: left as read
        {"processor : 0\ncpu MHz : 1e400\n\n", "1e400", ""},  // out of range
        {"processor : 0\ncpu MHz : nan\n\n", "nan", ""},
    };
    for (const Case& c : cases) {
        std::string out;
        std::vector<CCPUInfo> cpus = ParseCpuinfo(c.block, &out);
        ASSERT_EQ(cpus.size(), 1u) << c.block;
        EXPECT_EQ(cpus[0].clock, c.clock) << c.block;
        EXPECT_EQ(cpus[0].maxClock, c.maxClock) << c.block;
        // An empty expected maxClock marks the cases where the conversion failed, and each of
        // those must print the clock text it could not store.
        if (*c.maxClock == '\0') {
            EXPECT_THAT(out, HasSubstr(std::string("CCPUInfoGather::adjust_cpuinfo_format can't "
                                                   "store in double .cpu.clock = ") +
                                       c.clock + "\n"));
        }
    }
}

// The root is an empty scratch directory. gather still returns 0 but empties the caller's
// three-element vector, and the message shows the rooted path.
TEST(CPUInfo, GatherReadsTheRootedFileAndSurvivesItsAbsence)
{
    ScratchDir root;
    RootGuard guard(root.path());
    std::vector<CCPUInfo> out(3);
    CaptureStdout();
    EXPECT_EQ(CCPUInfoGather().gather(out), 0);
    std::string printed = GetCapturedStdout();
    EXPECT_TRUE(out.empty());
    EXPECT_THAT(printed, HasSubstr("CCPUInfoGather::gather_by_procfs failed to open " + root.path() +
                                   "/proc/cpuinfo\nCCPUInfoGather::gather gather_by_procfs failed.\n"));

    // Once the file exists, a second gather replaces the empty list with the fixture's two
    // records.
    mkdir((root.path() + "/proc").c_str(), 0755);
    root.write("proc/cpuinfo", ReadFixture("cpuinfo/x86_64-epyc-vm.txt"));
    CaptureStdout();
    EXPECT_EQ(CCPUInfoGather().gather(out), 0);
    GetCapturedStdout();
    EXPECT_EQ(out.size(), 2u);
}

TEST(MemoryInfo, SizesLoseTheirUnit)
{
    CMemoryInfo mem = ParseMeminfo(ReadFixture("meminfo/x86_64-24g.txt"));
    EXPECT_EQ(mem.totalSize, "24682116");
    EXPECT_EQ(mem.freeSize, "23385396");
}

// 3170534396 kB is larger than 2147483647, so the size cannot fit a 32-bit int. It must still come
// out as digits without the unit.
TEST(MemoryInfo, TwoTebibytesAndMoreStayNumbers)
{
    CMemoryInfo mem = ParseMeminfo(ReadFixture("meminfo/x86_64-3t.txt"));
    EXPECT_EQ(mem.totalSize, "3170534396");
    EXPECT_EQ(mem.freeSize, "3089154320");
}

// Only the first case converts both sizes. When MemTotal is missing, negative, in another unit or
// too large, both sizes keep their raw text, units included.
TEST(MemoryInfo, MalformedSizesKeepTheirRawText)
{
    struct Case {
        const char* text;
        const char* total;
        const char* free;
    };
    const Case cases[] = {
        {"MemTotal\t:  2048 kB\nMemFree:\t1024 kB\n", "2048", "1024"},  // tab before the colon
        {"MemFree:        1024 kB\n", "", "1024 kB"},                    // no MemTotal line
        {"MemTotal: -5 kB\nMemFree: 1 kB\n", "-5 kB", "1 kB"},
        {"MemTotal: 5 MB\nMemFree: 1 kB\n", "5 MB", "1 kB"},  // only kibibytes are understood
        {"MemTotal: 99999999999999999999999 kB\nMemFree: 1 kB\n", "99999999999999999999999 kB",
         "1 kB"},
    };
    for (const Case& c : cases) {
        std::string out;
        CMemoryInfo mem = ParseMeminfo(c.text, &out);
        EXPECT_EQ(mem.totalSize, c.total) << c.text;
        EXPECT_EQ(mem.freeSize, c.free) << c.text;
        // free is "1024" only in the well-formed first case. Every other case expects the "can't
        // store in int" message followed by the total as it was left.
        if (std::string(c.free) != "1024") {
            EXPECT_THAT(out, HasSubstr(std::string("CMemoryInfoGather::adjust_meminfo_format size "
                                                   "can't store in int.\n"
                                                   "CMemoryInfoGather::adjust_meminfo_format "
                                                   "mem.totalSize = ") +
                                       c.total + "\n")) << c.text;
        }
    }
    // A NUL byte inside a size is no number; the line after it is still read.
    const char withNul[] = "MemTotal: 5\0 kB\nMemFree: 1 kB\n";
    // The size text "5\0 kB" is not a number, so it is kept raw with its NUL, and the MemFree line
    // after it is still read.
    CMemoryInfo nul = ParseMeminfo(std::string(withNul, sizeof(withNul) - 1));
    EXPECT_EQ(nul.totalSize, std::string("5\0 kB", 5));
    EXPECT_EQ(nul.freeSize, "1 kB");

    std::string out;
    // An unmapped name such as Buffers is reported as ignored along with its value.
    ParseMeminfo("Buffers:            6240 kB\n", &out);
    EXPECT_THAT(out, HasSubstr("CMemoryInfoGather::add_procfs_meminfo: ignore name = Buffers value = 6240 kB\n"));
}

// With no meminfo, gather returns 0, reports the failure and overwrites the stale total with empty
// text. Once the fixture is in place, the parsed total is copied into the same record.
TEST(MemoryInfo, GatherCopiesIntoTheCallersRecord)
{
    ScratchDir root;
    RootGuard guard(root.path());
    CMemoryInfo out;
    out.totalSize = "stale";
    CaptureStdout();
    EXPECT_EQ(CMemoryInfoGather().gather(out), 0);
    EXPECT_THAT(GetCapturedStdout(), HasSubstr("CMemoryInfoGather::gather: gather by procfs failed.\n"));
    EXPECT_EQ(out.totalSize, "");

    mkdir((root.path() + "/proc").c_str(), 0755);
    root.write("proc/meminfo", ReadFixture("meminfo/x86_64-3t.txt"));
    CaptureStdout();
    CMemoryInfoGather().gather(out);
    GetCapturedStdout();
    EXPECT_EQ(out.totalSize, "3170534396");
}
