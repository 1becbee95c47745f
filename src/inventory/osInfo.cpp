// SPDX-License-Identifier: Apache-2.0
// The operating-system gatherer: release files, language, installation and
// boot times.
#include "systemMiscInfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iostream>

#include "RootedPath.h"
#include "gatherMethodTable.h"
#include "lineReader.h"

// The language recorded when LANG begins with neither of the two prefixes that
// gather_os_lang_by_enviroment_var checks.
const char* const kOsLanguageOther = "\xE5\x85\xB6\xE5\xAE\x83";

// A line of up to 1023 characters fits, plus the terminating NUL; the skip messages below rely on
// this.
static const size_t kReleaseLineBuf = 1024;

static bool Readable(const std::string& path)
{
    return access(path.c_str(), R_OK) == 0;
}

// The rooted form of the first readable candidate, "" when none is.
static std::string FirstReadable(std::initializer_list<const char*> candidates)
{
    // Candidates are tried in the order given, so the first path in the list wins when both are
    // readable.
    for (const char* candidate : candidates) {
        std::string path = vyk::RootedPath(candidate);
        if (Readable(path)) {
            return path;
        }
    }
    return std::string();
}

// ---------------------------------------------------------------- release files

std::map<std::string, std::string> parse_os_release_file(const std::string& path)
{
    std::map<std::string, std::string> values;
    FILE* fp = fopen(path.c_str(), "r");
    if (fp == nullptr) {
        std::cout << "parse_os_release_file failed to open " << path << std::endl;
        return values;
    }
    std::string line;
    bool too_long = false;
    while (ReadBoundedLine(fp, kReleaseLineBuf, line, too_long)) {
        if (too_long) {
            std::cout << "parse_os_release_file: skip a line longer than 1023 characters"
                      << std::endl;
            continue;
        }
        // Only the first '=' splits, so a value may hold '='. Quotes are kept: NAME="Fedora"
        // stores "\"Fedora\"".
        size_t eq = line.find('=');
        // Blank lines, comments and other lines without '=' are logged and skipped.
        if (eq == std::string::npos) {
            std::cout << "parse_os_release_file: invalid line: " << line << std::endl;
            continue;
        }
        std::cout << "parse_os_release_file: deal line " << line << std::endl;
        values.emplace(line.substr(0, eq), line.substr(eq + 1));  // first value stays
    }
    fclose(fp);
    return values;
}

std::string parse_redhat_release_file(const std::string& path)
{
    FILE* fp = fopen(path.c_str(), "r");
    if (fp == nullptr) {
        std::cout << "parse_redhat_release_file failed to open " << path << std::endl;
        return std::string();
    }
    char buf[kReleaseLineBuf] = {0};
    std::string line;
    // Only the first line is used; an empty file or a failed read gives "", which the caller
    // treats as not found.
    if (fgets(buf, sizeof(buf), fp) != nullptr) {
        line = buf;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
    }
    fclose(fp);
    return line;
}

std::string parse_issue_file(const std::string& path)
{
    FILE* fp = fopen(path.c_str(), "r");
    if (fp == nullptr) {
        std::cout << "parse_issue_file: failed to open " << path << std::endl;
        return std::string();
    }
    std::string longest, line;
    bool too_long = false;
    while (ReadBoundedLine(fp, kReleaseLineBuf, line, too_long)) {
        if (too_long) {
            std::cout << "parse_issue_file: skip a line longer than 1023 characters" << std::endl;
            continue;
        }
        // The login prompt expands "\n", "\l", ...; they name nothing here.
        std::string plain;
        for (size_t i = 0; i < line.size(); ++i) {
            // A backslash and the character after it are both dropped, so "Kernel \r on \m"
            // becomes "Kernel  on ". A trailing backslash ends the line.
            if (line[i] == '\\') {
                ++i;
                continue;
            }
            plain += line[i];
        }
        // Strict '>' keeps the earlier of two equally long lines; a file of only empty lines gives
        // "".
        if (plain.size() > longest.size()) {
            longest = plain;
        }
    }
    fclose(fp);
    return longest;
}

// ---------------------------------------------------------------- COSInfoGather

COSInfoGather::COSInfoGather()
{
    // Entries are registered in this order of preference. gather_by_fake comes last, needs no file
    // and always returns 0.
    method_table.emplace_back("os-release", &COSInfoGather::gahter_by_os_release_file);
    method_table.emplace_back("redhat-release", &COSInfoGather::gather_by_redhat_realease_file);
    method_table.emplace_back("issue", &COSInfoGather::gather_by_issue_file);
    method_table.emplace_back("fake", &COSInfoGather::gather_by_fake);
}

int COSInfoGather::gather(COSInfo& out)
{
    // The result of the method table is only logged, and whatever os holds is copied out.
    gather();
    out = os;
    return 0;
}

int COSInfoGather::gather()
{
    if (gather_by_all_method() < 0) {
        std::cout << "COSInfoGather::gather gather_by_all_method failed." << std::endl;
    }
    return 0;
}

int COSInfoGather::gather_by_all_method()
{
    return DriveMethodTable(*this, method_table, "COSInfoGather::gather_by_all_method try ",
                            " successfully.");
}

void COSInfoGather::complete_from_release_file(const std::string& path)
{
    // Shared by the three file-based methods after they have set name and version; the install
    // date comes from the file that was read.
    os.patch = "Unknown";
    gather_os_lang_by_enviroment_var();
    gather_os_installed_time_by_file_attr(path.c_str());
    os.serialNum = "Open Source Project";
    os.time = "Unknown";
    os.bootTime = "Unknown";
}

int COSInfoGather::gahter_by_os_release_file()
{
    std::string path = FirstReadable({"/etc/os-release", "/usr/lib/os-release"});
    if (path.empty()) {
        std::cout << "COSInfoGather::gahter_by_os_release_file can't find os-release file."
                  << std::endl;
        return -1;
    }
    std::cout << "COSInfoGather::gahter_by_os_release_file os-release file " << path << std::endl;
    std::map<std::string, std::string> values = parse_os_release_file(path);
    // operator[] yields "" for a missing key, so a file without NAME fails below, while a missing
    // VERSION is accepted as empty.
    os.name = values["NAME"];
    os.version = values["VERSION"];
    if (os.name.empty()) {
        std::cout << "COSInfoGather::gahter_by_os_release_file: not found os name." << std::endl;
        return -1;
    }
    complete_from_release_file(path);
    return 0;
}

int COSInfoGather::gather_by_redhat_realease_file()
{
    std::string path = FirstReadable({"/etc/redhat-release", "/etc/system-release"});
    if (path.empty()) {
        std::cout << "COSInfoGather::gather_by_redhat_realease_file can't find os-release file."
                  << std::endl;
        return -1;
    }
    std::cout << "COSInfoGather::gather_by_redhat_realease_file release file " << path << std::endl;
    std::string name = parse_redhat_release_file(path);
    if (name.empty()) {
        std::cout << "COSInfoGather::gather_by_redhat_realease_file not found os info." << std::endl;
        return -1;
    }
    os.name = name;
    os.version = "Unknown";
    complete_from_release_file(path);
    return 0;
}

int COSInfoGather::gather_by_issue_file()
{
    std::string path = vyk::RootedPath("/etc/issue");
    if (!Readable(path)) {
        std::cout << "COSInfoGather::gather_by_issue_file not found issue file " << path
                  << std::endl;
        return -1;
    }
    std::string name = parse_issue_file(path);
    if (name.empty()) {
        std::cout << "COSInfoGather::gather_by_issue_file: not found os info" << std::endl;
        return -1;
    }
    os.name = name;
    os.version = "Unknown";
    complete_from_release_file(path);
    return 0;
}

int COSInfoGather::gather_by_fake()
{
    os.name = "Linux";
    os.version = "Unknown";
    gather_os_lang_by_enviroment_var();
    os.installDate = "2021-01-01T00:00:00";
    os.serialNum = "Open Source Project";
    os.time = "Unknown";
    os.bootTime = "Unknown";
    return 0;
}

int COSInfoGather::gather_os_lang_by_enviroment_var()
{
    const char* lang = getenv("LANG");
    // Only the first two characters are compared, so "zh_CN.UTF-8" and "zh" both match. An unset
    // LANG falls to the last branch.
    if (lang != nullptr && strncmp(lang, "zh", 2) == 0) {
        os.language = "2052";
    } else if (lang != nullptr && strncmp(lang, "en", 2) == 0) {
        os.language = "1033";
    } else {
        os.language = kOsLanguageOther;
    }
    std::cout << "int COSInfoGather::gather_os_lang_by_enviroment_var() os.language = "
              << os.language << std::endl;
    return 0;
}

int COSInfoGather::gather_os_installed_time_by_file_attr(const char* path)
{
    static const char* const kSignature =
        "int COSInfoGather::gather_os_installed_time_by_file_attr(const char*)";
    struct stat st;
    // When stat fails, installDate keeps whatever value an earlier method left in it.
    if (stat(path, &st) != 0) {
        std::cout << kSignature << ":stat failed on file: " << path << std::endl;
    } else {
        os.installDate = AssetItemDate(st.st_mtime);
    }
    // Printed either way: after a failed stat it shows the date kept.
    std::cout << kSignature << " os.installDate = " << os.installDate << std::endl;
    return 0;
}
