// SPDX-License-Identifier: Apache-2.0
// Logical processors from the kernel's processor description ("/proc/cpuinfo").
//
// The file is a sequence of blocks of "name<blanks>: value" lines, one block
// per logical processor, each ended by an empty line. Only the names of the
// mapper are kept; every other line is reported on standard output and
// skipped. A block becomes a record only when it has a "processor" line;
// the last block counts even when the file does not end with an empty line;
// an over-long line is reported and skipped. One record per processor, in
// file order, with no grouping by package or core.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "asset.h"

class CCPUInfoGather {
public:
    CCPUInfoGather() = default;

    // Collects and replaces `out` with the records; always 0.
    int gather(std::vector<CCPUInfo>& out);
    int gather();
    const std::vector<CCPUInfo>& getResult() const { return cpus; }

    std::string cpuinfo_file_path() const { return "/proc/cpuinfo"; }
    void init_cpuinfo_mapper();
    // Splits at the first ':' and trims blanks; no ':' gives two empty texts.
    static void get_procfs_cpuinfo_name_value(const std::string& line, std::string& name,
                                              std::string& value);
    // 0 when `name` is mapped and stored, -1 otherwise.
    int add_procfs_cpuinfo(CCPUInfo& cpu, const std::string& name, const std::string& value);
    // Fills caption, extClock, clock and maxClock of a finished record.
    void adjust_cpuinfo_format(CCPUInfo& cpu);
    // 0, or -1 when the file cannot be opened.
    int gather_by_procfs();
    // The line loop over an open cpuinfo stream; appends to `cpus`. Always 0.
    int parse_procfs_cpuinfo(FILE* fp);

private:
    // Appends a finished block that named a processor; starts a new record.
    void finish_block(CCPUInfo& cpu, bool& open_block);

    std::vector<CCPUInfo> cpus;
    std::map<std::string, std::string CCPUInfo::*> proc_cpuinfo_mapper;
};
