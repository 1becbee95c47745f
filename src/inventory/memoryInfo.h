// SPDX-License-Identifier: Apache-2.0
// Main memory from "/proc/meminfo": MemTotal and MemFree, as decimal numbers
// of kibibytes without the unit. Other names are reported and skipped.
#pragma once

#include <cstdio>
#include <string>

#include "asset.h"

class CMemoryInfoGather {
public:
    // Collects and copies both sizes into `out`; always 0.
    int gather(CMemoryInfo& out);
    int gather();
    const CMemoryInfo& getResult() const { return memory; }

    std::string meminfo_file_path() const { return "/proc/meminfo"; }
    static void get_procfs_mem_name_value(const std::string& line, std::string& name,
                                          std::string& value);
    // 0 for MemTotal / MemFree, -1 for any other name.
    int add_procfs_meminfo(CMemoryInfo& mem, const std::string& name, const std::string& value);
    // "16318652 kB" -> "16318652" for both sizes; when either is not a number
    // of kibibytes both keep their raw text.
    void adjust_meminfo_format(CMemoryInfo& mem);
    // 0, or -1 when the file cannot be opened.
    int gather_by_procfs();
    // The line loop over an open meminfo stream; fills `memory`. Always 0.
    int parse_procfs_meminfo(FILE* fp);

private:
    CMemoryInfo memory;
};
