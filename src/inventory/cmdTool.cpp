#include "cmdTool.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "ShellRunner.h"

namespace {

// Same buffer as fgets(buf, 2048, fp), but an embedded NUL byte stays in the
// text instead of silently cutting the piece short.
constexpr size_t kLineBufSize = 2048;

}  // namespace

bool ReadCmdOutLine(FILE* fp, std::string& line) {
  line.clear();
  flockfile(fp);
  while (line.size() < kLineBufSize - 1) {
    int c = getc_unlocked(fp);
    if (c == EOF) break;
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  funlockfile(fp);
  return !line.empty();
}

int CDumpParser::popenParser(FILE* fp) {
  std::string piece;
  while (ReadCmdOutLine(fp, piece)) std::cout << "|->\t" << piece << '\n';
  if (feof(fp)) std::cout << "|->EOF\n";
  if (ferror(fp)) std::cout << "|->ERROR\n";
  return 0;
}

bool CCmdTool::available(const std::string& name) {
  if (access(name.c_str(), X_OK) == 0) {
    std::cout << name << " in working directory\n";
    return true;
  }

  const char* path = getenv("PATH");
  if (path == nullptr || *path == '\0') {
    std::cout << "getenv: not found envrionment PATH\n";
    return false;
  }

  // Every piece counts, the empty ones too: "a::b" is "a", "", "b".
  const std::string dirs(path);
  size_t begin = 0;
  for (;;) {
    size_t end = dirs.find(':', begin);
    std::string dir =
        dirs.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      std::cout << name << " in " << dir << '\n';
      return true;
    }
    if (end == std::string::npos) return false;
    begin = end + 1;
  }
}

bool CGsettingsToolRunAs::available() { return available("sudo") && available("gsettings"); }

std::string CGsettingsToolRunAs::cmdStr() {
  return "sudo -u " + vyk::ShellQuote(user) + " -H " + CGsettingsTool::cmdStr();
}

int CPopenLauncher::launch(CCmdTool& tool) {
  if (!tool.available()) {
    std::cout << tool.cmdStr() << " is not available!\n";
    return -1;
  }

  const std::string cmd = tool.cmdStr();
  if (cmd.empty()) throw std::invalid_argument("cmd_to_excute");

  // The command writes its errors straight to our stderr: what we printed
  // so far goes out first, or a buffered line ends up cut by them.
  std::cout.flush();
  fflush(stdout);
  FILE* fp = popen(cmd.c_str(), "r");
  if (fp == nullptr) {
    std::cout << "popen: " << strerror(errno) << '\n';
    return -1;
  }
  int parsed = tool.cmdParser().popenParser(fp);
  pclose(fp);  // the exit status says nothing the output does not

  if (parsed < 0) {
    std::cout << "parser: failed!\n";
    return -1;
  }
  return 0;
}
