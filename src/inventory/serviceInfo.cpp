/*
 * Turns the output of systemctl show, run with kSystemctlOpt, into CServiceInfo records.
 * CServiceInfoGather::gather launches the tool with a CSystemctlServInfoParser. Its popenParser
 * reads one blank-line-separated block at a time through readRawServiceInfo and hands it to
 * parseRawServInfo. That method picks a static value extractor from lineParserTab by the text up
 * to and including the first '=', then folds the values into one record. The parser's services
 * vector grows by one record for each accepted block.
 */
#include "serviceInfo.h"

#include <sys/stat.h>

#include <iostream>

#include "RootedPath.h"

namespace {

// The unit pattern is quoted so that the shell never expands it against the
// working directory; systemctl matches it itself.
const char kSystemctlOpt[] =
    "-t service show '*.service' -p Names,Description,ExecStart,ActiveState,SubState,LoadState";

// Full signatures used as prefixes for log messages.
const char kNameSig[] =
    "static std::string CSystemctlServInfoLineParser::nameLineParse(const std::string&)";
const char kPathSig[] =
    "static std::string CSystemctlServInfoLineParser::pathLineParse(const std::string&)";
const char kParseSig[] =
    "int CSystemctlServInfoParser::parseRawServInfo(const std::vector<std::string>&)";
const char kGatherSig[] =
    "int CServiceInfoGather::gather(std::vector<CServiceInfo, std::allocator<CServiceInfo> >&)";

// The value after `key`, without the line end. A last line that lost its
// '\n' keeps all its characters.
std::string ValueAfter(const std::string& line, size_t keyLen) {
  // A line that ends right after its key, or after the key and its '\n', yields "", which
  // parseRawServInfo reports as a failed parse.
  if (line.size() <= keyLen) return "";
  size_t end = line.size();
  if (line[end - 1] == '\n') --end;
  return line.substr(keyLen, end - keyLen);
}

}  // namespace

std::string CSystemctlServInfoLineParser::nameLineParse(const std::string& line) {
  static const std::string key = "Names=";
  static const std::string suffix = ".service";
  // At least one character must follow the key.
  if (line.size() < key.size() + 1) {
    std::cout << kNameSig << ":\"" << line << "\" to short!\n";
    return "";
  }
  const std::string text = line.substr(key.size());
  std::string names;
  size_t from = 0;
  // Each ".service" ends a name, and the name starts after the nearest space before it. For
  // "a.service b.service\n", the match at 1 gives "a"; the match at 11 follows the space at 9,
  // giving "b", so the result is "a/b". Names without the suffix are left out, and a line with
  // none yields "".
  for (size_t at; (at = text.find(suffix, from)) != std::string::npos; from = at + suffix.size()) {
    size_t space = at == 0 ? std::string::npos : text.rfind(' ', at - 1);
    size_t begin = space == std::string::npos ? 0 : space + 1;
    if (!names.empty()) names += "/";
    names += text.substr(begin, at - begin);
  }
  return names;
}

std::string CSystemctlServInfoLineParser::pathLineParse(const std::string& line) {
  static const std::string key = "ExecStart=";
  static const std::string pathKey = "path=";
  if (line.size() < key.size() + 1) {
    std::cout << kPathSig << ":\"" << line << "\" to short!\n";
    return "";
  }
  const std::string text = line.substr(key.size());
  size_t at = text.find(pathKey);
  if (at == std::string::npos) {
    std::cout << kPathSig << ":\"" << line << "\" no path info!\n";
    return "";
  }
  size_t begin = at + pathKey.size();
  // The path ends at the first space, ';' or newline after "path=", or else at the end of the
  // line.
  size_t end = text.find_first_of(" ;\n", begin);
  std::string path = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  if (path.empty()) {
    std::cout << kPathSig << ":\"" << line << "\" path info is empty!\n";
    return "";
  }
  return path;
}

std::string CSystemctlServInfoLineParser::descriptionLineParse(const std::string& line) {
  return ValueAfter(line, sizeof("Description=") - 1);
}

std::string CSystemctlServInfoLineParser::activeStateLineParse(const std::string& line) {
  return ValueAfter(line, sizeof("ActiveState=") - 1);
}

std::string CSystemctlServInfoLineParser::subStateLineParse(const std::string& line) {
  return ValueAfter(line, sizeof("SubState=") - 1);
}

std::string CSystemctlServInfoLineParser::loadStateLineParse(const std::string& line) {
  return ValueAfter(line, sizeof("LoadState=") - 1);
}

CSystemctlServInfoParser::CSystemctlServInfoParser() : opt(kSystemctlOpt) { initLineParserTab(); }

void CSystemctlServInfoParser::initLineParserTab() {
  lineParserTab["Names="] = &CSystemctlServInfoLineParser::nameLineParse;
  lineParserTab["Description="] = &CSystemctlServInfoLineParser::descriptionLineParse;
  lineParserTab["ExecStart="] = &CSystemctlServInfoLineParser::pathLineParse;
  lineParserTab["ActiveState="] = &CSystemctlServInfoLineParser::activeStateLineParse;
  lineParserTab["SubState="] = &CSystemctlServInfoLineParser::subStateLineParse;
  lineParserTab["LoadState="] = &CSystemctlServInfoLineParser::loadStateLineParse;
}

std::string CSystemctlServInfoParser::getOpt() const { return opt; }

const std::vector<CServiceInfo>& CSystemctlServInfoParser::getResult() const { return services; }

int CSystemctlServInfoParser::popenParser(FILE* fp) {
  std::vector<std::string> block;
  // A block that parseRawServInfo rejects is dropped; reading continues until readRawServiceInfo
  // returns -1.
  while (readRawServiceInfo(fp, block) == 0) {
    parseRawServInfo(block);
    block.clear();
  }
  return 0;
}

int CSystemctlServInfoParser::readRawServiceInfo(FILE* fp, std::vector<std::string>& lines) {
  std::string line;
  bool separator = false;
  while (ReadCmdOutLine(fp, line)) {
    if (line[0] == '\n') {
      if (lines.empty()) continue;  // leading or repeated separators
      separator = true;
      break;
    }
    lines.push_back(line);
  }
  // At end of file, a last block without a trailing empty line is still returned with 0; only an
  // empty block gives -1, so the final unit is kept.
  if (!separator && feof(fp)) {
    std::cout << "EOF\n";
    if (lines.empty()) return -1;
  }
  // A read error discards the lines gathered for this block and stops the loop in popenParser.
  if (ferror(fp)) {
    std::cout << "ERROR\n";
    return -1;
  }
  return 0;
}

int CSystemctlServInfoParser::parseRawServInfo(const std::vector<std::string>& lines) {
  CServiceInfo rec;
  std::string activeState, subState, loadState;
  for (const std::string& line : lines) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      std::cout << kParseSig << " Invalid line: " << line << '\n';
      return -1;
    }
    // The key keeps its '=' so it matches the keys in lineParserTab, for example "SubState=" from
    // "SubState=running\n".
    const std::string key = line.substr(0, eq + 1);
    auto it = lineParserTab.find(key);
    if (it == lineParserTab.end()) {
      std::cout << kParseSig << ": unknown key in line \"" << line << "\"\n";
      continue;
    }
    const std::string value = it->second(line);
    if (value.empty()) {
      std::cout << kParseSig << ": failed to parse line \"" << line << "\"\n";
      continue;
    }
    if (key == "Names=") {
      // Repeated Names= lines are joined with "/", and repeated ExecStart= paths with a space.
      rec.name += rec.name.empty() ? value : "/" + value;
    } else if (key == "Description=") {
      rec.description = value;
    } else if (key == "ExecStart=") {
      rec.path += rec.path.empty() ? value : " " + value;
    } else if (key == "ActiveState=") {
      activeState = value;
    } else if (key == "SubState=") {
      subState = value;
    } else {
      loadState = value;  // read, but no field carries it
    }
  }

  rec.disName = rec.name;
  // ActiveState "active" maps to "Auto" and SubState "running" to "running"; any other value maps
  // to "Disabled" or "stopped", so active with exited gives Auto and stopped.
  rec.startMode = activeState == "active" ? "Auto" : "Disabled";
  rec.state = subState == "running" ? "running" : "stopped";
  rec.vendor = "Open Source";
  struct stat st;
  // The executable's modification time is used as both creation and modification time; when stat
  // fails, both keep their default.
  if (stat(vyk::RootedPath(rec.path).c_str(), &st) != 0) {
    std::cout << kParseSig << ":stat failed on file: " << rec.path << '\n';
  } else {
    rec.createTime = AssetItemDate(st.st_mtime);
  }
  rec.modifyTime = rec.createTime;
  services.push_back(rec);
  return 0;
}

int CServiceInfoGather::gather(std::vector<CServiceInfo>& out) {
  CSystemctlServInfoParser parser;
  // -1 leaves out unchanged.
  if (LaunchWithParser<CSystemctlTool>(parser) < 0) {
    std::cout << kGatherSig << " systemctl get service information failed.\n";
    return -1;
  }
  out = parser.getResult();
  return 0;
}
