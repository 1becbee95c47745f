// SPDX-License-Identifier: Apache-2.0
// The signed customization file, its loaders and the vyk-custom tool.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "PlatformTestUtil.h"
#include "TavroUtility.h"

namespace {

// A scratch installation with the shipped shared settings.
class CustomFile : public ::testing::Test {
 protected:
  // m_env has already pointed VYK_INSTALL_DIR at the scratch directory, since members are built
  // before SetUp runs; SetUp gives that root a conf directory holding a copy of the installed
  // shared settings, which the writer and loaders then read.
  void SetUp() override {
    ASSERT_EQ(mkdir(m_dir.file("conf").c_str(), 0700), 0);
    std::filesystem::copy_file(std::string(VYK_INSTALL_TREE) + "/conf/VykShared.conf",
                               m_dir.file("conf/VykShared.conf"));
    // Owner-only, the mode every test in these files gives the settings file before it is read.
    chmod(m_dir.file("conf/VykShared.conf").c_str(), 0600);
    m_path = m_dir.file("TavroCustom.xml");
  }
  // Signs and writes a file with only the product name, address and port set; a result other than
  // CUS_OK fails the test with the writer's message, and the written text is returned so cases can
  // edit copies of it.
  std::string Write(const char* ip, const char* port) {
    CommonCustomInfo c;
    c.strProductName = "Tavro";
    VYKOptionsInfo o;
    o.strIP = ip;
    o.strPort = port;
    std::string err;
    EXPECT_EQ(utl_WriteCustomFile(m_path.c_str(), c, o, &err), CUS_OK) << err;
    return ReadFile(m_path);
  }

  // Declared before m_env so the directory exists when m_env reads its path.
  ScratchDir m_dir;
  ScopedEnv m_env{"VYK_INSTALL_DIR", m_dir.path().c_str()};
  std::string m_path;
};

TEST(CustomShipped, DefaultFileVerifiesAndLoads) {
  ScopedEnv env("VYK_INSTALL_DIR", VYK_INSTALL_TREE);
  int err = -1;
  ASSERT_NE(utl_InitVerifyAndLoad(&err), 0) << err;
  EXPECT_EQ(err, CUS_OK);
  CommonCustomInfo* common = nullptr;
  ASSERT_NE(utl_LoadComnCusInfo(&common), 0);
  ASSERT_NE(common, nullptr);
  EXPECT_EQ(common->ulAreaKey, 0);
  VYKOptionsInfo opts;
  ASSERT_NE(utl_LoadVYKCusInfo(&opts), 0);
  EXPECT_EQ(opts.strIP, "127.0.0.1");
  EXPECT_EQ(opts.strPort, "9029");
  EXPECT_EQ(opts.dwUsbDefault, 0u);
}

TEST_F(CustomFile, WrittenFileLoadsAndToleratesReformatting) {
  std::string text = Write("10.20.30.40", "9030");
  int err = -1;
  ASSERT_NE(utl_InitVerifyAndLoad(&err), 0) << err;
  VYKOptionsInfo opts;
  ASSERT_NE(utl_LoadVYKCusInfo(&opts), 0);
  EXPECT_EQ(opts.strIP, "10.20.30.40");
  EXPECT_EQ(opts.strPort, "9030");

  // Indentation and blanks around values are not part of what is signed.
  std::string flat;
  for (char c : text)
    if (c != '\n') flat += c;
  // Adding 9, the length of "<strPort>", puts two blanks right before the value, turning
  // "<strPort>9030<" into "<strPort>  9030<".
  size_t pos = flat.find("<strPort>");
  flat.insert(pos + 9, "  ");
  WriteFile(m_path, flat);
  // Still CUS_OK, so neither the removed newlines nor the added blanks change what the signature
  // covers.
  EXPECT_EQ(utl_ReadCustomFile(m_path.c_str(), true, nullptr, &opts, nullptr), CUS_OK);
}

TEST_F(CustomFile, DamagedOrHandEditedFileIsRefused) {
  const std::string good = Write("10.20.30.40", "9030");
  // Every occurrence of `from` in the good file replaced by `to`.
  auto replace = [&good](const std::string& from, const std::string& to) {
    std::string s = good;
    // Fails a case whose pattern is absent, which would otherwise test the unchanged good file.
    EXPECT_NE(s.find(from), std::string::npos) << from;
    // Resuming after the inserted text keeps a replacement that contains `from` from being matched
    // again: HMAC-SHA256"> becoming HMAC-SHA256">0 would otherwise repeat forever.
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
    return s;
  };
  struct {
    const char* what;
    std::string text;
    int err;
  } cases[] = {
      {"port edited by hand", replace("<strPort>9030<", "<strPort>9031<"), CUS_ERR_SIGN},
      {"address edited by hand", replace("10.20.30.40", "10.20.30.41"), CUS_ERR_SIGN},
      {"signature damaged", replace("HMAC-SHA256\">", "HMAC-SHA256\">0"), CUS_ERR_SIGN},
      {"signature removed", replace("Signature", "Removed"), CUS_ERR_NO_SIGN},
      {"cut short", good.substr(0, good.size() / 2), CUS_ERR_XML},
      {"another root", replace("TavroCustom", "Other"), CUS_ERR_XML},
      {"unknown version", replace("version=\"1\"", "version=\"2\""), CUS_ERR_XML},
      {"not an address", replace("10.20.30.40", "10.20.30"), CUS_ERR_FIELD},
      {"port out of range", replace("<strPort>9030<", "<strPort>70000<"), CUS_ERR_FIELD},
      {"USB default wider than its 16-bit word", replace("<dwUsbDefault>0<", "<dwUsbDefault>65536<"), CUS_ERR_FIELD},
      {"element missing", replace("<dwUsbDefault>0</dwUsbDefault>", ""), CUS_ERR_FIELD},
  };
  // Edits that keep the values valid report CUS_ERR_SIGN, while a port of 70000 reports
  // CUS_ERR_FIELD although it also breaks the signature, so the field error is the one reported
  // when both apply.
  for (const auto& c : cases) {
    WriteFile(m_path, c.text);
    int err = -1;
    EXPECT_EQ(utl_InitVerifyAndLoad(&err), 0) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
  }
  std::remove(m_path.c_str());
  int err = -1;
  EXPECT_EQ(utl_InitVerifyAndLoad(&err), 0);
  EXPECT_EQ(err, CUS_ERR_OPEN);
}

TEST_F(CustomFile, WriterRefusesBadValuesAndMissingKey) {
  CommonCustomInfo c;
  VYKOptionsInfo o;
  o.strIP = "server.example";  // a name, not an address
  o.strPort = "9029";
  std::string err;
  EXPECT_EQ(utl_WriteCustomFile(m_path.c_str(), c, o, &err), CUS_ERR_FIELD);
  EXPECT_NE(err.find("strIP"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(m_path));

  // The settings now lack CUSTOM_SIGN_KEY; the address is made valid first so the key error is not
  // hidden behind CUS_ERR_FIELD.
  WriteFile(m_dir.file("conf/VykShared.conf"), "TEXT_CIPHER_KEY=x\n");
  o.strIP = "10.0.0.1";
  EXPECT_EQ(utl_WriteCustomFile(m_path.c_str(), c, o, &err), CUS_ERR_KEY);
}

// Runs vyk-custom through the shell with standard error merged into the captured output; returns
// the tool's exit status, or -1 when popen fails or the tool did not exit normally.
int RunTool(const std::string& args, std::string* out) {
  std::string cmd = std::string(VYK_BUILD_BIN_DIR) + "/vyk-custom " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[256];
  out->clear();
  while (fgets(buf, sizeof(buf), p)) *out += buf;
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(CustomFile, ToolSetsShowsAndResigns) {
  std::string out;
  // Single quotes keep a path with blanks as one shell argument.
  std::string f = "-f '" + m_path + "' ";
  ASSERT_EQ(RunTool(f + "set --ip 192.168.7.9 --port 9100 --usb-default 1", &out), 0) << out;
  ASSERT_EQ(RunTool(f + "show", &out), 0) << out;
  EXPECT_NE(out.find("192.168.7.9"), std::string::npos) << out;
  VYKOptionsInfo o;
  ASSERT_EQ(utl_ReadCustomFile(m_path.c_str(), true, nullptr, &o, nullptr), CUS_OK);
  EXPECT_EQ(o.strPort, "9100");
  EXPECT_EQ(o.dwUsbDefault, 1u);

  // A hand edit of the port breaks the signature: show then exits 1 naming the mismatch, set
  // refuses the file, and resign signs its current contents, keeping 9200.
  std::string text = ReadFile(m_path);
  text.replace(text.find("9100"), 4, "9200");
  WriteFile(m_path, text);
  EXPECT_EQ(RunTool(f + "show", &out), 1);
  EXPECT_NE(out.find("signature mismatch"), std::string::npos) << out;
  EXPECT_EQ(RunTool(f + "set --port 9300", &out), 1) << "set keeps off a damaged file";
  ASSERT_EQ(RunTool(f + "resign", &out), 0) << out;
  ASSERT_EQ(utl_ReadCustomFile(m_path.c_str(), true, nullptr, &o, nullptr), CUS_OK);
  EXPECT_EQ(o.strPort, "9200");

  // Exit status 1 comes from a refused value or file; 2 comes from an area key of 256 and from an
  // unknown command.
  EXPECT_EQ(RunTool(f + "set --port 0", &out), 1) << out;
  EXPECT_EQ(RunTool(f + "set --area-key 256", &out), 2) << out;
  EXPECT_EQ(RunTool(f + "bogus", &out), 2);
}

}  // namespace
