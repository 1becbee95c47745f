/*
 * Builds a list of TCP and UDP sockets with their owning programs from ss output. popenParser
 * reads the output line by line. The first line that holds every known title goes to
 * dealTitleLine, which turns the title into an ordered list of column parsers in lineParseFunc.
 * Each later line goes to dealNormalLine, which runs those parsers left to right to fill a
 * CConnectInfo. The process column's parser takes the pid out with the pidParserTab extractors and
 * reads /proc/<pid>/exe through CProcessMethod. isValid then keeps only records that have both a
 * program name and a path, and these are appended to conns.
 */
#include "netUsageInfo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "RootedPath.h"
#include "processInfo.h"

const char* const PROC_DIR = "/proc/";

namespace {

// '\0' counts as a column end, so a scan over a C string stops at its terminator and never runs
// past it.
bool IsColumnEnd(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\0'; }

const char* ColumnEnd(const char* pos) {
  while (!IsColumnEnd(*pos)) ++pos;
  return pos;
}

// The rest of the line without its trailing blanks and newline, so that a
// message quoting it stays on one line.
std::string RestOfLine(const char* pos) {
  // Example: "users:((\"sshd\",pid=812,fd=3))  \n" becomes the same text without the two blanks
  // and the newline; text made only of blanks becomes "".
  std::string rest(pos);
  size_t last = rest.find_last_not_of(" \t\n");
  return last == std::string::npos ? std::string() : rest.substr(0, last + 1);
}

// Prints the parser's signature, then hands back the column's text.
const char* TakeColumn(const char* pos, const char* signature, std::string* text) {
  // pos must point at the first character of the column, because dealNormalLine has already
  // skipped the blanks before it.
  std::cout << signature << '\n';
  const char* end = ColumnEnd(pos);
  if (text != nullptr) text->assign(pos, end);
  return end;
}

// "addr:port" split at the last ':' (IPv6 addresses hold colons of their own).
const char* TakeAddrColumn(const char* pos, const char* signature, const char* noPortMsg,
                           std::string& addr, std::string& port) {
  std::string column;
  const char* end = TakeColumn(pos, signature, &column);
  size_t colon = column.rfind(':');
  // With no colon, the whole column becomes the address and the port is left as it was.
  if (colon == std::string::npos) {
    std::cout << noPortMsg << '\n';
    addr = column;
  } else {
    addr = column.substr(0, colon);
    port = column.substr(colon + 1);
  }
  return end;
}

bool ParsePid(const std::string& text, unsigned long& pid) {
  // strtoul would accept a leading blank, '+' or '-', so the text must start with a digit;
  // "pid=812" from pidParser2 is rejected here.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  pid = strtoul(text.c_str(), &end, 10);
  // ERANGE catches a value too large for unsigned long, and *end == '\0' requires the whole text
  // to be digits: "812" passes, "812x" does not.
  return errno == 0 && *end == '\0';
}

int ReadExeLink(unsigned long pid, std::string& target) {
  const std::string link = vyk::RootedPath(CProcessMethod::getProcDirForPorcess(pid) + "/exe");
  // ReadLinkText leaves errno set on failure, so strerror reports the cause, including
  // ENAMETOOLONG.
  if (ReadLinkText(link, target) < 0) {
    std::cout << "readlink: " << strerror(errno) << '\n';
    return -1;
  }
  return 0;
}

}  // namespace

std::string CProcessMethod::getProcDirForPorcess(unsigned long pid) {
  return PROC_DIR + std::to_string(pid);
}

int CProcessMethod::getImagePathByPID(unsigned long pid, std::string& path) {
  return ReadExeLink(pid, path);
}

int CProcessMethod::getProcessNameByPID(unsigned long pid, std::string& name) {
  std::string target;
  // The link is read a second time here, apart from getImagePathByPID, so each call can fail on
  // its own.
  if (ReadExeLink(pid, target) < 0) return -1;
  size_t slash = target.rfind('/');
  // Example: "/usr/sbin/sshd" gives "sshd"; a target with no slash is used whole.
  name = slash == std::string::npos ? target : target.substr(slash + 1);
  return 0;
}

// Only the first two of kPidParserSlots entries are given, and the rest are zero-initialised. The
// newer "pid=" form is tried before the older positional form.
const SsPidParseFunc CSsColumnParser::pidParserTab[CSsColumnParser::kPidParserSlots] = {
    &CSsColumnParser::pidParser1, &CSsColumnParser::pidParser2};

const char* CSsColumnParser::parseNetid(const char* pos, CConnectInfo& conn) {
  return TakeColumn(pos, "static char* CSsColumnParser::parseNetid(char*, CConnectInfo&)",
                    &conn.protocol);
}

const char* CSsColumnParser::parseState(const char* pos, CConnectInfo& conn) {
  return TakeColumn(pos, "static char* CSsColumnParser::parseState(char*, CConnectInfo&)",
                    &conn.state);
}

const char* CSsColumnParser::parseRecvQ(const char* pos, CConnectInfo&) {
  return TakeColumn(pos, "static char* CSsColumnParser::parseRecvQ(char*, CConnectInfo&)",
                    nullptr);
}

const char* CSsColumnParser::parseSendQ(const char* pos, CConnectInfo&) {
  return TakeColumn(pos, "static char* CSsColumnParser::parseSendQ(char*, CConnectInfo&)",
                    nullptr);
}

const char* CSsColumnParser::parseUnknown(const char* pos, CConnectInfo&) {
  return TakeColumn(pos, "static char* CSsColumnParser::parseUnknown(char*, CConnectInfo&)",
                    nullptr);
}

const char* CSsColumnParser::parseLocalAddr(const char* pos, CConnectInfo& conn) {
  return TakeAddrColumn(pos, "static char* CSsColumnParser::parseLocalAddr(char*, CConnectInfo&)",
                        "No src port info", conn.srcAddr, conn.srcPort);
}

const char* CSsColumnParser::parsePeerAddr(const char* pos, CConnectInfo& conn) {
  return TakeAddrColumn(pos, "static char* CSsColumnParser::parsePeerAddr(char*, CConnectInfo&)",
                        "No dst port info", conn.dstAddr, conn.dstPort);
}

const char* CSsColumnParser::parseProcessinfo(const char* pos, CConnectInfo& conn) {
  static const char* const kSig =
      "static char* CSsColumnParser::parseProcessinfo(char*, CConnectInfo&)";
  // The column runs to the end of the line, because program names may hold blanks.
  const std::string column = RestOfLine(pos);
  // Returning the end of the string ends dealNormalLine's loop, so no column can follow this one.
  const char* end = pos + strlen(pos);

  std::string pidText;
  for (SsPidParseFunc extract : pidParserTab) {
    // Empty table slots are null and are skipped.
    if (extract == nullptr) continue;
    pidText = extract(column);
    // The first extractor that gives non-empty text wins, even when that text is not a valid pid;
    // ParsePid then decides.
    if (!pidText.empty()) break;
  }
  unsigned long pid = 0;
  if (!ParsePid(pidText, pid)) {
    std::cout << kSig << ": Not found pid from <" << column << ">" << '\n';
    return end;
  }
  conn.pid = pidText;
  // A failure here is only logged; the empty procPath or procName later makes isValid drop the
  // record.
  if (CProcessMethod::getImagePathByPID(pid, conn.procPath) < 0) {
    std::cout << kSig << ": get process path failed." << '\n';
  }
  if (CProcessMethod::getProcessNameByPID(pid, conn.procName) < 0) {
    std::cout << kSig << ": get process name failed." << '\n';
  }
  return end;
}

std::string CSsColumnParser::pidParser1(std::string column) {
  // Program names are other users' text and may hold "pid=": skip each
  // quoted name. ss cuts names at the first ')', so a name ends at the last
  // quote before the next ')' (a name may hold quotes of its own).
  size_t i = 0;
  while (i < column.size()) {
    if (column[i] == '"') {
      // Trace for (("sshd",pid=812,fd=3)): the '"' before sshd finds the ')' after fd=3, and the
      // last quote before it is the one after sshd. Scanning resumes at ",pid=812", and "812" is
      // returned because ',' follows it.
      size_t close = column.find(')', i + 1);
      size_t quote = close == std::string::npos ? std::string::npos : column.rfind('"', close);
      // When no quote lies between this one and the ')', the next quote after it closes the name
      // instead.
      if (quote == std::string::npos || quote <= i) quote = column.find('"', i + 1);
      if (quote == std::string::npos) break;  // unterminated: no pid outside it
      i = quote + 1;
      continue;
    }
    if (column.compare(i, 4, "pid=") != 0) {
      ++i;
      continue;
    }
    size_t begin = i + 4;
    size_t end = begin;
    while (end < column.size() && column[end] >= '0' && column[end] <= '9') ++end;
    // A digit run that reaches the end of the text was cut off; its value
    // could name another process.
    if (end > begin && end < column.size() && (column[end] == ',' || column[end] == ')')) {
      return column.substr(begin, end - begin);
    }
    break;
  }
  std::cout << "static std::string CSsColumnParser::pidParser1(std::string)"
            << " parse failed." << '\n';
  return "";
}

std::string CSsColumnParser::pidParser2(std::string column) {
  // States in order: wait for '(', need a second '(', need the opening quote, skip the name up to
  // its next quote, wait for the first comma, then collect up to the second comma.
  enum { kOpen, kOpen2, kQuote, kCloseQuote, kComma1, kComma2 } state = kOpen;
  size_t comma1 = 0;
  for (size_t i = 0; i < column.size(); ++i) {
    const char c = column[i];
    switch (state) {
      case kOpen:
        if (c == '(') state = kOpen2;
        break;
      case kOpen2:
        state = c == '(' ? kQuote : kOpen;
        break;
      case kQuote:
        // A further '(' keeps a run such as "(((" open, and any other character starts the search
        // again.
        state = c == '"' ? kCloseQuote : (c == '(' ? kOpen2 : kOpen);
        break;
      case kCloseQuote:
        if (c == '"') state = kComma1;
        break;
      case kComma1:
        if (c == ',') {
          comma1 = i;
          state = kComma2;
        }
        break;
      case kComma2:
        // Trace for (("cupsd",612,11)): comma1 is the comma after the name, and the next comma
        // ends "612". A line with no second comma gives "".
        if (c == ',') return column.substr(comma1 + 1, i - comma1 - 1);
        break;
    }
  }
  std::cout << "static std::string CSsColumnParser::pidParser2(std::string)"
            << " parse failed." << '\n';
  return "";
}

// opt is what getOpt hands to the tool that runs ss, and it includes -p, which adds the process
// column.
CSsTcpUdpParser::CSsTcpUdpParser() : opt("-n -a -t -u -p") { initFuncTab(); }

void CSsTcpUdpParser::initFuncTab() {
  // Position matters: isTitleLine and dealTitleLine look up the process and unknown parsers as the
  // last two entries, and they match titles only against the entries before them.
  funcTab = {
      {"Netid", &CSsColumnParser::parseNetid},
      {"State", &CSsColumnParser::parseState},
      {"Recv-Q", &CSsColumnParser::parseRecvQ},
      {"Send-Q", &CSsColumnParser::parseSendQ},
      {"Local Address:Port", &CSsColumnParser::parseLocalAddr},
      {"Peer Address:Port", &CSsColumnParser::parsePeerAddr},
      // The last two are not matched against title text: the process column
      // and the parser for columns of unknown title.
      {"ProcessInfo", &CSsColumnParser::parseProcessinfo},
      {"Unknown", &CSsColumnParser::parseUnknown},
  };
}

int CSsTcpUdpParser::popenParser(FILE* fp) {
  std::string line;
  while (ReadCmdOutLine(fp, line)) {
    std::cout << "LINE:" << line;
    // The echo ends in exactly one newline whether or not the line read had one.
    if (line.back() != '\n') std::cout << '\n';
    // Once a title has been learnt, every later line, including a repeated title, is parsed as a
    // socket line.
    if (!lineParseFunc.empty()) {
      dealNormalLine(line);
    } else if (isTitleLine(line)) {
      dealTitleLine(line);
    } else {
      std::cout << "SKIP" << '\n';
    }
  }
  if (feof(fp)) std::cout << "EOF" << '\n';
  if (ferror(fp)) std::cout << "ERROR" << '\n';
  return 0;
}

bool CSsTcpUdpParser::isTitleLine(const std::string& line) {
  // The six titled entries must all appear somewhere in the line, in any order.
  for (size_t i = 0; i + 2 < funcTab.size(); ++i) {
    if (line.find(funcTab[i].first) == std::string::npos) {
      std::cout << "no " << funcTab[i].first << ", not a title line" << '\n';
      return false;
    }
  }
  return true;
}

void CSsTcpUdpParser::dealTitleLine(const std::string& line) {
  const SsColumnParseFunc processParser = funcTab[funcTab.size() - 2].second;
  const SsColumnParseFunc unknownParser = funcTab[funcTab.size() - 1].second;
  bool haveProcess = false;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '\n') {
      // Older ss prints no title for the process column: it follows the
      // last titled one.
      if (!haveProcess) {
        std::cout << "Add: Process segment parser." << '\n';
        lineParseFunc.push_back(processParser);
        haveProcess = true;
      }
      ++i;
      continue;
    }
    bool matched = false;
    // Titles are compared in table order at the current position; "Local Address:Port" is matched
    // whole, blanks included.
    for (size_t t = 0; t + 2 < funcTab.size() && !matched; ++t) {
      const std::string& title = funcTab[t].first;
      if (line.compare(i, title.size(), title) == 0) {
        std::cout << "Add: " << title << " parser." << '\n';
        lineParseFunc.push_back(funcTab[t].second);
        i += title.size();
        matched = true;
      }
    }
    // Example: "Peer Address:PortProcess" matches the peer title, and the glued "Process" that
    // follows then reaches the check below.
    if (matched) continue;
    size_t end = i;
    while (end < line.size() && !IsColumnEnd(line[end])) ++end;
    // Newer ss titles the process column "Process", sometimes glued to the
    // peer column's title.
    if (!haveProcess && line.compare(i, end - i, "Process") == 0) {
      std::cout << "Add: Process segment parser." << '\n';
      lineParseFunc.push_back(processParser);
      haveProcess = true;
    } else {
      std::cout << "Add: Unknown segment parser." << '\n';
      lineParseFunc.push_back(unknownParser);
    }
    i = end;
  }
}

int CSsTcpUdpParser::dealNormalLine(const std::string& line) {
  static const char* const kSig = "int CSsTcpUdpParser::dealNormalLine(char*)";
  CConnectInfo conn;
  size_t column = 0;
  const char* pos = line.c_str();
  const char* end = pos + line.size();
  while (pos < end) {
    if (IsColumnEnd(*pos)) {
      ++pos;
      continue;
    }
    // Column parsers are used in title order, and each one returns the position after the text it
    // consumed.
    if (column < lineParseFunc.size()) {
      pos = lineParseFunc[column++](pos, conn);
      continue;
    }
    std::cout << kSig << ": Can't parse remianning characters <" << RestOfLine(pos) << ">"
              << '\n';
    break;
  }
  // Only this check decides; a line with fewer columns than parsers is still kept when the process
  // column was filled.
  if (!isValid(conn)) {
    std::cout << kSig << ": connection information not valid." << '\n';
    return -1;
  }
  conns.push_back(conn);
  return 0;
}

bool CSsTcpUdpParser::isValid(CConnectInfo& conn) {
  if (conn.procName.empty()) {
    std::cout << "bool CSsTcpUdpParser::isValid(CConnectInfo&): no process name." << '\n';
    return false;
  }
  if (conn.procPath.empty()) {
    std::cout << "bool CSsTcpUdpParser::isValid(CConnectInfo&): no process path." << '\n';
    return false;
  }
  return true;
}

int CNetUsgeInfoGather::gather(std::vector<CConnectInfo>& out) {
  CSsTcpUdpParser parser;
  CSsTool tool(parser.getOpt(), parser);
  // getResult is read only after a successful launch, so out is untouched on failure.
  if (CPopenLauncher().launch(tool) < 0) {
    std::cout << "int CNetUsgeInfoGather::gather(std::vector<CConnectInfo, "
                 "std::allocator<CConnectInfo> >&)"
              << " ss get connection information failed." << '\n';
    return -1;
  }
  out = parser.getResult();
  return 0;
}
