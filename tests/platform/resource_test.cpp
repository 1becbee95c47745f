// SPDX-License-Identifier: Apache-2.0
// Language resources and the version text they carry.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "PlatformTestUtil.h"
#include "TavroUtility.h"

namespace {

TEST(Resource, ShippedFilesGiveAVersionTextForBothVersionForms) {
  for (const char* lang : {"en", "zh"}) {
    std::string path = std::string(VYK_INSTALL_TREE) + "/resource/tavro_" + lang + ".txt";
    ASSERT_NE(utl_LoadResource(path.c_str()), 0) << path;
    std::string ver = utl_GetRealStr("MAC_LINUX_VERSION_DETAIL_SHOW");
    EXPECT_LE(ver.size(), 19u) << lang;
    // The client version is "EN " + "Tavro " + the text (28 characters at most),
    // and its characters 12-14 and 17-21 form the short version.
    char clientVer[29] = {0};
    snprintf(clientVer, sizeof(clientVer), "EN Tavro %s", ver.c_str());
    char oldVer[26];
    snprintf(oldVer, sizeof(oldVer), "V%.3s0-%.5s", clientVer + 12, clientVer + 17);
    EXPECT_STREQ(oldVer, "V3.10-26121") << lang;
  }
}

TEST(Resource, ParsingReloadAndStablePointers) {
  ScratchDir dir;
  WriteFile(dir.file("a.txt"), "\xEF\xBB\xBF# comment\nGREETING = Hello world \r\nEMPTY=\nno equals sign\nURL=a=b\n");
  ASSERT_NE(utl_LoadResource(dir.file("a.txt").c_str()), 0);
  const char* greeting = utl_GetRealStr("GREETING");
  EXPECT_STREQ(greeting, "Hello world");
  EXPECT_STREQ(utl_GetRealStr("EMPTY"), "");
  EXPECT_STREQ(utl_GetRealStr("URL"), "a=b");  // only the first '=' splits
  EXPECT_STREQ(utl_GetRealStr("UNKNOWN"), "");

  // A failed load keeps the table in force.
  EXPECT_EQ(utl_LoadResource(dir.file("missing.txt").c_str()), 0);
  WriteFile(dir.file("empty.txt"), "# nothing\n");
  EXPECT_EQ(utl_LoadResource(dir.file("empty.txt").c_str()), 0);
  EXPECT_STREQ(utl_GetRealStr("GREETING"), "Hello world");

  // A language switch replaces the table; texts handed out earlier stay valid.
  WriteFile(dir.file("b.txt"), "GREETING=你好\n");
  ASSERT_NE(utl_LoadResource(dir.file("b.txt").c_str()), 0);
  EXPECT_STREQ(utl_GetRealStr("GREETING"), "你好");
  EXPECT_STREQ(utl_GetRealStr("URL"), "");
  EXPECT_STREQ(greeting, "Hello world");
}

}  // namespace
