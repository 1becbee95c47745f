// SPDX-License-Identifier: Apache-2.0
// vyk-inventory: runs one inventory collection with the agent's own gatherers
// and writes the report document to standard output, exactly as the agent
// would queue it before GBK conversion (UTF-8, one line, no trailing newline),
// declared UTF-8 since those are its bytes.
//
// The gatherers and the encoder print their diagnostics on standard output;
// while they run, descriptor 1 points at standard error (or /dev/null with
// --quiet), so the document on the real standard output stays clean.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "assetGather.h"
#include "assetXML.h"
#include "VykVersion.h"
#include "libudevDynamicLoader.h"

namespace {

// The encoder declares GBK for the agent, which converts before sending;
// this tool writes the UTF-8 bytes, so it declares UTF-8.
std::string DeclaredUtf8(std::string doc) {
  static const std::string kGbk = "<?xml version=\"1.0\" encoding=\"GBK\"?>";
  if (doc.compare(0, kGbk.size(), kGbk) == 0) doc.replace(0, kGbk.size(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  return doc;
}

void Usage(FILE* out) {
  fprintf(out,
          "usage: vyk-inventory [--quiet] [--diff SAVED.xml | --no-change]\n"
          "\n"
          "Collects the machine's inventory once and writes the report document\n"
          "to standard output (UTF-8 and declared so, one line, no trailing\n"
          "newline).\n"
          "\n"
          "  --diff SAVED.xml  write the difference against a saved whole document\n"
          "                    (installed software compared; processes, services,\n"
          "                    connections and routes sent whole); nothing at all\n"
          "                    when the installed software is unchanged\n"
          "  --no-change       write the answer to a scan when nothing changed\n"
          "  --quiet           discard the gatherers' diagnostics instead of\n"
          "                    writing them to standard error\n"
          "  --help            this text\n"
          "  --version         the package and client versions\n"
          "\n"
          "Exit status: 0 success, 1 the document could not be written or the\n"
          "saved document not read, 2 bad usage.\n");
}

bool WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  enum { WHOLE, DIFF, NO_CHANGE } mode = WHOLE;
  bool quiet = false;
  std::string saved;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--version") {
      vyk::PrintVersion(stdout, "vyk-inventory", true);
      return 0;
    } else if (arg == "--quiet" || arg == "-q") {
      quiet = true;
    } else if (arg == "--diff" && i + 1 < argc && mode == WHOLE && strncmp(argv[i + 1], "--", 2) != 0) {
      mode = DIFF;
      saved = argv[++i];
    } else if (arg == "--no-change" && mode == WHOLE) {
      mode = NO_CHANGE;
    } else {
      fprintf(stderr, "vyk-inventory: unexpected argument '%s'\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
  }
  if (mode == DIFF && access(saved.c_str(), R_OK) != 0) {
    fprintf(stderr, "vyk-inventory: cannot read %s: %s\n", saved.c_str(), strerror(errno));
    return 1;
  }

  // Everything printed from here to the document goes to the diagnostics;
  // with --quiet also what the tools the gatherers run say on their stderr.
  fflush(stdout);
  fflush(stderr);
  const int document = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int errors = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  const int diag = quiet ? open("/dev/null", O_WRONLY | O_CLOEXEC) : dup(STDERR_FILENO);
  if (document < 0 || errors < 0 || diag < 0 || dup2(diag, STDOUT_FILENO) < 0 ||
      (quiet && dup2(diag, STDERR_FILENO) < 0)) {
    fprintf(stderr, "vyk-inventory: cannot redirect standard output: %s\n", strerror(errno));
    return 1;
  }
  close(diag);

  if (UdevFacade::LoadUdevLibrary() != 0)
    dprintf(errors, "vyk-inventory: libudev not found; disks, board and firmware stay empty\n");
  CAssetInfoGather gatherer;
  gatherer.gather();

  CAssetXML encoder;
  std::string text;
  int status = 0;
  if (mode == WHOLE) {
    text = encoder.toXML(gatherer.asset);
  } else if (mode == NO_CHANGE) {
    text = encoder.scanNoChangeXML(gatherer.asset);
  } else {
    CAssetXMLParser parser;
    CAssetInfo& old = parser.fromXMLFile(saved);
    if (old.m_oInstalledSoftWares.empty()) {
      dprintf(errors, "vyk-inventory: %s holds no installed software; is it a whole document?\n", saved.c_str());
      status = 1;
    } else {
      text = encoder.diffXML(old, gatherer.asset);
      if (text.empty()) dprintf(errors, "vyk-inventory: installed software unchanged, nothing to report\n");
    }
  }
  UdevFacade::UnloadUdevLibrary();
  fflush(stdout);
  fflush(stderr);
  dup2(errors, STDERR_FILENO);
  close(errors);

  if (!WriteAll(document, DeclaredUtf8(text))) {
    fprintf(stderr, "vyk-inventory: writing the document failed: %s\n", strerror(errno));
    return 1;
  }
  close(document);
  return status;
}
