/*
 * Reads total and free memory from the meminfo file. gather_by_procfs opens the file through
 * vyk::RootedPath, and parse_procfs_meminfo splits each line at its colon and keeps the MemTotal
 * and MemFree values. adjust_meminfo_format then reduces both to bare kibibyte numbers. Only a
 * file that cannot be opened makes the procfs step fail, and gather() returns 0 even then.
 */
#include "memoryInfo.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "RootedPath.h"
#include "lineReader.h"

int CMemoryInfoGather::gather(CMemoryInfo& out)
{
    gather();
    // Only the two sizes are copied into out; its other fields are left as they were.
    out.totalSize = memory.totalSize;
    out.freeSize = memory.freeSize;
    return 0;
}

int CMemoryInfoGather::gather()
{
    if (gather_by_procfs() < 0) {
        std::cout << "CMemoryInfoGather::gather: gather by procfs failed." << std::endl;
    }
    return 0;
}

void CMemoryInfoGather::get_procfs_mem_name_value(const std::string& line, std::string& name,
                                                  std::string& value)
{
    SplitProcfsNameValue(line, name, value);
}

int CMemoryInfoGather::add_procfs_meminfo(CMemoryInfo& mem, const std::string& name,
                                          const std::string& value)
{
    if (name == "MemTotal") {
        mem.totalSize = value;
    } else if (name == "MemFree") {
        mem.freeSize = value;
    } else {
        std::cout << "CMemoryInfoGather::add_procfs_meminfo: ignore name = " << name
                  << " value = " << value << std::endl;
        // Every other name, including the empty name of a line without ':', is printed and returns
        // -1, which the caller ignores.
        return -1;
    }
    return 0;
}

// "<digits>" or "<digits> kB" -> the digits as a 64-bit number. Sizes of
// 2 TiB and more are real, so the number is not limited to 32 bits.
static bool ParseKibibytes(const std::string& text, unsigned long long& kib)
{
    const char* begin = text.c_str();
    // The leading-digit check rejects text that strtoull would accept, such as a sign or leading
    // blanks, and also an empty value whose first byte is NUL.
    if (!isdigit(static_cast<unsigned char>(*begin))) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    kib = strtoull(begin, &end, 10);
    if (errno == ERANGE) {
        return false;
    }
    // Positions within the text, so that a NUL byte inside it is not taken
    // for its end.
    size_t pos = static_cast<size_t>(end - begin);
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
        ++pos;
    }
    // Example: "16316412 kB" parses to 16316412 with pos at "kB" and succeeds, while "16316412 MB"
    // fails.
    return pos == text.size() || text.compare(pos, std::string::npos, "kB") == 0;
}

void CMemoryInfoGather::adjust_meminfo_format(CMemoryInfo& mem)
{
    unsigned long long total = 0;
    unsigned long long free_kib = 0;
    // Both sizes are converted or neither is; if either fails, for instance because MemFree was
    // absent and is empty, both keep their raw text.
    if (!ParseKibibytes(mem.totalSize, total) || !ParseKibibytes(mem.freeSize, free_kib)) {
        std::cout << "CMemoryInfoGather::adjust_meminfo_format size can't store in int." << std::endl;
        std::cout << "CMemoryInfoGather::adjust_meminfo_format mem.totalSize = " << mem.totalSize
                  << std::endl;
        std::cout << "CMemoryInfoGather::adjust_meminfo_format mem.freeSize = " << mem.freeSize
                  << std::endl;
        return;
    }
    mem.totalSize = std::to_string(total);
    mem.freeSize = std::to_string(free_kib);
}

int CMemoryInfoGather::gather_by_procfs()
{
    std::string path = vyk::RootedPath(meminfo_file_path());
    FILE* fp = fopen(path.c_str(), "r");
    if (fp == nullptr) {
        std::cout << "CMemoryInfoGather::gather_by_procfs failed to open " << path << std::endl;
        return -1;
    }
    int ret = parse_procfs_meminfo(fp);
    fclose(fp);
    return ret;
}

int CMemoryInfoGather::parse_procfs_meminfo(FILE* fp)
{
    CMemoryInfo mem;
    std::string line, name, value;
    bool too_long = false;
    // With a 4096-byte buffer a line holds at most 4095 characters; longer lines are reported and
    // skipped.
    while (ReadBoundedLine(fp, 4096, line, too_long)) {
        if (too_long) {
            std::cout << "CMemoryInfoGather::gather_by_procfs: skip a line longer than 4095 characters"
                      << std::endl;
            continue;
        }
        get_procfs_mem_name_value(line, name, value);
        add_procfs_meminfo(mem, name, value);
    }
    // Values go into a local record first and are copied into memory only after the whole file has
    // been read and normalized.
    adjust_meminfo_format(mem);
    memory.totalSize = mem.totalSize;
    memory.freeSize = mem.freeSize;
    return 0;
}
