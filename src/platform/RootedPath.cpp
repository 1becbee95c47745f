/*
 * Keeps one process-wide root under a mutex, taken lazily from VYK_ROOT or set by SetRootDir, and
 * prefixes it to absolute paths; Normalise drops trailing slashes, so "/" gives "" and "/tmp/r//"
 * gives "/tmp/r".
 */
#include "RootedPath.h"

#include <cstdlib>
#include <mutex>

namespace vyk {
namespace {

std::mutex s_rootLock;
bool s_rootSet = false;
std::string s_root;

std::string Normalise(std::string root) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

std::string RootDir() {
  std::lock_guard<std::mutex> guard(s_rootLock);
  // VYK_ROOT is read only once.
  if (!s_rootSet) {
    const char* env = std::getenv("VYK_ROOT");
    s_root = Normalise(env ? env : "");
    s_rootSet = true;
  }
  return s_root;
}

void SetRootDir(const std::string& root) {
  std::lock_guard<std::mutex> guard(s_rootLock);
  s_root = Normalise(root);
  s_rootSet = true;
}

std::string RootedPath(const std::string& absPath) {
  if (absPath.empty() || absPath[0] != '/') return absPath;
  return RootDir() + absPath;
}

}  // namespace vyk
