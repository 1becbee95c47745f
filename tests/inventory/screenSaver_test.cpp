// SPDX-License-Identifier: Apache-2.0
// Screen-saver settings of the desktop user: the gsettings line parsers on
// captured output, and the whole gatherer with fake sudo and gsettings first
// on PATH that print the captured output and log their arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CfgFile.h"
#include "RootedPath.h"
#include "fakeTools.h"
#include "systemMiscInfo.h"

using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using vyktest::CwdGuard;
using vyktest::EnvGuard;
using vyktest::FixturePath;
using vyktest::ReadFixture;
using vyktest::RootGuard;
using vyktest::Lines;
using vyktest::ScratchDir;

namespace {

// Feeds text to a parser's popenParser as if it were a command's output and captures what parsing
// prints. The copy gives fmemopen a writable buffer that lives until fp is closed.
template <class Parser>
int Parse(Parser& parser, const std::string& text, std::string* out = nullptr)
{
    std::string copy = text;
    // fmemopen refuses a zero-sized buffer; an empty stream is a file at its end.
    FILE* fp = copy.empty() ? fopen("/dev/null", "r") : fmemopen(copy.data(), copy.size(), "r");
    CaptureStdout();
    // popenParser reads fp to its end; its return value is passed through unchanged.
    int rc = parser.popenParser(fp);
    std::string printed = GetCapturedStdout();
    fclose(fp);
    if (out) *out = printed;
    return rc;
}


}  // namespace

// Tokens split on whitespace; a single-quoted value stays one token without its quotes, an empty
// quoted value gives no token, an unclosed quote runs to the end, and only the first line is read.
TEST(ScreenSaverParsers, SplitLine)
{
    struct Case {
        const char* line;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"org.gnome.desktop.screensaver picture-uri 'file:///a b.png'\n",
         {"org.gnome.desktop.screensaver", "picture-uri", "file:///a b.png"}},
        {"org.gnome.desktop.screensaver lock-delay uint32 0\n",
         {"org.gnome.desktop.screensaver", "lock-delay", "uint32", "0"}},
        {"org.mate.screensaver logout-command ''\n", {"org.mate.screensaver", "logout-command"}},
        {"  a   b  \nc d", {"a", "b"}},  // stops at the first line end
        {"k v 'open to the end", {"k", "v", "open to the end"}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(split_screen_saver_info_line(c.line), c.tokens) << c.line;
}

// Each captured gsettings listing goes to its family's parser; an empty expected field is one that
// family's schema does not set. Every parse echoes lines prefixed "LINE:" and ends with "EOF".
TEST(ScreenSaverParsers, CapturedOutputOfEachFamily)
{
    struct Case {
        const char* fixture;
        CGsettingsLineParser* parser;
        const char* active;
        const char* needLogin;
        const char* idelTime;
    };
    CFedoraScreenSaverInfoParser gnome;
    CKylinScreenSaverInfoParser ukui;
    // The same parser class built with an explicit option string; getOpt returns the gsettings
    // arguments a parser is meant for.
    CKylinScreenSaverInfoParser mate("list-recursively org.mate.screensaver");
    CKylinSessionInfoParser session;
    CUosScreenSaverInfoParser uos, uosOff;
    const Case cases[] = {
        {"gsettings/fedora/org.gnome.desktop.screensaver.txt", &gnome, "false", "true", "300"},
        {"gsettings/kylin-ukui/org.ukui.screensaver.txt", &ukui, "true", "true", ""},
        {"gsettings/kylin-mate/org.mate.screensaver.txt", &mate, "false", "false", ""},
        {"gsettings/kylin-ukui/org.mate.session.txt", &session, "", "", "300"},  // minutes
        {"gsettings/uos/com.deepin.dde.power.txt", &uos, "true", "", "600"},
        {"gsettings/uos-off/com.deepin.dde.power.txt", &uosOff, "", "", "0"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(Parse(*c.parser, ReadFixture(c.fixture), &out), 0) << c.fixture;
        EXPECT_EQ(c.parser->getResult().active, c.active) << c.fixture;
        EXPECT_EQ(c.parser->getResult().needLogin, c.needLogin) << c.fixture;
        EXPECT_EQ(c.parser->getResult().idelTime, c.idelTime) << c.fixture;
        std::vector<std::string> lines = Lines(out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "EOF");
        // rfind from position 0 tests that the first line starts with "LINE:".
        EXPECT_EQ(lines.front().rfind("LINE:", 0), 0u) << c.fixture;
    }
    EXPECT_EQ(gnome.getOpt(), "list-recursively org.gnome.desktop.screensaver");
    EXPECT_EQ(ukui.getOpt(), "list-recursively org.ukui.screensaver");
    EXPECT_EQ(session.getOpt(), "list-recursively org.mate.session");
    EXPECT_EQ(uos.getOpt(), "list-recursively com.deepin.dde.power");
}

TEST(ScreenSaverParsers, EdgeValues)
{
    CKylinScreenSaverInfoParser empty;
    std::string out;
    // Empty output makes the parser fail with -1 and print that it got no result.
    EXPECT_EQ(Parse(empty, "", &out), -1);  // gsettings printed nothing
    EXPECT_EQ(out, "EOF\nkylin cannot get result\n");

    struct Case {
        const char* line;
        const char* idelTime;
    };
    // The session idle-delay is multiplied by 60, so -2 becomes -120; a value that is not a
    // number, or is too large, becomes "0".
    for (const Case& c : {Case{"org.mate.session idle-delay many\n", "0"},
                          Case{"org.mate.session idle-delay 99999999999\n", "0"},
                          Case{"org.mate.session idle-delay -2\n", "-120"}}) {
        CKylinSessionInfoParser session;
        EXPECT_EQ(Parse(session, c.line), 0);
        EXPECT_EQ(session.getResult().idelTime, c.idelTime) << c.line;
    }
    // A lock-delay without its type annotation has no fourth token.
    CFedoraScreenSaverInfoParser gnome;
    // Without the "uint32" token the value is the third token, not the fourth, so idelTime stays
    // empty.
    Parse(gnome, "org.gnome.desktop.screensaver lock-delay 5\n");
    EXPECT_EQ(gnome.getResult().idelTime, "");
}

namespace {

// A plain function pointer cannot capture, so the loader reads the user and home from these
// globals, which run sets before installing it.
std::string s_user;
std::string s_home;

// Returns 0 when no user is set, which sends the gatherer to its defaults; otherwise it fills USER
// and, if given, HOME, and returns 1.
int FrontEndValues(CCfgFile& cfg)
{
    if (s_user.empty()) return 0;
    cfg.SetValue("USER", s_user);
    if (!s_home.empty()) cfg.SetValue("HOME", s_home);
    return 1;
}

// One gatherer run against a system root, with fake sudo and gsettings that
// print the captured output of one desktop and log their arguments
// (tab-separated, one run per line).
struct GatherRun {
    CScreenSaverInfo info;
    std::string out;
    // One log line per fake run: tool name, then each argument after a tab.
    std::vector<std::string> calls;
};

class FakeDesktop {
public:
    FakeDesktop()
    {
        // Shell prefix that appends the tool's basename and each argument, tab-separated, to the
        // log; an argument with spaces or quotes stays one field.
        const std::string logArgs =
            "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf '\\t%s' \"$a\"; done;"
            " printf '\\n'; } >> \"$VYK_TEST_TOOL_LOG\"\n";
        // Fake sudo accepts only "-u USER -H ...", else exits 1; it drops those three words and
        // execs the rest, so the gsettings it runs logs its own line after sudo's.
        m_bin.tool("sudo", logArgs +
                               "[ \"$1\" = -u ] && [ \"$3\" = -H ] || exit 1\n"
                               "shift 3\n"
                               "exec \"$@\"");
        // Fake gsettings prints SCHEMA.txt from the desktop's fixture directory for
        // list-recursively; otherwise it reports no such schema on stderr and exits 1.
        m_bin.tool("gsettings", logArgs +
                                    "f=\"$VYK_TEST_GSETTINGS_DIR/$2.txt\"\n"
                                    "[ \"$1\" = list-recursively ] && [ -f \"$f\" ] && exec /bin/cat \"$f\"\n"
                                    "echo \"No such schema \\\"$2\\\"\" >&2\n"
                                    "exit 1");
        m_log = m_bin.path() + "/calls.log";
    }

    // PATH holds only the scratch directory, so a removed tool cannot be found at all.
    void removeTool(const char* name) { unlink((m_bin.path() + "/" + name).c_str()); }

    GatherRun run(const std::string& osRoot, const std::string& desktop, const std::string& user,
            const std::string& home = "")
    {
        // Removing the old log makes calls reflect this run alone.
        unlink(m_log.c_str());
        s_user = user;
        s_home = home;
        // The previous loader is kept and restored after the run.
        FrontEndProcInfoLoader old = SetFrontEndProcInfoLoader(&FrontEndValues);
        GatherRun result;
        {
            // Files the gatherer reads, such as the OS release and the per-user config, are looked
            // up under this fixture root.
            RootGuard root(FixturePath("osrelease/" + osRoot));
            // Only the fakes: a real sudo must never run.
            EnvGuard path("PATH", m_bin.path());
            EnvGuard log("VYK_TEST_TOOL_LOG", m_log);
            EnvGuard dir("VYK_TEST_GSETTINGS_DIR", FixturePath("gsettings/" + desktop));
            // A command run by mistake with a relative path would write into the scratch
            // directory, where UserNameReachesSudoAsOneArgument looks for it.
            CwdGuard cwd(m_bin.path());
            CaptureStdout();
            // gather returns 0 even when it falls back to fixed values.
            EXPECT_EQ(CScreenSaverInfoGather().gather(result.info), 0);
            result.out = GetCapturedStdout();
        }
        // The guards are gone by now, so the log is read with the real environment restored.
        SetFrontEndProcInfoLoader(old);
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);) result.calls.push_back(line);
        return result;
    }

    const std::string& bin() const { return m_bin.path(); }

private:
    ScratchDir m_bin;
    std::string m_log;
};

// Expected log line of the sudo run; the gsettings it execs logs the line GsettingsCall builds.
std::string SudoCall(const std::string& user, const std::string& schema)
{
    return "sudo\t-u\t" + user + "\t-H\tgsettings\tlist-recursively\t" + schema;
}

std::string GsettingsCall(const std::string& schema)
{
    return "gsettings\tlist-recursively\t" + schema;
}

}  // namespace

TEST(ScreenSaverGather, EachDesktopFamily)
{
    FakeDesktop desktop;
    struct Case {
        const char* what;
        const char* osRoot;
        const char* desktop;
        const char* active;
        const char* needLogin;
        const char* idelTime;
        std::vector<std::string> schemas;  // gsettings runs, in order
    };
    // An empty schema list means the OS name is not recognised and no command runs; a schema
    // missing from the fixture makes gsettings fail, and when none succeed all three fields become
    // "Unknown".
    const Case cases[] = {
        {"Fedora (NAME without quotes)", "fedora32", "fedora", "false", "true", "300",
         {"org.gnome.desktop.screensaver"}},
        {"Kylin with UKUI", "kylin-v10", "kylin-ukui", "true", "true", "300",
         {"org.ukui.screensaver", "org.mate.session"}},
        {"Kylin where UKUI prints nothing falls back to MATE", "kylin-v10", "kylin-mate", "false",
         "false", "600", {"org.ukui.screensaver", "org.mate.screensaver", "org.mate.session"}},
        {"Kylin with neither schema falls back to fixed values", "kylin-v10", "uos", "Unknown",
         "Unknown", "Unknown", {"org.ukui.screensaver", "org.mate.screensaver"}},
        {"a NAME of two words is no known family", "fedora36", "fedora", "Unknown", "Unknown",
         "Unknown", {}},
        {"a system only named by /etc/issue", "kylin-issue", "kylin-ukui", "Unknown", "Unknown",
         "Unknown", {}},
    };
    for (const Case& c : cases) {
        GatherRun run = desktop.run(c.osRoot, c.desktop, "alice");
        EXPECT_EQ(run.info.active, c.active) << c.what;
        EXPECT_EQ(run.info.needLogin, c.needLogin) << c.what;
        EXPECT_EQ(run.info.idelTime, c.idelTime) << c.what;
        std::vector<std::string> expected;
        for (const std::string& schema : c.schemas) {
            expected.push_back(SudoCall("alice", schema));
            expected.push_back(GsettingsCall(schema));
        }
        EXPECT_EQ(run.calls, expected) << c.what;
    }

    // The fallback run again, to check its messages: the first launch fails and the second one is
    // tried.
    GatherRun mate = desktop.run("kylin-v10", "kylin-mate", "alice");
    EXPECT_THAT(mate.out,
                HasSubstr("CScreenSaverInfoGather::gather_by_gsettings osname = \"Kylin\"\n"));
    EXPECT_THAT(mate.out, HasSubstr("CScreenSaverInfoGather::gather_by_gsettings_for_kylin user = alice\n"));
    EXPECT_THAT(mate.out, HasSubstr("CScreenSaverInfoGather::gather_by_gsettings_for_kylin "
                                    "CPopenLauncher::launch 1 failed and try 2.\n"));
    EXPECT_THAT(mate.out, HasSubstr("CScreenSaverInfoGather::gather_by_all_method try gsettings successfully.\n"));

    // An unknown name fails the gsettings method, and the fixed-value method then succeeds.
    GatherRun none = desktop.run("fedora36", "fedora", "alice");
    EXPECT_THAT(none.out, HasSubstr("CScreenSaverInfoGather::gather_by_gsettings not support osname "
                                    "\"Fedora Linux\"\n"
                                    "CScreenSaverInfoGather::gather_by_all_method try gsettings failed.\n"
                                    "CScreenSaverInfoGather::gather_by_all_method try fake successfully.\n"));
}

TEST(ScreenSaverGather, UosReadsTheLockSettingFromTheUsersHome)
{
    FakeDesktop desktop;
    GatherRun withHome = desktop.run("uos20", "uos", "alice", "/home/alice");
    EXPECT_EQ(withHome.info.active, "true");
    EXPECT_EQ(withHome.info.idelTime, "600");
    // needLogin comes from the config file in the given home under the fixture root, not from
    // gsettings.
    EXPECT_EQ(withHome.info.needLogin, "true");  // lockScreenAtAwake
    EXPECT_EQ(withHome.calls, (std::vector<std::string>{SudoCall("alice", "com.deepin.dde.power"),
                                                         GsettingsCall("com.deepin.dde.power")}));
    EXPECT_THAT(withHome.out, HasSubstr("CScreenSaverInfoGather::gather_by_gsettings_for_uos home = /home/alice\n"));

    // Without front-end values: run as root, home /home/root, no settings file.
    GatherRun asRoot = desktop.run("uos20", "uos-off", "");
    EXPECT_EQ(asRoot.info.active, "");
    EXPECT_EQ(asRoot.info.idelTime, "0");
    EXPECT_EQ(asRoot.info.needLogin, "false");
    ASSERT_FALSE(asRoot.calls.empty());
    EXPECT_EQ(asRoot.calls[0], SudoCall("root", "com.deepin.dde.power"));
    EXPECT_THAT(asRoot.out, HasSubstr("CScreenSaverInfoGather::gather_by_gsettings_for_uos no user info, "
                                      "use root as default.\n"));
    EXPECT_THAT(asRoot.out, HasSubstr("CScreenSaverInfoGather::gather_by_gsettings_for_uos no home info, "
                                      "use /home/root as default.\n"));
    EXPECT_THAT(asRoot.out, HasSubstr("CScreenSaverInfoGather::gather_by_gsettings_for_uos failed to load " +
                                      FixturePath("osrelease/uos20") +
                                      "/home/root/.config/deepin/deepin-screensaver.conf\n"));
}

TEST(ScreenSaverGather, UserNameReachesSudoAsOneArgument)
{
    FakeDesktop desktop;
    // Names with quotes, a semicolon, command substitution and a space must reach sudo as one
    // argument, and no shell may act on them.
    for (const std::string user : {"o'brien", "eve; touch pwned", "$(touch pwned)", "a b"}) {
        GatherRun run = desktop.run("fedora32", "fedora", user);
        ASSERT_FALSE(run.calls.empty()) << user;
        EXPECT_EQ(run.calls[0], SudoCall(user, "org.gnome.desktop.screensaver")) << user;
        EXPECT_EQ(run.info.needLogin, "true") << user;
        // A nonzero result from access means no pwned file was created.
        EXPECT_NE(access((desktop.bin() + "/pwned").c_str(), F_OK), 0) << user;
    }
}

TEST(ScreenSaverGather, MissingSudoFallsBackToFixedValues)
{
    FakeDesktop desktop;
    desktop.removeTool("sudo");
    GatherRun run = desktop.run("fedora32", "fedora", "alice");
    EXPECT_EQ(run.info.active, "Unknown");
    EXPECT_EQ(run.info.needLogin, "Unknown");
    EXPECT_EQ(run.info.idelTime, "Unknown");
    // Without sudo nothing runs, so the log is empty and the fixed values are used.
    EXPECT_TRUE(run.calls.empty());
    EXPECT_THAT(run.out, HasSubstr("CScreenSaverInfoGather::gather_by_gsettings_for_fedora "
                                   "CPopenLauncher::launch failed.\n"));
}
