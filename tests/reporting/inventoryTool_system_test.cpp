// Runs the built vyk-inventory on this machine (read only).
#include <gtest/gtest.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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
  ASSERT_EQ(doc.rfind("<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><changeTime>", 0), 0u);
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

}  // namespace
