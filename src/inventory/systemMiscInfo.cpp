// SPDX-License-Identifier: Apache-2.0
// Miscellaneous system data: host name, login records, the desktop owner,
// and the front end's values that name the desktop user.
#include "systemMiscInfo.h"

#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "CfgFile.h"
#include "RootedPath.h"
#include "TavroUtility.h"

// The utmp reader decodes the host's own record layout by offset.
static_assert(sizeof(struct utmpx) == kUtmpRecordSize, "utmp record size changed");
// decode_utmp_record reads fields at these offsets in raw bytes, so a host whose utmpx differs in
// layout or size fails to build rather than misreading records.
static_assert(offsetof(struct utmpx, ut_type) == 0, "utmp layout changed");
static_assert(offsetof(struct utmpx, ut_line) == 8, "utmp layout changed");
static_assert(offsetof(struct utmpx, ut_user) == 44, "utmp layout changed");
static_assert(offsetof(struct utmpx, ut_host) == 76, "utmp layout changed");

static const int kUtmpUserProcess = 7;

// ---------------------------------------------------------------- login records

static std::string FixedText(const unsigned char* field, size_t width)
{
    // strnlen stops at the field width, so a field that fills its width with no NUL is taken whole
    // without reading past it.
    const char* text = reinterpret_cast<const char*>(field);
    return std::string(text, strnlen(text, width));
}

UtmpLogin decode_utmp_record(const unsigned char* record)
{
    UtmpLogin login;
    int16_t type = 0;
    // Copied out byte by byte because the record pointer has no alignment guarantee; the 16-bit
    // type is widened into login.type.
    memcpy(&type, record + offsetof(struct utmpx, ut_type), sizeof(type));
    login.type = type;
    login.line = FixedText(record + offsetof(struct utmpx, ut_line), sizeof(utmpx::ut_line));
    login.user = FixedText(record + offsetof(struct utmpx, ut_user), sizeof(utmpx::ut_user));
    login.host = FixedText(record + offsetof(struct utmpx, ut_host), sizeof(utmpx::ut_host));
    return login;
}

std::string compose_login_user(const UtmpLogin& login)
{
    // Example: user u1 on line pts/0 from host box gives u1(pts/0)@box; an empty host leaves a
    // trailing @.
    return login.user + "(" + login.line + ")" + "@" + login.host;
}

void dump_utmp(const UtmpLogin& login)
{
    std::cout << "type = " << login.type << std::endl;
    if (login.type == kUtmpUserProcess) {
        std::cout << compose_login_user(login) << std::endl;
    }
    std::cout << "----------------------" << std::endl;
}

size_t parse_utmp_records(const unsigned char* data, size_t len,
                          std::vector<std::string>& loginUsers)
{
    size_t pos = 0;
    // Only whole records are decoded: with len 800, two records use 768 bytes and 32 are returned
    // as the incomplete tail.
    for (; pos + kUtmpRecordSize <= len; pos += kUtmpRecordSize) {
        UtmpLogin login = decode_utmp_record(data + pos);
        dump_utmp(login);
        if (login.type == kUtmpUserProcess) {
            loginUsers.push_back(compose_login_user(login));
        }
    }
    return len - pos;
}

// ---------------------------------------------------------------- front-end values

static FrontEndProcInfoLoader s_procInfoLoader = nullptr;

// Returns the loader installed before, so a caller can restore it.
FrontEndProcInfoLoader SetFrontEndProcInfoLoader(FrontEndProcInfoLoader loader)
{
    FrontEndProcInfoLoader previous = s_procInfoLoader;
    s_procInfoLoader = loader;
    return previous;
}

bool GetFrontEndProcValue(const char* key, std::string& value)
{
    CCfgFile cfg(50);
    FrontEndProcInfoLoader loader = s_procInfoLoader ? s_procInfoLoader : &utl_LoadFrontEndProcInfo;
    // With no loader installed, the default utl_LoadFrontEndProcInfo fills a fresh CCfgFile on
    // every call; a zero result means no values.
    if (loader(cfg) == 0) {
        return false;
    }
    char buf[1024] = {0};
    // A value of 1024 bytes or more makes GetValue fail as too long and, like an empty value,
    // counts as missing.
    if (cfg.GetValue(key, buf, sizeof(buf)) != 0 || buf[0] == '\0') {
        return false;
    }
    value = buf;
    return true;
}

// ---------------------------------------------------------------- CMiscInfoGather

int CMiscInfoGather::gather(CMiscellaneousInfo& out)
{
    // Each step's failure is only printed, so out receives whatever the steps produced.
    gather();
    out.hostname = misc.hostname;
    out.UIowner = misc.UIowner;
    out.loginUsers = misc.loginUsers;
    return 0;
}

int CMiscInfoGather::gather()
{
    if (getHostName() < 0) {
        std::cout << "get host name failed." << std::endl;
    }
    if (getLoginUser() < 0) {
        std::cout << "get login user failed." << std::endl;
    }
    if (getUIowner() < 0) {
        std::cout << "get UI owner failed." << std::endl;
    }
    return 0;
}

int CMiscInfoGather::getHostName()
{
    // gethostname gets 1024 bytes of a 1025-byte zeroed buffer, so a truncated name without a NUL
    // is still terminated.
    char buf[1024 + 1] = {0};
    if (gethostname(buf, 1024) != 0) {
        std::cerr << "gethostname err " << strerror(errno) << std::endl;
        return -1;
    }
    misc.hostname = buf;
    return 0;
}

int CMiscInfoGather::getLoginUser()
{
    std::string path = vyk::RootedPath("/var/run/utmp");
    FILE* fp = fopen(path.c_str(), "rb");
    if (fp == nullptr) {
        std::cout << "failed to open: " << "/var/run/utmp" << std::endl;
        return -1;
    }
    std::vector<unsigned char> data;
    unsigned char chunk[kUtmpRecordSize * 16];
    size_t got;
    // The whole file is read in 16-record chunks before decoding, so a chunk boundary never splits
    // a record.
    while ((got = fread(chunk, 1, sizeof(chunk), fp)) > 0) {
        data.insert(data.end(), chunk, chunk + got);
    }
    // The error flag must be read before fclose; records read before an error are still parsed.
    bool read_error = ferror(fp) != 0;
    fclose(fp);

    // Users are appended to misc.loginUsers, so calling this twice on one object lists each login
    // twice.
    size_t rest = parse_utmp_records(data.data(), data.size(), misc.loginUsers);
    if (rest != 0) {
        std::cout << "CMiscInfoGather::getLoginUser: ignore " << rest
                  << " bytes of an incomplete record at the end of " << path << std::endl;
    }
    if (read_error) {
        std::cout << "ERR" << std::endl;
        return -1;
    }
    return 0;
}

int CMiscInfoGather::getUIowner()
{
    std::string user;
    if (GetFrontEndProcValue("USER", user)) {
        misc.UIowner = user;
        std::cout << "CMiscInfoGather::getUIowner user = " << user << std::endl;
    } else {
        // Falling back to root keeps the field filled, so this step never fails.
        misc.UIowner = "root";
        std::cout << "CMiscInfoGather::getUIowner no user info, use root as default." << std::endl;
    }
    return 0;
}
