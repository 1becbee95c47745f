// SPDX-License-Identifier: Apache-2.0
// The front end's process values file and what the agent accepts from it.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "CfgFile.h"
#include "PlatformTestUtil.h"
#include "RootedPath.h"
#include "TavroUtility.h"

namespace {

class FrontEndProc : public ::testing::Test {
 protected:
  void SetUp() override {
    vyk::SetRootDir(m_root.path());
    std::filesystem::create_directories(m_root.file("etc/Vyk"));
    m_file = m_root.file("etc/Vyk/frontend.proc");
    struct passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    m_user = pw->pw_name;
    m_home = pw->pw_dir;
  }
  void TearDown() override { vyk::SetRootDir(""); }
  int Load(std::string* user, std::string* home) {
    CCfgFile cfg(50);
    int ok = utl_LoadFrontEndProcInfo(cfg);
    if (ok) {
      cfg.GetValue("USER", *user);
      cfg.GetValue("HOME", *home);
    }
    return ok;
  }

  ScratchDir m_root;
  std::string m_file, m_user, m_home;
};

TEST_F(FrontEndProc, AcceptsTheLoggedInUser) {
  std::string user, home;
  EXPECT_EQ(Load(&user, &home), 0);  // no file: no front-end user

  WriteFile(m_file, "USER=" + m_user + "\t\nHOME=/home/someone\t\n");
  chmod(m_file.c_str(), 0644);
  ASSERT_NE(Load(&user, &home), 0);
  EXPECT_EQ(user, m_user);
  EXPECT_EQ(home, "/home/someone");

  WriteFile(m_file, "USER=" + m_user + "\n");  // HOME from the account
  ASSERT_NE(Load(&user, &home), 0);
  EXPECT_EQ(home, m_home);
}

TEST_F(FrontEndProc, RefusesValuesThatCouldSteerACommand) {
  const std::string cases[] = {
      "USER=" + m_user + "; reboot\n",           // shell syntax in the name
      "USER=-oProxyCommand=x\n",                 // an option, not a name
      "USER=no_such_user_vyk_test\n",            // not an account
      "USER=" + m_user + "\nHOME=../../etc\n",   // relative home
      "USER=" + m_user + "\nHOME=/home/../etc\n",
      "HOME=/root\n",                            // no user at all
  };
  for (const auto& text : cases) {
    WriteFile(m_file, text);
    chmod(m_file.c_str(), 0644);
    std::string user, home;
    EXPECT_EQ(Load(&user, &home), 0) << text;
  }
}

TEST_F(FrontEndProc, RefusesFilesOthersCouldHavePlanted) {
  std::string user, home;
  WriteFile(m_root.file("elsewhere"), "USER=" + m_user + "\n");
  chmod(m_root.file("elsewhere").c_str(), 0644);
  ASSERT_EQ(symlink(m_root.file("elsewhere").c_str(), m_file.c_str()), 0);
  EXPECT_EQ(Load(&user, &home), 0) << "symbolic link";
  unlink(m_file.c_str());

  WriteFile(m_file, "USER=" + m_user + "\n");
  chmod(m_file.c_str(), 0666);
  EXPECT_EQ(Load(&user, &home), 0) << "writable by others";
  chmod(m_file.c_str(), 0644);
  EXPECT_NE(Load(&user, &home), 0);

  if (geteuid() == 0) {
    // Owned by neither root nor the user it names.
    ASSERT_EQ(chown(m_file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(Load(&user, &home), 0) << "foreign owner";
  }
}

}  // namespace
