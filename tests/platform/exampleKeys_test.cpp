// SPDX-License-Identifier: Apache-2.0
// Shared settings still holding the example secrets published with the source.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ExampleKeys.h"
#include "PlatformTestUtil.h"
#include "TavroUtility.h"

namespace {

using Names = std::vector<std::string>;

// New values for all four checked settings, plus IPC_GROUP, which none of the cases report.
const char kFresh[] =
    "PACKET_KEY=0x0A1B2C3D,0x11111111,0x22222222,0x33333333\n"
    "CHECKSUM_SUFFIX=q8Zr1mWc0xYtB4nKs7LpE2vHd9Ua\n"
    "TEXT_CIPHER_KEY=Zt3mQ9vR2kXw8LpB1nYc6HsD4fGj7Ue0\n"
    "CUKGBH_LWPQ_HFK=Dy7Qz5Pp7Is9Zl1Ic7Qj4Lh1Kp5Mg8Mo\n"
    "IPC_GROUP=vyk\n";

// Writes `text` as the only settings file of a throwaway install root, points VYK_INSTALL_DIR
// there for the call, and returns the setting names ExampleSharedKeys reports.
Names CheckFile(const std::string& text) {
  ScratchDir dir;
  mkdir(dir.file("conf").c_str(), 0700);
  WriteFile(dir.file("conf/VykShared.conf"), text);
  chmod(dir.file("conf/VykShared.conf").c_str(), 0600);
  ScopedEnv env("VYK_INSTALL_DIR", dir.path().c_str());
  return vyk::ExampleSharedKeys();
}

TEST(ExampleKeys, TheShippedFileIsRecognised) {
  ScopedEnv env("VYK_INSTALL_DIR", VYK_INSTALL_TREE);
  EXPECT_EQ(vyk::ExampleSharedKeys(),
            (Names{"PACKET_KEY", "CHECKSUM_SUFFIX", "TEXT_CIPHER_KEY", "CUSTOM_SIGN_KEY"}));
}

TEST(ExampleKeys, EachSettingJudgedOnItsOwn) {
  const std::string shipped = ReadFile(std::string(VYK_INSTALL_TREE) + "/conf/VykShared.conf");
  // The cases copy values from the shipped file; this guard fails first if that file's example
  // changed under them.
  ASSERT_NE(shipped.find("PACKET_KEY=0x335FB8E2"), std::string::npos) << "the shipped example changed";
  struct Case {
    const char* what;
    std::string text;
    Names expected;
  } cases[] = {
      {"fresh secrets", kFresh, {}},
      {"only the packet key kept, spelled in lower case with blanks",
       std::string(kFresh) + "PACKET_KEY=0x335fb8e2, 0x7e2bdd58 ,0x5343D476,0x96379401\n",
       {"PACKET_KEY"}},
      {"the two server secrets kept",
       std::string(kFresh) + "CHECKSUM_SUFFIX=GnvWOmuECAknaSkxhVURIlHLoRK9\n"
                             "CUVANW_DHAY_XHI=6hX4aJGN5ubA8GzMOkSz8PE0OGisyYM4\n",
       {"CHECKSUM_SUFFIX", "CUSTOM_SIGN_KEY"}},
      {"the example text with one character changed",
       std::string(kFresh) + "TEXT_CIPHER_KEY=6aNJjN3wNIRhmK3wCyYkU4wH1pNGNFk8\n", {}},
      {"settings missing", "IPC_GROUP=vyk\n", {}},
  };
  // Each case's lines follow kFresh's, so a later line for a setting wins; the packet key still
  // matches with lower-case hex and blanks around its items, while the altered text key is not
  // reported.
  for (const Case& c : cases) EXPECT_EQ(CheckFile(c.text), c.expected) << c.what;
}

TEST(ExampleKeys, WarningNamesTheKeysAtLevelOne) {
  ScratchDir logDir;
  ASSERT_TRUE(utl_CreateLog(logDir.path().c_str(), 1));
  {
    ScopedEnv env("VYK_INSTALL_DIR", VYK_INSTALL_TREE);
    EXPECT_TRUE(vyk::WarnIfExampleSharedKeys());
  }
  ScratchDir fresh;
  mkdir(fresh.file("conf").c_str(), 0700);
  WriteFile(fresh.file("conf/VykShared.conf"), kFresh);
  chmod(fresh.file("conf/VykShared.conf").c_str(), 0600);
  {
    ScopedEnv env("VYK_INSTALL_DIR", fresh.path().c_str());
    EXPECT_FALSE(vyk::WarnIfExampleSharedKeys());
  }
  // The log is named after the program's short name inside the directory given to utl_CreateLog.
  const std::string log = ReadFile(logDir.path() + "/" + program_invocation_short_name + ".log");
  EXPECT_NE(log.find("L1 initVyka: " VYK_INSTALL_TREE "/conf/VykShared.conf still holds the shipped example "
                     "PACKET_KEY, CHECKSUM_SUFFIX, TEXT_CIPHER_KEY, CUSTOM_SIGN_KEY"),
            std::string::npos)
      << log;
  // First and last positions agree, so the warning appears once: the call with fresh secrets added
  // none.
  EXPECT_EQ(log.find("still holds"), log.rfind("still holds")) << "fresh secrets warned about: " << log;
}

}  // namespace
