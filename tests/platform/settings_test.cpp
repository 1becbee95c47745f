// SPDX-License-Identifier: Apache-2.0
// Installation directory and the shared settings file.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "PlatformTestUtil.h"
#include "TavroUtility.h"

namespace {

// Without the variable, the expected directory is two levels above the running binary:
// "/x/y/bin/tool" becomes "/x/y". With the variable, trailing slashes are folded away.
TEST(InstallDir, ParentOfTheExecutablesDirectoryOrTheEnvironment) {
  {
    ScopedEnv env("VYK_INSTALL_DIR", nullptr);
    char exe[PATH_MAX];
    // readlink does not write a terminating NUL, so the string is built from the returned length
    // n; the -1 keeps room in the buffer.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    std::string path(exe, static_cast<size_t>(n));
    // The first rfind drops the file name and the second drops its directory: "/x/y/bin/tool"
    // becomes "/x/y/bin" and then "/x/y".
    std::string expected = path.substr(0, path.rfind('/'));
    expected = expected.substr(0, expected.rfind('/'));
    EXPECT_EQ(std::string(utl_GetInstallDir()), expected);
  }
  {
    ScopedEnv env("VYK_INSTALL_DIR", "/opt/vyk//");
    EXPECT_STREQ(utl_GetInstallDir(), "/opt/vyk");
  }
}

TEST(SharedSettings, ShippedDefaultsAreWellFormed) {
  // Points the install directory at the shipped tree, so every getter below reads that tree's
  // conf/VykShared.conf.
  ScopedEnv env("VYK_INSTALL_DIR", VYK_INSTALL_TREE);
  unsigned int key[4] = {0, 0, 0, 0};
  ASSERT_NE(utl_GetPacketKey(key), 0);
  // This only requires that not all four words are zero; the actual values are not compared.
  EXPECT_TRUE(key[0] | key[1] | key[2] | key[3]);
  unsigned char suffix[28];
  ASSERT_NE(utl_GetChecksumSuffix(suffix), 0);
  // The suffix is exactly 28 bytes with no terminating NUL. Each byte must be printable ASCII
  // other than space.
  for (unsigned char c : suffix) EXPECT_TRUE(c > 0x20 && c < 0x7f);
  EXPECT_GE(utl_GetSharedSetting("TEXT_CIPHER_KEY").size(), 16u);
  EXPECT_GE(utl_GetSharedSetting("CUSTOM_SIGN_KEY").size(), 16u);
  EXPECT_FALSE(utl_GetSharedSetting("IPC_GROUP").empty());
  EXPECT_EQ(utl_GetSharedSetting("NO_SUCH_KEY"), "");
}

// The settings file lives at conf/VykShared.conf under the install directory. Here that is a
// scratch directory that starts with no file.
TEST(SharedSettings, ReadAgainWhenChangedAndBadValuesRefused) {
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("conf").c_str(), 0700), 0);
  ScopedEnv env("VYK_INSTALL_DIR", dir.path().c_str());
  std::string conf = dir.file("conf/VykShared.conf");

  // The key is filled with 7s beforehand, and the failing call must report 0.
  unsigned int key[4] = {7, 7, 7, 7};
  unsigned char suffix[28];
  EXPECT_EQ(utl_GetPacketKey(key), 0);  // no file yet
  EXPECT_EQ(utl_GetSharedSetting("PACKET_KEY"), "");

  // Spaces after commas, "0x"-prefixed hex, a value of exactly 32 bits and a trailing tab after
  // each value are all accepted. The suffix must have exactly 28 characters.
  WriteFile(conf, "PACKET_KEY=0x00000001, 0x2,0xFFFFFFFF,0x0\t\nCHECKSUM_SUFFIX=0123456789012345678901234567\t\n");
  ASSERT_NE(utl_GetPacketKey(key), 0);
  EXPECT_EQ(key[0], 1u);
  EXPECT_EQ(key[1], 2u);
  EXPECT_EQ(key[2], 0xFFFFFFFFu);
  EXPECT_EQ(key[3], 0u);
  ASSERT_NE(utl_GetChecksumSuffix(suffix), 0);
  EXPECT_EQ(memcmp(suffix, "0123456789012345678901234567", 28), 0);

  // Each bad key is written together with a 5-character suffix, so both getters must refuse the
  // same rewritten file.
  const char* badKeys[] = {
      "PACKET_KEY=0x1,0x2,0x3\n",                  // three words
      "PACKET_KEY=0x1,0x2,0x3,0x100000000\n",      // above 32 bits
      "PACKET_KEY=0x1,0x2,0x3,zz\n",               // not hex
      "PACKET_KEY=0x1,0x2,,0x4\n",                 // empty word
  };
  for (const char* text : badKeys) {
    // A rewrite within the same second must still be noticed.
    WriteFile(conf, std::string(text) + "CHECKSUM_SUFFIX=short\n");
    unsigned int untouched[4] = {9, 9, 9, 9};
    EXPECT_EQ(utl_GetPacketKey(untouched), 0) << text;
    // A refused key must leave the caller's array as it was; the first word stands as the check
    // for this.
    EXPECT_EQ(untouched[0], 9u) << text;
    EXPECT_EQ(utl_GetChecksumSuffix(suffix), 0) << text;
  }
}

// Empty pieces from doubled or trailing separators are kept. Empty text gives no pieces, an empty
// separator returns the whole text, and separators may be longer than one character.
TEST(SplitString, KeepsEmptyPieces) {
  struct {
    const char* text;
    const char* sep;
    std::vector<std::string> parts;
  } cases[] = {
      {"a;b;c", ";", {"a", "b", "c"}},
      {"a;;b;", ";", {"a", "", "b", ""}},  // doubled and trailing separators
      {"", ";", {}},
      {"abc", "", {"abc"}},
      {"1::2::3", "::", {"1", "2", "3"}},
  };
  for (const auto& c : cases) {
    // The array starts with "stale", so the expected results prove that SplitString replaces its
    // output instead of appending to it.
    std::vector<std::string> parts = {"stale"};
    SplitString(c.text, parts, c.sep);
    EXPECT_EQ(parts, c.parts) << c.text;
  }
}

}  // namespace
