// SPDX-License-Identifier: Apache-2.0
// Installed software from rpm (dates in the %c form of two locales) and from
// dpkg-query (empty version, empty name, no date, a bad date), run through
// the gatherer with fake tools first on PATH.
#include "softwareInfo.h"

#include <gtest/gtest.h>
#include <langinfo.h>
#include <locale.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fakeTools.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using vyktest::EnvGuard;
using vyktest::FixturePath;
using vyktest::ScratchDir;
using vyktest::UtcGuard;

// glibc keeps the LOCPATH search list of a loaded locale for the life of the
// process; only these tests load locales through LOCPATH.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  // LeakSanitizer reads this string at start-up; each line is one suppression, matched against the
  // frames of a leaked allocation's stack.
  return "leak:__argz_add_sep\n";
}

namespace {

// The signature as printed, with the vector's allocator spelled out.
const std::string kRpmGather =
    "int CSoftwareInfoGather::gather_by_rpm(std::vector<CSoftwareInfo, "
    "std::allocator<CSoftwareInfo> >&)";
const std::string kDpkgLine = "int CDpkgQuerySwInfoParser::lineParser(const std::string&)";
const std::string kRpmLine = "int CRpmSwInfoParser::lineParser1(const std::string&)";
// The C locale's date-and-time format as nl_langinfo(D_T_FMT) returns it; a thread whose LC_TIME
// is back to C reports exactly this.
const char kCDateTimeFormat[] = "%a %b %e %H:%M:%S %Y";

struct Sw {
  std::string name, version, installDate, license;
};

// ASSERT_EQ on the size returns only from this helper, so the caller continues after a size
// mismatch but the field loop never indexes past the shorter list.
void ExpectSoftware(const std::vector<CSoftwareInfo>& out, const std::vector<Sw>& expected) {
  ASSERT_EQ(out.size(), expected.size());
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].name, expected[i].name) << i;
    EXPECT_EQ(out[i].version, expected[i].version) << i;
    EXPECT_EQ(out[i].installDate, expected[i].installDate) << i;
    EXPECT_EQ(out[i].license, expected[i].license) << i;
  }
}

struct Gathered {
  int result;
  std::vector<CSoftwareInfo> out;
  std::string trace;
};

// initial pre-fills the list so a test can check that a failed gather leaves the caller's records
// alone; stdout is captured only around the gather call.
Gathered Gather(size_t initial = 0) {
  Gathered g{0, std::vector<CSoftwareInfo>(initial), ""};
  CaptureStdout();
  g.result = CSoftwareInfoGather().gather(g.out);
  g.trace = GetCapturedStdout();
  return g;
}

TEST(SoftwareInfoGather, DpkgWhenRpmIsMissing) {
  UtcGuard utc;
  ScratchDir bin;
  bin.toolPrinting("dpkg-query", FixturePath("software/dpkg_query.txt"), 1);
  EnvGuard path("PATH", bin.path() + ":/usr/bin:/bin");
  // With LANG unset, no "switch locale" line is printed before the tools run.
  EnvGuard lang("LANG", nullptr);
  Gathered g = Gather();
  ASSERT_EQ(g.result, 0);
  // From the fixture, the config-files package, the line with an empty name and the unquoted line
  // are skipped; a record with an empty version and no date is kept, and a date that is not a
  // number leaves installDate empty but keeps the record.
  ExpectSoftware(g.out, {
                            {"adduser", "3.134", "2025-05-20T00:00:00", ""},
                            {"base-files", "12.4+deb12u11", "2025-05-20T00:00:00", ""},
                            {"bash", "5.2.15-2+b8", "2025-05-20T00:00:00", ""},
                            {"oldlib1", "", "", ""},                // empty version and date
                            {"tzdata", "2024a-0+deb12u1", "", ""},  // date not a number
                        });
  // The message below is expected four times in a row in the dpkg-query part of the trace.
  const std::string quotes = "failed to faind start or end '\"'.\n";
  // clang-format off
  const std::string expected =
      "rpm -qa --qf '\"%{NAME}\" \"%{VERSION}\" \"%{INSTALLTIME:date}\" \"%{LICENSE}\"\\n' "
      "is not available!\n" +
      kRpmGather + " try rpm tool failed.\n"
      "CSoftwareInfoGather::recover locale to C\n"
      "CSoftwareInfoGather::gather try rpm failed.\n"
      "dpkg-query in " + bin.path() + "\n" +
      kDpkgLine + " oldconf is not installed (config-files), skipped.\n" +
      kDpkgLine + " not found version\n" +
      kDpkgLine + " not found installaztion time.\n" +
      kDpkgLine + " not found name\n"
      "failed to parse < \"\"\t\"1.0\"\t\"1709647331\"\t\"installed\"\n > and skip it.\n" +
      quotes + quotes + quotes + quotes +
      kDpkgLine + " failed to parse < not a quoted line\n >\n"
      "failed to parse < not a quoted line\n > and skip it.\n" +
      kDpkgLine + " invalid installation time < 17096x >\n"
      "EOF\n"
      "CSoftwareInfoGather::gather try dpkg successfully.\n";
  // clang-format on
  EXPECT_EQ(g.trace, expected);
}

// The real dpkg-query on a small database: a removed package whose
// configuration is all that is left is not installed software.
TEST(SoftwareInfoGather, DpkgDatabaseWithRemovedPackage) {
  // The test needs the real dpkg-query, so it is skipped where the binary is absent.
  if (system("command -v dpkg-query >/dev/null 2>&1") != 0) GTEST_SKIP() << "no dpkg-query";
  UtcGuard utc;
  ScratchDir db;
  // Only the status file is copied; the empty info and updates directories complete the database
  // directory that DPKG_ADMINDIR points dpkg-query at below.
  std::filesystem::copy_file(FixturePath("software/dpkgdb/status"), db.path() + "/status");
  std::filesystem::create_directories(db.path() + "/info");
  std::filesystem::create_directories(db.path() + "/updates");
  ScratchDir bin;
  // The wrapper forwards every argument to the real binary, so PATH can hold only this directory
  // and rpm is never found.
  bin.tool("dpkg-query", "exec /usr/bin/dpkg-query \"$@\"");
  EnvGuard path("PATH", bin.path());
  EnvGuard admin("DPKG_ADMINDIR", db.path().c_str());
  Gathered g = Gather();
  ASSERT_EQ(g.result, 0) << g.trace;
  // Of the database's packages, only keepme is installed; goneconf has only its configuration left
  // and is skipped with a trace line.
  ExpectSoftware(g.out, {{"keepme", "1.2-3", "", ""}});
  EXPECT_NE(g.trace.find(kDpkgLine + " goneconf is not installed (config-files), skipped."),
            std::string::npos)
      << g.trace;
}

TEST(SoftwareInfoGather, RpmInTheCLocale) {
  ScratchDir bin;
  bin.toolPrinting("rpm", FixturePath("software/rpm_C.txt"));
  // The fake dpkg-query prints a "never" record; the expected list has no such record, which shows
  // dpkg is not consulted once rpm succeeds.
  bin.tool("dpkg-query", "echo '\"never\"\t\"1\"\t\"1\"\t\"installed\"'");
  EnvGuard path("PATH", bin.path() + ":/usr/bin:/bin");
  // The same four records are expected under every LANG case below.
  const std::vector<Sw> expected = {
      {"bash", "5.1.8", "2024-03-05T14:02:11", "GPLv3+"},
      {"gpg-pubkey", "3228467c", "2023-11-16T09:30:05", "pubkey"},
      {"filesystem", "3.16", "2024-01-01T00:00:00", "-"},  // present but empty
      {"tzdata", "2024a", "", "Public Domain"},            // "(none)" is no date
  };
  // An unset LANG prints no switch line, a LANG that names no locale prints a failed switch, and
  // the rpm dates still parse in every case because the fixture uses the C format.
  struct Case {
    const char* lang;
    std::string localeLine;
  } cases[] = {
      {"C", "CSoftwareInfoGather::switch locale to C\n"},
      {"xx_YY.bogus", "CSoftwareInfoGather::failed to switch locale to xx_YY.bogus\n"},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    EnvGuard lang("LANG", c.lang);
    Gathered g = Gather();
    ASSERT_EQ(g.result, 0);
    ExpectSoftware(g.out, expected);
    // clang-format off
    const std::string trace =
        c.localeLine +
        "rpm in " + bin.path() + "\n"
        "failed to format \"(none)\"\n"
        "failed to faind start or end '\"'.\n"
        "failed to faind start or end '\"'.\n" +
        kRpmLine + " failed to parse < \"truncated\" \"1.0\"\n >\n"
        "failed to parse < \"truncated\" \"1.0\"\n > and skip it.\n"
        "EOF\n"
        "CSoftwareInfoGather::recover locale to C\n"
        "CSoftwareInfoGather::gather try rpm successfully.\n";
    // clang-format on
    EXPECT_EQ(g.trace, trace) << (c.lang ? c.lang : "(unset)");
  }
}

// A fake rpm that exits 0 with no output counts as a failed method ("rpm lists no package"), so
// the gatherer goes on to dpkg-query.
TEST(SoftwareInfoGather, EmptyRpmDatabaseFallsBackToDpkg) {
  UtcGuard utc;
  ScratchDir bin;
  bin.tool("rpm", "exit 0");
  bin.tool("dpkg-query", "echo '\"bash\"\t\"5.2.15-2+b8\"\t\"1709647331\"\t\"installed\"'");
  EnvGuard path("PATH", bin.path() + ":/usr/bin:/bin");
  EnvGuard lang("LANG", nullptr);
  Gathered g = Gather();
  ASSERT_EQ(g.result, 0);
  ExpectSoftware(g.out, {{"bash", "5.2.15-2+b8", "2024-03-05T14:02:11", ""}});
  EXPECT_NE(g.trace.find(kRpmGather + " rpm lists no package.\n"), std::string::npos) << g.trace;
  EXPECT_NE(g.trace.find("CSoftwareInfoGather::gather try rpm failed.\n"
                         "dpkg-query in "),
            std::string::npos)
      << g.trace;
}

// With neither tool on PATH, gather returns -1 and the three pre-filled records stay.
TEST(SoftwareInfoGather, NeitherToolLeavesListUntouched) {
  ScratchDir bin;
  EnvGuard path("PATH", bin.path());
  Gathered g = Gather(3);
  EXPECT_EQ(g.result, -1);
  EXPECT_EQ(g.out.size(), 3u);
  EXPECT_NE(g.trace.find("CSoftwareInfoGather::gather all method failed.\n"), std::string::npos);
}

// Dates far out of range and fields that are not UTF-8, straight through the
// line parsers: the record is kept, the date left empty, bad bytes become '?'.
TEST(SoftwareLineParsers, OutOfRangeDatesAndBytesThatAreNotUtf8) {
  // UTC makes epoch 253402300799 render as 9999-12-31T23:59:59 and epoch 0 as 1970-01-01T00:00:00.
  UtcGuard utc;
  EnvGuard lang("LANG", nullptr);
  CDpkgQuerySwInfoParser dpkg;
  CRpmSwInfoParser rpm;
  CaptureStdout();
  // Each of these lines is accepted with result 0 even when its date cannot be rendered; the trace
  // and the records below show how each date was treated.
  for (const char* line : {"\"a\"\t\"1\"\t\"67768036191676799\"\t\"installed\"\n",
                           "\"b\"\t\"1\"\t\"-1\"\t\"installed\"\n",
                           "\"c\"\t\"1\"\t\"253402300800\"\t\"installed\"\n",
                           "\"d\"\t\"1\"\t\"253402300799\"\t\"installed\"\n",
                           "\"e\xFF\xFE\"\t\"1\xC3\"\t\"0\"\t\"installed\"\n"})
    EXPECT_EQ(dpkg.lineParser(line), 0) << line;
  // The year 1000 date leaves installDate empty; in the license, the valid four-byte sequence is
  // kept and the lone byte 0x80 becomes '?'.
  EXPECT_EQ(rpm.lineParser1("\"p\" \"2\" \"Tue Mar  5 14:02:11 1000\" \"GPL \xF0\x9F\x92\xA5 \x80\"\n"), 0);
  const std::string trace = GetCapturedStdout();
  ExpectSoftware(dpkg.getResult(), {
                                       {"a", "1", "", ""},
                                       {"b", "1", "", ""},  // reported as no number
                                       {"c", "1", "", ""},  // year 10000
                                       {"d", "1", "9999-12-31T23:59:59", ""},
                                       {"e??", "1?", "1970-01-01T00:00:00", ""},
                                   });
  ExpectSoftware(rpm.getResult(), {{"p", "2", "", "GPL \xF0\x9F\x92\xA5 ?"}});
  EXPECT_NE(trace.find(kDpkgLine + " invalid installation time < -1 >\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(kDpkgLine + " bytes that are not UTF-8 replaced by '?' in < e?? >\n"), std::string::npos);
}

// A German locale compiled into a scratch directory (LOCPATH), so the test
// needs no locale installed on the machine.
class GermanLocale : public testing::Test {
 protected:
  // The locale is compiled once for the whole suite into a scratch directory; s_ok records whether
  // localedef succeeded.
  static void SetUpTestSuite() {
    s_dir = new ScratchDir;
    std::string cmd = "localedef -i de_DE -f UTF-8 '" + s_dir->path() + "/de_DE.UTF-8' 2>&1";
    s_ok = system(cmd.c_str()) == 0;
  }
  // Deleting the ScratchDir removes the compiled locale after the last test of the suite.
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  // Every test in the suite is skipped when the locale could not be built, since each one points
  // LOCPATH at it.
  void SetUp() override {
    if (!s_ok) GTEST_SKIP() << "localedef could not build de_DE.UTF-8 (package locales)";
  }
  static ScratchDir* s_dir;
  static bool s_ok;
};
ScratchDir* GermanLocale::s_dir = nullptr;
bool GermanLocale::s_ok = false;

// The fake rpm touches "started", waits until "go" exists and then prints dates in the German
// format; while it waits, the gatherer has its locale switch on.
TEST_F(GermanLocale, RpmDatesParsedUnderLangOnThisThreadOnly) {
  EnvGuard locpath("LOCPATH", s_dir->path());
  EnvGuard lang("LANG", "de_DE.UTF-8");
  ScratchDir bin;
  // rpm waits, so the other thread can look at its locale while the switch is on
  bin.tool("rpm", "touch '" + bin.path() + "/started'\nwhile [ ! -e '" + bin.path() +
                      "/go' ]; do sleep 0.01; done\ncat '" + FixturePath("software/rpm_de_DE.txt") +
                      "'");
  EnvGuard path("PATH", bin.path() + ":/usr/bin:/bin");

  Gathered g;
  // g is written only by the gatherer thread and read only after join.
  std::thread gatherer([&g] { g = Gather(); });
  // The poll waits at most 3000 × 10 ms, about 30 s, for rpm to start before the main thread
  // checks its own locale.
  for (int i = 0; i < 3000 && !std::filesystem::exists(bin.path() + "/started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The main thread still sees the C date format and LC_TIME "C" while the gatherer is switched to
  // de_DE, so the switch affects only the gathering thread.
  EXPECT_STREQ(nl_langinfo(D_T_FMT), kCDateTimeFormat);
  EXPECT_STREQ(setlocale(LC_TIME, nullptr), "C");
  // Creating "go" lets the fake rpm print its output and exit.
  vyktest::ScratchDir::touch(bin.path() + "/go");
  gatherer.join();

  ASSERT_EQ(g.result, 0) << g.trace;
  ExpectSoftware(g.out, {
                            {"bash", "5.1.8", "2024-03-05T14:02:11", "GPLv3+"},
                            {"gpg-pubkey", "3228467c", "2023-11-16T09:30:05", "pubkey"},
                        });
  // rfind at position 0 checks that the trace begins with the switch line.
  EXPECT_EQ(g.trace.rfind("CSoftwareInfoGather::switch locale to de_DE.UTF-8\n", 0), 0u) << g.trace;
  EXPECT_NE(g.trace.find("CSoftwareInfoGather::recover locale to C\n"), std::string::npos);
}

// The C-format dates from the fixture do not parse under de_DE, yet all four records are kept, and
// afterwards this thread's date format is C again.
TEST_F(GermanLocale, RecoversTheThreadLocale) {
  EnvGuard locpath("LOCPATH", s_dir->path());
  EnvGuard lang("LANG", "de_DE.UTF-8");
  ScratchDir bin;
  bin.toolPrinting("rpm", FixturePath("software/rpm_C.txt"));  // dates of another locale
  EnvGuard path("PATH", bin.path() + ":/usr/bin:/bin");
  Gathered g = Gather();
  EXPECT_EQ(g.result, 0);
  ASSERT_EQ(g.out.size(), 4u);
  EXPECT_EQ(g.out[0].installDate, "");  // a C date does not parse under de_DE
  EXPECT_NE(g.trace.find("failed to format \"Tue Mar  5 14:02:11 2024\"\n"), std::string::npos);
  EXPECT_STREQ(nl_langinfo(D_T_FMT), kCDateTimeFormat);
}

}  // namespace
