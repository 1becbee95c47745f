// SPDX-License-Identifier: Apache-2.0
// The front end's side of the exchange for the tests: raw records built and
// read at the byte offsets the front end uses (never through the agent's
// structs), a private IPC namespace and a scratch installation per test.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../platform/PlatformTestUtil.h"
#include "pipc.h"

namespace fe {

typedef std::vector<uint8_t> Bytes;

// Record sizes and offsets as the front end knows them.
const size_t kStatusSize = 264, kRegSize = 52976, kMsgSize = 1040, kUiCfgSize = 24, kInfoSize = 216;
const size_t kInfo = 16;  // AssetDescInfo inside the registration record
const size_t kExtra = kInfo + 0, kAssetId = kInfo + 8, kOwner = kInfo + 41, kGroup = kInfo + 74,
             kConfig = kInfo + 139, kPosition = kInfo + 396, kType = kInfo + 656, kVendor = kInfo + 664,
             kDescription = kInfo + 729, kToUi = kInfo + 1754;

inline uint64_t U64At(const Bytes& b, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b.at(off + i);
  return v;
}

inline void PutU64(Bytes& b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}

// The text of a field: up to its first NUL, or the whole field.
inline std::string TextAt(const Bytes& b, size_t off, size_t len) {
  std::string s(reinterpret_cast<const char*>(&b.at(off)), len);
  size_t nul = s.find('\0');
  return nul == std::string::npos ? s : s.substr(0, nul);
}

// Bytes [off, off+len) are all zero.
inline bool ZeroAt(const Bytes& b, size_t off, size_t len) {
  for (size_t i = off; i < off + len; ++i)
    if (b.at(i) != 0) return false;
  return true;
}

inline void PutText(Bytes& b, size_t off, const std::string& text) {
  std::memcpy(&b.at(off), text.data(), text.size());
}

inline Bytes ReadRaw(const char* name, size_t size) {
  Bytes b(size);
  if (ReadSharedMem(name, b.data(), size) != 0) b.clear();
  return b;
}

inline void Signal(const char* event) {
  PIPC_HANDLE ev = CreateEvent(event);
  ASSERT_NE(ev, nullptr) << event;
  SetEvent(ev);
  DestroyEvent(ev);
}

// Writes bytes into the segment (creating it as the front end would) and
// signals its event.
inline void WriteAndSignal(const char* shm, const Bytes& bytes, const char* event) {
  PIPC_HANDLE h = CreateSharedMem(shm, bytes.size());
  ASSERT_NE(h, nullptr) << shm;
  ASSERT_EQ(WriteSharedMem(h, bytes.data(), bytes.size()), 0);
  DestroySharedMem(h);
  Signal(event);
}

// A registration record from the front end.
inline Bytes RegAnswer(uint64_t tick, uint64_t op) {
  Bytes b(kRegSize, 0);
  PutU64(b, 0, tick);
  PutU64(b, 8, op);
  return b;
}

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A private IPC namespace and installation directory; every object of the
// namespace is removed afterwards.
class IpcSandbox {
 public:
  IpcSandbox() {
    std::random_device rd;
    m_ns = "fe" + std::to_string(getpid()) + "_" + std::to_string(rd() % 1000000);
    setenv("VYK_IPC_NAMESPACE", m_ns.c_str(), 1);
    std::string conf = m_dir.file("conf");
    mkdir(conf.c_str(), 0755);
    WriteFile(conf + "/VykShared.conf", "IPC_GROUP=\t\n");
    chmod((conf + "/VykShared.conf").c_str(), 0600);
    setenv("VYK_INSTALL_DIR", m_dir.path().c_str(), 1);
  }
  ~IpcSandbox() {
    std::string prefix = "vyk." + m_ns + ".";
    if (DIR* dir = opendir("/dev/shm")) {
      while (struct dirent* e = readdir(dir))
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) unlink(("/dev/shm/" + std::string(e->d_name)).c_str());
      closedir(dir);
    }
    unsetenv("VYK_IPC_NAMESPACE");
    unsetenv("VYK_INSTALL_DIR");
  }
  const std::string& ns() const { return m_ns; }
  const std::string& dir() const { return m_dir.path(); }

 private:
  ScratchDir m_dir;
  std::string m_ns;
};

}  // namespace fe
