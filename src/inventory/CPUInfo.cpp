/*
 * Builds one CCPUInfo per processor from the cpuinfo file at cpuinfo_file_path(), resolved through
 * vyk::RootedPath. Blank lines separate blocks, and each line is split into a name and a value.
 * Names found in proc_cpuinfo_mapper are stored through member pointers. finish_block closes a
 * block: it formats the clock and caption and appends the record to cpus, but only when the block
 * had a processor line. Failures are logged, and gather still returns 0.
 */
#include "CPUInfo.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "RootedPath.h"
#include "lineReader.h"

int CCPUInfoGather::gather(std::vector<CCPUInfo>& out)
{
    gather();
    out = cpus;
    return 0;
}

int CCPUInfoGather::gather()
{
    if (gather_by_procfs() < 0) {
        std::cout << "CCPUInfoGather::gather gather_by_procfs failed." << std::endl;
    }
    return 0;
}

void CCPUInfoGather::init_cpuinfo_mapper()
{
    // Maps procfs names to CCPUInfo string members. Any other name, such as "flags", is logged and
    // dropped.
    proc_cpuinfo_mapper = {
        {"processor", &CCPUInfo::index},      {"model name", &CCPUInfo::name},
        {"physical id", &CCPUInfo::devIndex}, {"cpu MHz", &CCPUInfo::clock},
        {"vendor_id", &CCPUInfo::vendor},     {"model", &CCPUInfo::numModel},
        {"stepping", &CCPUInfo::stepping},    {"microcode", &CCPUInfo::microCode},
        {"cache size", &CCPUInfo::cacheSize}, {"core id", &CCPUInfo::coreID},
        {"cpu cores", &CCPUInfo::coreNum},    {"bogomips", &CCPUInfo::bogomips},
    };
}

void CCPUInfoGather::get_procfs_cpuinfo_name_value(const std::string& line, std::string& name,
                                                   std::string& value)
{
    SplitProcfsNameValue(line, name, value);
}

int CCPUInfoGather::add_procfs_cpuinfo(CCPUInfo& cpu, const std::string& name,
                                       const std::string& value)
{
    auto it = proc_cpuinfo_mapper.find(name);
    if (it == proc_cpuinfo_mapper.end()) {
        std::cout << "CCPUInfoGather::add_procfs_cpuinfo ignore name = " << name
                  << " value = " << value << std::endl;
        return -1;
    }
    std::cout << "CCPUInfoGather::add_procfs_cpuinfo add name = " << name << " value = " << value
              << std::endl;
    // When a name repeats inside one block, the later value overwrites the earlier one.
    cpu.*(it->second) = value;
    return 0;
}

void CCPUInfoGather::adjust_cpuinfo_format(CCPUInfo& cpu)
{
    cpu.caption = cpu.vendor + " Family " + cpu.family + " Model " + cpu.numModel + " Stepping " +
                  cpu.stepping;
    // The external clock is a fixed "100".
    cpu.extClock = "100";

    // cpu MHz is preferred, and bogomips is used only when no cpu MHz value was read.
    const std::string& source = cpu.clock.empty() ? cpu.bogomips : cpu.clock;
    if (source.empty()) {
        std::cout << "CCPUInfoGather::adjust_cpuinfo_format no clock or bogomips information."
                  << std::endl;
        return;
    }
    const char* begin = source.c_str();
    char* end = nullptr;
    errno = 0;
    // Example: "2394.454" parses to 2394.454 and truncates to "2394", which also becomes maxClock.
    double mhz = strtod(begin, &end);
    // The integer conversion below is only defined for finite values in range.
    if (end == begin || errno == ERANGE || !std::isfinite(mhz) || std::fabs(mhz) >= 1e15) {
        std::cout << "CCPUInfoGather::adjust_cpuinfo_format can't store in double .cpu.clock = "
                  << cpu.clock << std::endl;
        return;
    }
    cpu.clock = std::to_string(static_cast<long long>(mhz));
    cpu.maxClock = cpu.clock;
}

int CCPUInfoGather::gather_by_procfs()
{
    // The mapper is built on first use here and in parse_procfs_cpuinfo, so either can be called
    // first.
    if (proc_cpuinfo_mapper.empty()) {
        init_cpuinfo_mapper();
    }
    std::string path = vyk::RootedPath(cpuinfo_file_path());
    FILE* fp = fopen(path.c_str(), "r");
    if (fp == nullptr) {
        std::cout << "CCPUInfoGather::gather_by_procfs failed to open " << path << std::endl;
        return -1;
    }
    int ret = parse_procfs_cpuinfo(fp);
    // The file is closed whatever the parse returned.
    fclose(fp);
    return ret;
}

// A block counts as a processor once it named one: blank runs and the
// machine-wide blocks some architectures print before or after the
// processors must not become processor records.
void CCPUInfoGather::finish_block(CCPUInfo& cpu, bool& open_block)
{
    if (open_block) {
        if (cpu.index.empty()) {
            std::cout << "CCPUInfoGather::gather_by_procfs: skip a block without processor line"
                      << std::endl;
        } else {
            adjust_cpuinfo_format(cpu);
            cpus.push_back(cpu);
        }
    }
    // The record and flag are reset on every call, so each blank line starts a fresh block.
    cpu = CCPUInfo();
    open_block = false;
}

int CCPUInfoGather::parse_procfs_cpuinfo(FILE* fp)
{
    if (proc_cpuinfo_mapper.empty()) {
        init_cpuinfo_mapper();
    }
    CCPUInfo cpu;
    bool open_block = false;
    std::string line, name, value;
    bool too_long = false;
    while (ReadBoundedLine(fp, 4096, line, too_long)) {
        // A line flagged too long is dropped whole but does not end the block.
        if (too_long) {
            std::cout << "CCPUInfoGather::gather_by_procfs: skip a line longer than 4095 characters"
                      << std::endl;
            continue;
        }
        if (line.empty()) {
            finish_block(cpu, open_block);
            continue;
        }
        // Any non-empty line opens the block, even an unmapped one. The block still counts only if
        // it set index.
        open_block = true;
        get_procfs_cpuinfo_name_value(line, name, value);
        if (add_procfs_cpuinfo(cpu, name, value) < 0) {
            std::cout << "CCPUInfoGather::gather_by_procfs: failed to add info " << line
                      << std::endl;
        }
    }
    // The last processor of a file that does not end with an empty line.
    finish_block(cpu, open_block);
    // Always 0. cpus is never cleared here, so a second parse appends to the first.
    return 0;
}
