// SPDX-License-Identifier: Apache-2.0
// Encoding conversion, XML escaping, the 128-bit counter, file and time
// helpers, and the front-end value store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ace/Guard_T.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "VykAgentCommon.h"
#include "VykAgentUtil.h"
#include "VykGlobalData.h"
#include "../platform/PlatformTestUtil.h"

namespace {

using Converter = int (*)(const char*, int, char*&, int&);

struct ConvCase {
  const char* what;
  Converter fn;
  std::string in;
  int rc;
  std::string out;  // expected bytes when rc == 0
};

// Runs one converter and returns its output as a string: the array the converter hands back is
// owned and released here even when rc is non-zero, but the bytes are returned only on success; on
// failure the result is empty and rc carries the code.
std::string Convert(Converter fn, const std::string& in, int& rc) {
  char* out = nullptr;
  int outLen = -1;
  rc = fn(in.data(), static_cast<int>(in.size()), out, outLen);
  std::unique_ptr<char[]> owner(out);
  if (rc != 0) return std::string();
  EXPECT_NE(out, nullptr);
  return std::string(out, outLen);
}

TEST(Charset, ConversionTable) {
  const std::string zhGbk = "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4";  // 中文测试
  const std::string zhUtf8 = "\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95";
  const ConvCase cases[] = {
      {"Chinese to GBK", UTF8ToGBK, zhUtf8, 0, zhGbk},
      {"Chinese from GBK", GBKToUTF8, zhGbk, 0, zhUtf8},
      {"ASCII is unchanged", UTF8ToGBK, "Host-01 <x>", 0, "Host-01 <x>"},
      {"ASCII is unchanged back", GBKToUTF8, "Host-01 <x>", 0, "Host-01 <x>"},
      {"an embedded NUL is kept, none is added", GBKToUTF8, std::string("a\0b", 3), 0,
       std::string("a\0b", 3)},
      {"empty input gives empty output", UTF8ToGBK, "", 0, ""},
      {"mixed text", UTF8ToGBK, "PC-" + zhUtf8 + "-7", 0, "PC-" + zhGbk + "-7"},
      {"byte 0xFF is not UTF-8", UTF8ToGBK, "ab\xFF", -4, ""},
      {"a character GBK lacks", UTF8ToGBK, "\xF0\x9F\x98\x80", -4, ""},
      {"GBK text cut inside a character", GBKToUTF8, "\xD6\xD0\xCE", -4, ""},
      {"invalid GBK lead byte", GBKToUTF8, "\xFF\xFF", -4, ""},
      // The form for XML text: nothing in the content can make it fail.
      {"XML: Chinese as plain GBK", UTF8ToGBKXml, "<a>" + zhUtf8 + "</a>", 0, "<a>" + zhGbk + "</a>"},
      {"XML: a character GBK lacks becomes a reference", UTF8ToGBKXml, "a\xF0\x9F\x92\xA5" "b\xED\x95\x9C", 0,
       "a&#x1F4A5;b&#xD55C;"},
      {"XML: bytes that are not UTF-8 become '?'", UTF8ToGBKXml, "ab\xFF\xFE" "c", 0, "ab?\?c"},
      {"XML: overlong, surrogate, U+FFFF, cut short", UTF8ToGBKXml,
       "\xC0\xAF|\xED\xA0\x80|\xEF\xBF\xBF|\xE4\xB8", 0, "?\?|?\?\?|?|?\?"},
      {"XML: the terminating zero is kept", UTF8ToGBKXml, std::string("x\xE2\x9C\x93\0", 5), 0,
       std::string("x&#x2713;\0", 10)},
  };
  // The output is compared only for cases expected to succeed, since Convert returns an empty
  // string on any failure.
  for (const ConvCase& c : cases) {
    int rc = 1;
    std::string out = Convert(c.fn, c.in, rc);
    EXPECT_EQ(rc, c.rc) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(out, c.out) << c.what;
    }
  }
}

// On failure the converter still hands over an array holding what was converted before the bad
// byte: here "ok" of "ok\xFF", so outLen is 2 and the caller must delete[] it.
TEST(Charset, FailureStillHandsOverTheArray) {
  char* out = nullptr;
  int outLen = -1;
  EXPECT_EQ(UTF8ToGBK("ok\xFF", 3, out, outLen), -4);
  ASSERT_NE(out, nullptr);  // the caller releases it
  EXPECT_EQ(outLen, 2);
  EXPECT_EQ(std::string(out, outLen), "ok");
  delete[] out;
}

// Every double-byte GBK character at once: UTF-8 needs at most 3 bytes for
// 2, so the first array of twice the input always suffices.
TEST(Charset, WholeGbkRepertoireFitsTwiceTheInput) {
  // Collects every lead/trail pair that GBKToUTF8 accepts on its own; pairs that fail are left
  // out, so the joined string holds only convertible characters.
  std::string all;
  for (int lead = 0x81; lead <= 0xFE; ++lead)
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      // A trail byte of 0x7F is skipped and never tried.
      if (trail == 0x7F) continue;
      std::string ch{static_cast<char>(lead), static_cast<char>(trail)};
      int rc = 0;
      Convert(GBKToUTF8, ch, rc);
      if (rc == 0) all += ch;
    }
  // Guards against the filter having dropped most of the repertoire, which would make the size
  // check below meaningless.
  ASSERT_GT(all.size(), 40000u);
  int rc = 1;
  std::string utf8 = Convert(GBKToUTF8, all, rc);
  ASSERT_EQ(rc, 0);
  // Holds the bound the comment above states: 2 GBK bytes become at most 3 UTF-8 bytes, so the
  // output never exceeds twice the input.
  EXPECT_LE(utf8.size(), 2 * all.size());
  // The round trip must give back exactly the collected bytes.
  std::string back = Convert(UTF8ToGBK, utf8, rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(back, all);
}

// References are longer than the characters: the array grows, the text
// reads back through GBKToUTF8 with the references in place.
TEST(Charset, XmlFormGrowsForReferences) {
  std::string in, refs;
  for (int i = 0; i < 3000; ++i) {
    in += "\xF0\x9F\x92\xA5\xE4\xB8\xAD";  // U+1F4A5 and 中
    refs += "&#x1F4A5;\xE4\xB8\xAD";
  }
  int rc = 1;
  std::string gbk = Convert(UTF8ToGBKXml, in, rc);
  ASSERT_EQ(rc, 0);
  // Each repetition gives "&#x1F4A5;" (9 bytes) plus the 2-byte GBK form of the second character,
  // 11 bytes, so 3000 repetitions give 33000 bytes, far more than twice the GBK-sized start.
  EXPECT_EQ(gbk.size(), 3000u * 11);
  // The references are plain ASCII, so GBKToUTF8 keeps them and only turns the GBK character back
  // into UTF-8.
  EXPECT_EQ(Convert(GBKToUTF8, gbk, rc), refs);
  EXPECT_EQ(rc, 0);
}

TEST(Utf8, ReplaceInvalidSequences) {
  const struct {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"ASCII", "abc", "abc"},
      {"two to four bytes kept", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x92\xA5\xF4\x8F\xBF\xBF",
       "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x92\xA5\xF4\x8F\xBF\xBF"},
      {"lone continuation", "\x80x", "?x"},
      {"FF FE", "\xFF\xFE", "?\?"},
      {"overlong two and three bytes", "\xC0\xAF\xE0\x80\xAF", "?\?\?\?\?"},
      {"surrogate", "\xED\xA0\x80", "?\?\?"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80\xF5", "?\?\?\?\?"},
      {"cut short by ASCII and by the end", "\xE4\xB8" "A\xE4", "?\?A?"},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    // ReplaceInvalidUTF8 reports true exactly when it changed the text, and each rejected byte
    // becomes one '?': "\xE4\xB8" cut by "A" gives two.
    EXPECT_EQ(ReplaceInvalidUTF8(text), c.in != c.out) << c.what;
    EXPECT_EQ(text, c.out) << c.what;
  }
  unsigned int cp = 0;
  // UTF8SeqLen gives the length of a complete sequence and its code point; a sequence cut short by
  // the given length, or no bytes at all, gives 0.
  EXPECT_EQ(UTF8SeqLen(reinterpret_cast<const unsigned char*>("\xF0\x9F\x92\xA5"), 4, &cp), 4u);
  EXPECT_EQ(cp, 0x1F4A5u);
  EXPECT_EQ(UTF8SeqLen(reinterpret_cast<const unsigned char*>("\xF0\x9F\x92\xA5"), 3, &cp), 0u);
  EXPECT_EQ(UTF8SeqLen(reinterpret_cast<const unsigned char*>(""), 0, &cp), 0u);
}

TEST(XmlEscape, Table) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
      {"tab\there\nline", "tab here line"},
      {std::string("\x01\x1F\x20\x7F", 4), std::string("  \x20\x7F", 4)},
      {"\xE4\xB8\xAD&\xD6\xD0", "\xE4\xB8\xAD&amp;\xD6\xD0"},  // bytes >= 0x80 untouched
      {"&amp;", "&amp;amp;"},                                   // no double-escape check
  };
  for (const auto& c : cases) {
    // The std::string and const char* overloads must agree; control bytes below 0x20 become spaces
    // while 0x7F and bytes from 0x80 are kept.
    EXPECT_EQ(ShiftStringForXmlFine(c.in), c.out) << c.in;
    EXPECT_EQ(ShiftStringForXmlFine(c.in.c_str()), c.out) << c.in;
  }
  // A null pointer gives an empty string.
  EXPECT_EQ(ShiftStringForXmlFine(static_cast<const char*>(nullptr)), "");
  // Through the std::string overload an embedded NUL is a control byte and becomes a space; the
  // const char* form would stop at it.
  EXPECT_EQ(ShiftStringForXmlFine(std::string("a\0b", 3)), "a b");
}

TEST(Counter128, CarriesIntoHighWord) {
  const struct {
    ULONG high, low, wantHigh, wantLow;
  } cases[] = {
      {5, ~0UL, 6, 0},
      {0, 0, 0, 1},
      {7, ~0UL - 1, 7, ~0UL},
      {~0UL, ~0UL, 0, 0},  // the whole value wraps
  };
  for (const auto& c : cases) {
    ULONG high = c.high, low = c.low;
    // Adds one to low and carries into high only when low wraps from ~0UL to 0; with both words at
    // ~0UL the pair wraps to 0, 0.
    utl_AddLonglongByOne(high, low);
    EXPECT_EQ(high, c.wantHigh);
    EXPECT_EQ(low, c.wantLow);
  }
}

TEST(FileHelpers, ExistenceSizeAndCreation) {
  ScratchDir scratch;
  const std::string dir = scratch.path();
  const std::string file = dir + "/f.txt";
  // An absent file gives 0 from fileExist and -1 from getFileSize.
  EXPECT_EQ(fileExist(file.c_str()), 0);
  EXPECT_EQ(getFileSize(file.c_str()), -1);
  WriteFile(file, "12345");
  EXPECT_EQ(fileExist(file.c_str()), 1);
  EXPECT_EQ(getFileSize(file.c_str()), 5);
  // directoryExist is 0 for a plain file and 1 for a directory.
  EXPECT_EQ(directoryExist(file.c_str()), 0);
  EXPECT_EQ(directoryExist(dir.c_str()), 1);

  const std::string sub = dir + "/Data";
  // With umask 022 a plain mkdir would give 0755; the directory still ends up 0777, and umask(old)
  // returning 022 shows the call restored the mask it found.
  mode_t old = umask(022);
  EXPECT_EQ(createDirectory(sub.c_str()), 0);
  EXPECT_EQ(umask(old), 022);  // the process umask is left alone
  struct stat st;
  ASSERT_EQ(stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  // createDirectory gives -1 both when the directory exists and when a parent is missing; it does
  // not create parents.
  EXPECT_EQ(createDirectory(sub.c_str()), -1);  // already there
  EXPECT_EQ(createDirectory((dir + "/no/such").c_str()), -1);
}

TEST(Time, LocalStampFormat) {
  std::string now = GetSysCurrentTime();
  // Local time as "YYYY-MM-DD HH:MM:SS", with no fraction or zone.
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << now;
}

TEST(GlobalData, LockFailureLeavesValueUntouched) {
  ASSERT_EQ(CVykGlobalData::set_tavro_user("alice"), 0);
  ASSERT_EQ(CVykGlobalData::set_server_ip(0x0A000001UL), 0);
  {
    // The same thread locking again is refused, not deadlocked.
    ACE_Guard<ACE_Thread_Mutex> held(CVykGlobalData::lock);
    // The guard holds the store's lock on this thread, so each accessor's own attempt to take it
    // fails.
    ASSERT_TRUE(held.locked());
    std::string user = "untouched";
    ULONG ip = 42;
    testing::internal::CaptureStdout();
    // Each refused accessor returns -1, leaves its output argument untouched and prints a line to
    // standard output naming itself.
    EXPECT_EQ(CVykGlobalData::get_tavro_user(user), -1);
    EXPECT_EQ(CVykGlobalData::get_server_ip(ip), -1);
    EXPECT_EQ(CVykGlobalData::set_tavro_user("mallory"), -1);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(user, "untouched");
    EXPECT_EQ(ip, 42UL);
    EXPECT_NE(printed.find("CVykGlobalData::get_tavro_user failed to acquire lock.\n"),
              std::string::npos);
  }
  // Once the guard is released the value set before is read back, so the refused set_tavro_user
  // changed nothing.
  std::string user;
  EXPECT_EQ(CVykGlobalData::get_tavro_user(user), 0);
  EXPECT_EQ(user, "alice");
}

}  // namespace

namespace {

TEST(StdRouting, FollowsTheLogLevel) {
  ScratchDir scratch;
  const std::string top = scratch.path();
  // The log directory is made here first, inside the path the routing reads from g_szMainPath.
  ASSERT_EQ(mkdir((top + "/log").c_str(), 0755), 0);
  snprintf(g_szMainPath, sizeof(g_szMainPath), "%s", top.c_str());

  // A level above 7 sends standard output to "log//console_output" under g_szMainPath; 6 sends it
  // nowhere; the test ends with 7.
  RouteStdOutByLogLevel(8);
  printf("above seven goes to the file\n");
  RouteStdOutByLogLevel(6);
  printf("below seven goes nowhere\n");
  RouteStdOutByLogLevel(7);

  EXPECT_EQ(ReadFile(top + "/log//console_output"), "above seven goes to the file\n");
  // g_szMainPath is cleared so that no later test sees the scratch path.
  memset(g_szMainPath, 0, sizeof(g_szMainPath));
}

}  // namespace
