// SPDX-License-Identifier: Apache-2.0
// The connection gatherer with this machine's ss: a socket this test opens
// must be listed with this process as its owner.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "netUsageInfo.h"
#include "processInfo.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

TEST(ConnectionSystem, ListsOwnListener) {
  // Close-on-exec, or the shell and ss inherit the socket and are listed
  // as its first owners.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  std::vector<CConnectInfo> conns;
  CaptureStdout();
  int rc = CNetUsgeInfoGather().gather(conns);
  std::string trace = GetCapturedStdout();
  close(fd);
  ASSERT_EQ(rc, 0);

  std::string exe;
  ASSERT_EQ(ReadLinkText("/proc/self/exe", exe), 0);
  bool found = false;
  for (const CConnectInfo& c : conns) {
    if (c.srcAddr != "127.0.0.1" || c.srcPort != port) continue;
    found = true;
    EXPECT_EQ(c.protocol, "tcp");
    EXPECT_EQ(c.state, "LISTEN");
    EXPECT_EQ(c.pid, std::to_string(getpid()));
    EXPECT_EQ(c.procPath, exe);
    EXPECT_EQ(c.procName, exe.substr(exe.rfind('/') + 1));
  }
  EXPECT_TRUE(found) << "no record for 127.0.0.1:" << port << "\n" << trace;
}

}  // namespace
