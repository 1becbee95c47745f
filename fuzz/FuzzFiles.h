// SPDX-License-Identifier: Apache-2.0
// Scratch files for the targets that read the agent's own files: a private
// directory on tmpfs (/dev/shm: the queue and snapshot writes sync, which
// costs nothing there) taken as VYK_ROOT, and whole-file writes.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

inline std::string& FuzzRootDir() {
  static std::string dir;
  return dir;
}

// Removed when the fuzzer exits normally (a crash leaves it for a look).
inline std::string FuzzScratchRoot() {
  char tmpl[] = "/dev/shm/vyk-fuzz-root-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) {
    perror("mkdtemp");
    abort();
  }
  FuzzRootDir() = dir;
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(FuzzRootDir(), ec);
  });
  std::filesystem::create_directories(std::string(dir) + "/etc/Vyk");
  setenv("VYK_ROOT", dir, 1);
  return dir;
}

// The readers and the encoder print their diagnostics on standard output;
// libFuzzer reports on standard error.
inline void FuzzQuietStdout() {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    dup2(fd, 1);
    close(fd);
  }
}

// Replaces `path` with exactly `size` bytes (mode 0600, like the agent's files).
inline void FuzzWriteFile(const std::string& path, const void* data, size_t size) {
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    perror(path.c_str());
    abort();
  }
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) {
      perror("write");
      abort();
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  close(fd);
}
