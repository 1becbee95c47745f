// SPDX-License-Identifier: Apache-2.0
// The OS record from captured release files, the language code, the install
// date, login records of the accounting file and the desktop owner.
#include "systemMiscInfo.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CfgFile.h"
#include "RootedPath.h"
#include "fakeTools.h"

using testing::HasSubstr;
using testing::Not;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using vyktest::EnvGuard;
using vyktest::FixturePath;
using vyktest::ReadFixture;
using vyktest::RootGuard;
using vyktest::ScratchDir;

namespace {


// SetFrontEndProcInfoLoader returns the loader it replaces; the guard keeps it and restores it on
// destruction, so later tests see the loader in place before this scope.
class LoaderGuard {
public:
    explicit LoaderGuard(FrontEndProcInfoLoader loader) : m_old(SetFrontEndProcInfoLoader(loader)) {}
    ~LoaderGuard() { SetFrontEndProcInfoLoader(m_old); }

private:
    FrontEndProcInfoLoader m_old;
};

// Returning 0 with no values set makes the gatherer fall back to "root" as the desktop owner.
int NoFrontEnd(CCfgFile&) { return 0; }
// Returning 1 after setting USER makes the gatherer take "alice" as the desktop owner.
int FrontEndAlice(CCfgFile& cfg)
{
    cfg.SetValue("USER", "alice");
    cfg.SetValue("HOME", "/home/alice");
    return 1;
}

// Release files are looked up under root; gather must return 0 for every fixture, and the printed
// text is handed back only when out is given.
COSInfo GatherOs(const std::string& root, std::string* out = nullptr)
{
    RootGuard guard(root);
    COSInfo os;
    CaptureStdout();
    EXPECT_EQ(COSInfoGather().gather(os), 0);
    std::string printed = GetCapturedStdout();
    if (out) *out = printed;
    return os;
}

// The input is copied because iconv advances a non-const pointer; ok is false when iconv returns
// (size_t)-1, and the bytes converted up to that point are still returned.
std::string ToGbk(const std::string& utf8, bool* ok)
{
    iconv_t cd = iconv_open("GBK", "UTF-8");
    std::string in = utf8;
    char out[64] = {0};
    char* inp = in.data();
    size_t inLeft = in.size();
    char* outp = out;
    size_t outLeft = sizeof(out);
    *ok = iconv(cd, &inp, &inLeft, &outp, &outLeft) != static_cast<size_t>(-1);
    iconv_close(cd);
    return std::string(out, sizeof(out) - outLeft);
}

}  // namespace

// Methods are tried in the order os-release, redhat-release, issue and then a fallback named
// "fake"; each case names the method that succeeds and those that failed before it.
TEST(OSInfo, ReleaseFilesInMethodOrder)
{
    EnvGuard lang("LANG", "en_US.UTF-8");
    struct Case {
        const char* root;
        const char* name;
        const char* version;
        const char* method;  // the entry that succeeded
        const char* failed;  // entries that failed before it, as printed
    };
    const Case cases[] = {
        // os-release values keep their double quotes.
        {"kylin-v10", "\"Kylin\"", "\"银河麒麟桌面操作系统V10 (SP1)\"", "os-release", ""},
        {"fedora32", "Fedora", "\"32 (Workstation Edition)\"", "os-release", ""},
        {"uos20", "\"uos\"", "\"20\"", "os-release", ""},  // only /usr/lib/os-release
        // Repeated key: the first stays; a value may hold '='.
        {"odd", "\"First\"", "1=2", "os-release", ""},
        {"centos-no-name", "CentOS Linux release 7.9.2009 (Core)", "Unknown", "redhat-release",
         "os-release"},
        {"amazon2", "Amazon Linux release 2 (Karoo)", "Unknown", "redhat-release", "os-release"},
        // "Kylin V10 \n \l": escapes removed, the spaces around them stay.
        {"kylin-issue", "Kylin V10  ", "Unknown", "issue", "os-release redhat-release"},
        {"no-such-root", "Linux", "Unknown", "fake", "os-release redhat-release issue"},
    };
    for (const Case& c : cases) {
        std::string out;
        COSInfo os = GatherOs(FixturePath(std::string("osrelease/") + c.root), &out);
        EXPECT_EQ(os.name, c.name) << c.root;
        EXPECT_EQ(os.version, c.version) << c.root;
        EXPECT_EQ(os.language, "1033") << c.root;
        EXPECT_EQ(os.serialNum, "Open Source Project") << c.root;
        EXPECT_EQ(os.bootTime, "Unknown") << c.root;
        EXPECT_EQ(os.time, "Unknown") << c.root;
        // Only the fallback leaves patch empty; every release-file method sets it to "Unknown".
        EXPECT_EQ(os.patch, std::string(c.method) == "fake" ? "" : "Unknown") << c.root;
        EXPECT_FALSE(os.installDate.empty()) << c.root;
        std::string expected;
        std::istringstream failed(c.failed);
        // The failed methods are split on whitespace, and each gives one "failed" line, in order,
        // before the single success line.
        for (std::string m; failed >> m;)
            expected += "COSInfoGather::gather_by_all_method try " + m + " failed.\n";
        expected += std::string("COSInfoGather::gather_by_all_method try ") + c.method +
                    " successfully.\n";
        std::string tries;
        for (const std::string& line : vyktest::Lines(out))
            if (line.rfind("COSInfoGather::gather_by_all_method try ", 0) == 0) tries += line + "\n";
        EXPECT_EQ(tries, expected) << c.root;
    }
}

TEST(OSInfo, ReleaseFileDiagnostics)
{
    std::string out;
    GatherOs(FixturePath("osrelease/odd"), &out);
    // The comment line and the empty line are each reported as invalid, and NAME is reported as
    // dealt with; this fixed order follows the fixture's line order.
    EXPECT_THAT(out, HasSubstr("parse_os_release_file: invalid line: # written by hand after an upgrade\n"
                               "parse_os_release_file: invalid line: \n"
                               "parse_os_release_file: deal line NAME=\"First\"\n"));
    EXPECT_THAT(out, HasSubstr("parse_os_release_file: invalid line: broken line\n"));

    GatherOs(FixturePath("osrelease/centos-no-name"), &out);
    EXPECT_THAT(out, HasSubstr("COSInfoGather::gahter_by_os_release_file: not found os name.\n"));

    GatherOs(FixturePath("osrelease/no-such-root"), &out);
    EXPECT_THAT(out, HasSubstr("COSInfoGather::gahter_by_os_release_file can't find os-release file.\n"));
    EXPECT_THAT(out, HasSubstr("COSInfoGather::gather_by_issue_file not found issue file "));
    // Even with no release file under the root, installDate is this fixed value rather than empty.
    EXPECT_EQ(GatherOs(FixturePath("osrelease/no-such-root")).installDate, "2021-01-01T00:00:00");
}

TEST(OSInfo, LanguageFromLang)
{
    struct Case {
        const char* lang;  // nullptr: unset
        const char* code;
    };
    // Only zh_CN and en_US map to numeric codes; C, unset, empty and a single letter all give
    // kOsLanguageOther.
    const Case cases[] = {
        {"zh_CN.UTF-8", "2052"}, {"en_US.UTF-8", "1033"}, {"C", kOsLanguageOther},
        {nullptr, kOsLanguageOther}, {"z", kOsLanguageOther}, {"", kOsLanguageOther},
    };
    for (const Case& c : cases) {
        EnvGuard lang("LANG", c.lang);
        std::string out;
        COSInfo os = GatherOs(FixturePath("osrelease/fedora32"), &out);
        EXPECT_EQ(os.language, c.code) << (c.lang ? c.lang : "(unset)");
        EXPECT_THAT(out, HasSubstr(std::string("int COSInfoGather::gather_os_lang_by_enviroment_var()"
                                               " os.language = ") + c.code + "\n"));
    }
}

TEST(OSInfo, OtherLanguageLeavesTheAgentAsGbkOther)
{
    // Held as UTF-8 like every other text, so the report's UTF-8 -> GBK
    // conversion succeeds and puts exactly these four bytes on the wire.
    bool ok = false;
    // The expected document is built from the constant itself, so the check follows its value and
    // asserts only that the UTF-8 text converts to these GBK bytes.
    std::string doc = std::string("<OSLanguage>") + kOsLanguageOther + "</OSLanguage>";
    EXPECT_EQ(ToGbk(doc, &ok), "<OSLanguage>\xC6\xE4\xCB\xFC</OSLanguage>");
    EXPECT_TRUE(ok);
    // The raw GBK bytes inside a UTF-8 document would stop the conversion.
    ToGbk("<OSLanguage>\xC6\xE4\xCB\xFC</OSLanguage>", &ok);
    EXPECT_FALSE(ok);
}

// installDate comes from the modification time of etc/os-release rendered in local time:
// 1680674828 is 06:07:08 in UTC0 and 14:07:08 under the POSIX zone CST-8, which is eight hours
// east.
TEST(OSInfo, InstallDateIsTheReleaseFilesLocalModificationTime)
{
    ScratchDir root;
    mkdir((root.path() + "/etc").c_str(), 0755);
    std::string file = root.write("etc/os-release", ReadFixture("osrelease/kylin-v10/etc/os-release"));
    // Access and modification times are both set to the same instant.
    struct timespec times[2] = {{1680674828, 0}, {1680674828, 0}};  // 2023-04-05 06:07:08 UTC
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    struct Case {
        const char* tz;
        const char* date;
    };
    for (const Case& c : {Case{"UTC0", "2023-04-05T06:07:08"}, Case{"CST-8", "2023-04-05T14:07:08"}}) {
        EnvGuard tz("TZ", c.tz);
        // tzset is needed after each TZ change so that local-time conversion in the gatherer uses
        // the new zone.
        tzset();
        std::string out;
        EXPECT_EQ(GatherOs(root.path(), &out).installDate, c.date);
        EXPECT_THAT(out, HasSubstr(std::string("int COSInfoGather::gather_os_installed_time_by_file_attr"
                                               "(const char*) os.installDate = ") + c.date + "\n"));
    }
    // Called again after the guard has restored TZ, so later tests convert with the original zone.
    tzset();

    // A file that cannot be stat'ed keeps the date already held, and says so.
    COSInfoGather gatherer;
    CaptureStdout();
    EXPECT_EQ(gatherer.gather_os_installed_time_by_file_attr("/nonexistent/os-release"), 0);
    EXPECT_EQ(GetCapturedStdout(),
              "int COSInfoGather::gather_os_installed_time_by_file_attr(const char*):stat failed "
              "on file: /nonexistent/os-release\n"
              "int COSInfoGather::gather_os_installed_time_by_file_attr(const char*) "
              "os.installDate = \n");
    EXPECT_EQ(gatherer.getResult().installDate, "");
}

namespace {

// A zeroed utmpx is filled and returned as raw bytes; strncpy with the full field size leaves no
// NUL when a value is as long as its field.
std::string UtmpRecord(short type, const char* user, const char* line, const char* host)
{
    struct utmpx rec;
    memset(&rec, 0, sizeof(rec));
    rec.ut_type = type;
    strncpy(rec.ut_user, user, sizeof(rec.ut_user));
    strncpy(rec.ut_line, line, sizeof(rec.ut_line));
    strncpy(rec.ut_host, host, sizeof(rec.ut_host));
    return std::string(reinterpret_cast<const char*>(&rec), sizeof(rec));
}

}  // namespace

TEST(MiscInfo, UtmpRecords)
{
    // 32 bytes fills ut_user on glibc, so the parser must stop at the field width rather than at a
    // NUL.
    std::string wide(32, 'w');  // a field filled to its width has no NUL
    std::string data = UtmpRecord(BOOT_TIME, "reboot", "~", "6.1.0-18-amd64") +
                       UtmpRecord(USER_PROCESS, "alice", "tty2", "") +
                       UtmpRecord(DEAD_PROCESS, "", "pts/1", "") +
                       UtmpRecord(USER_PROCESS, wide.c_str(), "pts/0", "10.0.0.5") +
                       UtmpRecord(USER_PROCESS, "alice", "tty2", "") + "partial";
    std::vector<std::string> users;
    CaptureStdout();
    // The data is five whole records plus the 7 bytes of "partial"; the return value is the count
    // of trailing bytes too short for a record, so 7.
    size_t rest = parse_utmp_records(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                     users);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(rest, 7u);
    // Only USER_PROCESS records yield users, as user(line)@host; the repeated alice record appears
    // twice, and the BOOT_TIME and DEAD_PROCESS records add nothing.
    EXPECT_EQ(users, (std::vector<std::string>{"alice(tty2)@", wide + "(pts/0)@10.0.0.5", "alice(tty2)@"}));
    // Every record prints its type and a separator line; only the user record prints a user line
    // between them.
    EXPECT_THAT(out, HasSubstr("type = 2\n----------------------\n"
                               "type = 7\nalice(tty2)@\n----------------------\n"
                               "type = 8\n----------------------\n"));
}

// The accounting file is read under the rooted /var/run/utmp, while the hostname comes from the
// real machine.
TEST(MiscInfo, GatherReadsTheRootedAccountingFileAndTheFrontEndUser)
{
    ScratchDir root;
    RootGuard guard(root.path());
    mkdir((root.path() + "/var").c_str(), 0755);
    mkdir((root.path() + "/var/run").c_str(), 0755);
    root.write("var/run/utmp", UtmpRecord(BOOT_TIME, "reboot", "~", "6.1.0-18-amd64") +
                                   UtmpRecord(USER_PROCESS, "alice", "tty2", "") +
                                   UtmpRecord(DEAD_PROCESS, "", "pts/1", ""));
    // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
    // NUL-terminated even when cut.
    char host[1025] = {0};
    gethostname(host, 1024);
    {
        LoaderGuard loader(&FrontEndAlice);
        CMiscellaneousInfo misc;
        CaptureStdout();
        EXPECT_EQ(CMiscInfoGather().gather(misc), 0);
        std::string out = GetCapturedStdout();
        EXPECT_EQ(misc.loginUsers, std::vector<std::string>{"alice(tty2)@"});
        EXPECT_EQ(misc.hostname, host);
        EXPECT_EQ(misc.UIowner, "alice");
        EXPECT_THAT(out, HasSubstr("CMiscInfoGather::getUIowner user = alice\n"));
        EXPECT_THAT(out, Not(HasSubstr("failed.")));
    }
    {
        // No front-end values and no accounting file.
        LoaderGuard loader(&NoFrontEnd);
        // Removing the accounting file makes the login-user step fail with a message, while gather
        // still returns 0.
        unlink((root.path() + "/var/run/utmp").c_str());
        CMiscellaneousInfo misc;
        CaptureStdout();
        EXPECT_EQ(CMiscInfoGather().gather(misc), 0);
        std::string out = GetCapturedStdout();
        EXPECT_TRUE(misc.loginUsers.empty());
        EXPECT_EQ(misc.UIowner, "root");
        EXPECT_EQ(misc.hostname, host);
        EXPECT_THAT(out, HasSubstr("failed to open: /var/run/utmp\nget login user failed.\n"));
        EXPECT_THAT(out, HasSubstr("CMiscInfoGather::getUIowner no user info, use root as default.\n"));
    }
}
