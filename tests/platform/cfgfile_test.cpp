/*
 * Exercises CCfgFile, which loads key=value files into a fixed number of slots given to the
 * constructor and returns values as char buffers, strings or numbers. Each test writes a file into
 * a ScratchDir, loads it, then reads keys back. The cases fix how keys and values are trimmed of
 * spaces, tabs and CR, that failed reads return an error code and leave the caller's output
 * unchanged, how the capacity limit and repeated keys behave, that a reload replaces earlier keys,
 * and that LoadCfgFileEx reads INI files with sections and ';' comments.
 */
#include "CfgFile.h"

#include <cstring>

#include <gtest/gtest.h>

#include "PlatformTestUtil.h"

namespace {

TEST(CfgFile, TabNewlineLineEndsReadBackClean) {
  ScratchDir dir;
  // The agent's own settings files end every line with "\t\n".
  WriteFile(dir.file("vykInfo.conf"),
            "AssetNo=ABCDEF\t\nProxyPort=\t\nRegRemindInterval=30\t\n  QirServerIp = 10.0.0.1 \t\r\n");
  CCfgFile cfg(128);
  ASSERT_EQ(cfg.LoadCfgFile(dir.file("vykInfo.conf").c_str()), CFG_OK) << cfg.GetError();
  // Four keys: leading spaces, spaces around '=', and a trailing " \t\r\n" are all stripped, and
  // "ProxyPort=" still counts as a key.
  EXPECT_EQ(cfg.GetVarCount(), 4);

  char buf[64];
  ASSERT_EQ(cfg.GetValue("AssetNo", buf, sizeof(buf)), CFG_OK);
  EXPECT_STREQ(buf, "ABCDEF");
  ASSERT_EQ(cfg.GetValue("ProxyPort", buf, sizeof(buf)), CFG_OK);  // present but empty
  EXPECT_STREQ(buf, "");
  ASSERT_EQ(cfg.GetValue("QirServerIp", buf, sizeof(buf)), CFG_OK);
  EXPECT_STREQ(buf, "10.0.0.1");
  int n = 0;
  ASSERT_EQ(cfg.GetValue("RegRemindInterval", n), CFG_OK);
  EXPECT_EQ(n, 30);
}

TEST(CfgFile, ErrorsLeaveTheOutputUntouched) {
  ScratchDir dir;
  WriteFile(dir.file("a.conf"), "Long=0123456789\t\nEmpty=\t\nBig=300\t\nNeg=-1\t\nJunk=4x\t\nLevel=7\t\n");
  CCfgFile cfg(30);
  ASSERT_EQ(cfg.LoadCfgFile(dir.file("a.conf").c_str()), CFG_OK);

  char buf[8];
  strcpy(buf, "keep");
  EXPECT_EQ(cfg.GetValue("Missing", buf, sizeof(buf)), CFG_ERR_NO_KEY);
  EXPECT_NE(strstr(cfg.GetError(), "Missing"), nullptr) << cfg.GetError();
  // "0123456789" needs 11 bytes with its NUL but buf has 8, so the read fails rather than
  // truncating, and buf keeps "keep".
  EXPECT_EQ(cfg.GetValue("Long", buf, sizeof(buf)), CFG_ERR_TOO_LONG);  // no silent cut
  EXPECT_STREQ(buf, "keep");

  // The unsigned char overload accepts only a whole decimal number from 0 to 255; each refused
  // case must leave b at its starting 99.
  struct {
    const char* key;
    int rc;
    unsigned char value;
  } bytes[] = {
      {"Level", CFG_OK, 7},
      {"Empty", CFG_ERR_NOT_NUM, 99},  // empty is no number
      {"Big", CFG_ERR_NOT_NUM, 99},    // above a byte
      {"Neg", CFG_ERR_NOT_NUM, 99},    // strtoul would wrap it
      {"Junk", CFG_ERR_NOT_NUM, 99},   // trailing garbage
      {"Missing", CFG_ERR_NO_KEY, 99},
  };
  for (const auto& c : bytes) {
    unsigned char b = 99;
    EXPECT_EQ(cfg.GetValue(c.key, b), c.rc) << c.key;
    EXPECT_EQ(b, c.value) << c.key;
  }
  int i = 5;
  // The int overload takes "-1", which the byte overload refused, but it still rejects trailing
  // garbage and leaves i at 5.
  EXPECT_EQ(cfg.GetValue("Neg", i), CFG_OK);
  EXPECT_EQ(i, -1);
  i = 5;
  EXPECT_EQ(cfg.GetValue("Junk", i), CFG_ERR_NOT_NUM);
  EXPECT_EQ(i, 5);
}

TEST(CfgFile, MissingFileIsAnErrorWithThePath) {
  ScratchDir dir;
  CCfgFile cfg(10);
  std::string path = dir.file("absent.conf");
  EXPECT_EQ(cfg.LoadCfgFile(path.c_str()), CFG_ERR_OPEN);
  EXPECT_NE(strstr(cfg.GetError(), path.c_str()), nullptr) << cfg.GetError();
  EXPECT_EQ(cfg.GetVarCount(), 0);
}

TEST(CfgFile, OverCapacityKeepsTheFirstAndSaysSo) {
  ScratchDir dir;
  WriteFile(dir.file("c.conf"), "# comment\n\nA=1\t\nB=2\t\nA=3\t\nC=4\t\nD=5\t\n");
  CCfgFile cfg(2);
  // With two slots, A and B fill them, A=3 overwrites A in its slot, and C and D are the two
  // skipped keys; the comment line and the blank line are not counted.
  EXPECT_EQ(cfg.LoadCfgFile(dir.file("c.conf").c_str()), CFG_ERR_CAPACITY);
  EXPECT_NE(strstr(cfg.GetError(), "2 skipped"), nullptr) << cfg.GetError();
  EXPECT_EQ(cfg.GetVarCount(), 2);
  int v = 0;
  EXPECT_EQ(cfg.GetValue("A", v), CFG_OK);
  EXPECT_EQ(v, 3);  // a repeated key takes the last value and no second slot
  EXPECT_EQ(cfg.GetValue("C", v), CFG_ERR_NO_KEY);
}

TEST(CfgFile, MalformedLinesAreSkippedAndReloadReplaces) {
  ScratchDir dir;
  // "garbage line" has no '=' and "=novalue" has an empty key, so only Good is loaded.
  WriteFile(dir.file("m.conf"), "garbage line\n=novalue\nGood=yes\n");
  CCfgFile cfg(10);
  ASSERT_EQ(cfg.LoadCfgFile(dir.file("m.conf").c_str()), CFG_OK);
  EXPECT_EQ(cfg.GetVarCount(), 1);

  WriteFile(dir.file("n.conf"), "Other=1\n");
  ASSERT_EQ(cfg.LoadCfgFile(dir.file("n.conf").c_str()), CFG_OK);
  std::string s;
  // The second load drops Good from the first file rather than merging, leaving one key.
  EXPECT_EQ(cfg.GetValue("Good", s), CFG_ERR_NO_KEY);
  EXPECT_EQ(cfg.GetVarCount(), 1);
}

TEST(CfgFile, ExReadsIniFilesOfOtherPrograms) {
  ScratchDir dir;
  WriteFile(dir.file("deepin.conf"), "[General]\n; a note\nlockScreenAtAwake=true\n\n[Other]\nx = 1\n");
  CCfgFile cfg(50);
  ASSERT_EQ(cfg.LoadCfgFileEx(dir.file("deepin.conf").c_str()), CFG_OK);
  std::string v;
  ASSERT_EQ(cfg.GetValue("lockScreenAtAwake", v), CFG_OK);
  EXPECT_EQ(v, "true");
  // The two keys are lockScreenAtAwake and x; section headers and the ';' line are not counted.
  EXPECT_EQ(cfg.GetVarCount(), 2);

  CCfgFile strict(50);  // our own reader skips the section lines as malformed
  ASSERT_EQ(strict.LoadCfgFile(dir.file("deepin.conf").c_str()), CFG_OK);
  // The plain loader also ends with two keys: the bracket lines and the ';' line have no '=' and
  // are dropped, and "x = 1" is trimmed as in the first test.
  EXPECT_EQ(strict.GetVarCount(), 2);
}

}  // namespace
