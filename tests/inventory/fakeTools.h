// SPDX-License-Identifier: Apache-2.0
// Scratch directories, fake command-line tools and environment guards for the
// inventory tests. A fake tool is a small shell script written into a scratch
// directory that is put first on PATH; the guards restore PATH, LANG and the
// working directory when the test ends.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "RootedPath.h"

namespace vyktest {

// A fresh directory under $TMPDIR (or /tmp), removed with its files at the end.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vykinv.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = buf.data();
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return m_path; }

  // Writes `body` as file `name`; mode 0755 makes it an executable script.
  std::string write(const std::string& name, const std::string& body, mode_t mode = 0644) const {
    std::string file = m_path + "/" + name;
    std::ofstream(file, std::ios::binary) << body;
    chmod(file.c_str(), mode);
    return file;
  }

  // Creates an empty file.
  static void touch(const std::string& file) { std::ofstream(file, std::ios::app); }

  // A fake tool: a /bin/sh script with the given body.
  std::string tool(const std::string& name, const std::string& body) const {
    return write(name, "#!/bin/sh\n" + body + "\n", 0755);
  }

  // A fake tool that prints a file verbatim and exits with `status`.
  std::string toolPrinting(const std::string& name, const std::string& file, int status = 0) const {
    return tool(name, "cat '" + file + "'\nexit " + std::to_string(status));
  }

 private:
  std::string m_path;
};

// Sets (or with nullptr unsets) an environment variable for one scope.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : m_name(name) {
    const char* old = getenv(name);
    m_had = old != nullptr;
    if (m_had) m_old = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  EnvGuard(const char* name, const std::string& value) : EnvGuard(name, value.c_str()) {}
  ~EnvGuard() {
    if (m_had)
      setenv(m_name.c_str(), m_old.c_str(), 1);
    else
      unsetenv(m_name.c_str());
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string m_name;
  std::string m_old;
  bool m_had = false;
};

// Changes the working directory for one scope.
class CwdGuard {
 public:
  explicit CwdGuard(const std::string& dir) : m_old(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CwdGuard() {
    std::error_code ec;
    std::filesystem::current_path(m_old, ec);
  }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  std::filesystem::path m_old;
};

// Local time is UTC for one scope, so item dates are predictable.
class UtcGuard {
 public:
  UtcGuard() : m_tz("TZ", "UTC") { tzset(); }
  ~UtcGuard() { tzset(); }

 private:
  EnvGuard m_tz;
};

// Splits captured output into lines (without their '\n').
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

inline std::string FixturePath(const std::string& rel) {
  return std::string(VYK_FIXTURE_DIR) + "/" + rel;
}

// The whole text of a fixture file.
inline std::string ReadFixture(const std::string& rel) {
  std::ifstream in(FixturePath(rel), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Points vyk::RootedPath() at `root` for one scope.
class RootGuard {
 public:
  explicit RootGuard(const std::string& root) : m_old(vyk::RootDir()) { vyk::SetRootDir(root); }
  ~RootGuard() { vyk::SetRootDir(m_old); }
  RootGuard(const RootGuard&) = delete;
  RootGuard& operator=(const RootGuard&) = delete;

 private:
  std::string m_old;
};

}  // namespace vyktest
