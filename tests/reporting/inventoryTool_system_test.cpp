// SPDX-License-Identifier: Apache-2.0
// Runs the built vyk-inventory on this machine (read only).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "VykAgentUtil.h"

namespace {

const std::string kTool = std::string(VYK_BUILD_BIN_DIR) + "/vyk-inventory";

std::string RunTool(const std::string& args, int* status) {
  std::string out;
  FILE* p = popen((kTool + " " + args).c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

TEST(InventoryTool, StandardOutputHoldsOnlyTheDocument) {
  int status = -1;
  // Diagnostics go to standard error, which stays on the console here.
  const std::string doc = RunTool("2>/dev/null", &status);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(doc.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><msg><content><changeTime>", 0), 0u);
  ASSERT_GE(doc.size(), 16u);
  EXPECT_EQ(doc.substr(doc.size() - 16), "</content></msg>");
  EXPECT_EQ(doc.find('\n'), std::string::npos);
  tinyxml2::XMLDocument xml;
  EXPECT_EQ(xml.Parse(doc.c_str(), doc.size()), tinyxml2::XML_SUCCESS) << xml.ErrorStr();

  char path[] = "/tmp/vyk-inv-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
  close(fd);
  // Against itself the installed software is unchanged (unless a package
  // manager ran in between): no document, or a diff document.
  const std::string diff = RunTool(std::string("--quiet --diff ") + path, &status);
  unlink(path);
  if (!diff.empty()) {
    EXPECT_NE(diff.find("<software><installedSoft>"), std::string::npos);
  }
  RunTool("--diff /nonexistent/saved.xml 2>/dev/null", &status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  RunTool("--bogus 2>/dev/null", &status);
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

// The canonical form xmllint reads from `doc`, or "refused: " + its complaint.
std::string Canonical(const std::string& dir, const std::string& doc) {
  const std::string file = dir + "/doc.xml";
  std::ofstream(file, std::ios::binary) << doc;
  std::string out;
  FILE* p = popen(("xmllint --c14n '" + file + "' 2>&1").c_str(), "r");
  if (p == nullptr) return "refused: no xmllint";
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return pclose(p) == 0 ? out : "refused: " + out;
}

// Any local user can run a program under any name; the document must still
// parse, as the UTF-8 text it is and in its GBK form, which reads back the same.
TEST(InventoryTool, ProgramsNamedWithBadBytesOrAnEmoji) {
  char tmpl[] = "/tmp/vyk-inv-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::shared_ptr<void> cleanup(nullptr, [&](void*) { std::filesystem::remove_all(dir); });
  const std::vector<std::string> names = {"sleep\xFF\xFE", "\xF0\x9F\x92\xA5sleep"};
  std::vector<pid_t> kids;
  for (const std::string& name : names) {
    const std::string exe = dir + "/" + name;
    std::filesystem::copy_file("/bin/sleep", exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("60"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    kids.push_back(pid);
  }
  int status = -1;
  const std::string doc = RunTool("--quiet", &status);
  for (pid_t pid : kids) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(status, 0);
  EXPECT_NE(doc.find("<name>sleep?\?</name>"), std::string::npos);
  EXPECT_NE(doc.find("<name>\xF0\x9F\x92\xA5sleep</name>"), std::string::npos);

  // Read as it is declared (UTF-8); the agent's GBK form reads back the same.
  const std::string canonical = Canonical(dir, doc);
  EXPECT_EQ(canonical.rfind("refused", 0), std::string::npos) << canonical;
  std::string forGbk = doc;
  forGbk.replace(forGbk.find("encoding=\"UTF-8\""), 16, "encoding=\"GBK\"");
  char* gbk = nullptr;
  int gbkLen = 0;
  ASSERT_EQ(UTF8ToGBKXml(forGbk.data(), static_cast<int>(forGbk.size()), gbk, gbkLen), 0);
  const std::string gbkDoc(gbk, static_cast<size_t>(gbkLen));
  delete[] gbk;
  EXPECT_NE(gbkDoc.find("<name>&#x1F4A5;sleep</name>"), std::string::npos);
  EXPECT_EQ(Canonical(dir, gbkDoc), canonical);
}

}  // namespace
