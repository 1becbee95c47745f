/*
 * Lists installed packages by running rpm or the dpkg query tool with a format that wraps every
 * field in double quotes, then cutting each output line at its quotes. CSoftwareInfoGather tries
 * its table methods in order. Each method builds a parser whose option string is the format
 * constant, launches the tool with it and copies the parser's records to the caller. The shared
 * read loop passes each line to the subclass's parseLine, which appends one CSoftwareInfo or
 * rejects the line. The rpm method switches LC_TIME for the calling thread for the whole run,
 * because its dates are parsed as locale text.
 */
#include "softwareInfo.h"

#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "VykAgentUtil.h"

namespace {

// Four quoted fields per package, in the order of the SOFTWARE_* indices; the install time comes
// as date text, which formatTime parses back.
const char kRpmOpt[] =
    "-qa --qf '\"%{NAME}\" \"%{VERSION}\" \"%{INSTALLTIME:date}\" \"%{LICENSE}\"\\n'";
// The status field tells installed packages from removed ones whose
// configuration files are all that is left.
const char kDpkgOpt[] =
    "--show -f "
    "'\"${Package}\"\t\"${Version}\"\t\"${db-fsys:Last-Modified}\"\t\"${db:Status-Status}\"\n'";
// Index of the status item: dpkg lines have four items, with the status in slot 3 where rpm lines
// carry the license.
const int kDpkgStatus = 3;

const char kRpmSig[] =
    "int CSoftwareInfoGather::gather_by_rpm(std::vector<CSoftwareInfo, "
    "std::allocator<CSoftwareInfo> >&)";
const char kDpkgSig[] =
    "int CSoftwareInfoGather::gather_by_dpkg(std::vector<CSoftwareInfo, "
    "std::allocator<CSoftwareInfo> >&)";
const char kRpmLineSig[] = "int CRpmSwInfoParser::lineParser1(const std::string&)";
const char kDpkgLineSig[] = "int CDpkgQuerySwInfoParser::lineParser(const std::string&)";

// Item n (from 0) is the text between the (2n+1)-th and (2n+2)-th double
// quote. "" when the quotes are not there, "-" when the item is empty.
std::string getNthQuotedItem(const std::string& line, int n) {
  size_t open = std::string::npos;
  size_t from = 0;
  // Walks quotes 0 to 2n+1 of the line, remembering quote 2n as the opening one. Example: in "a"
  // "bc" with n = 1 the quotes sit at 0, 2, 4 and 7, so open is 4 and the two bytes from 5, bc,
  // are returned.
  for (int quote = 0; quote <= 2 * n + 1; ++quote) {
    size_t at = line.find('"', from);
    if (at == std::string::npos) {
      std::cout << "failed to faind start or end '\"'.\n";
      return "";
    }
    if (quote == 2 * n) open = at;
    if (quote == 2 * n + 1) {
      // Adjacent quotes mean an empty field; "-" keeps that apart from the "" of a missing field.
      if (at == open + 1) return "-";
      return line.substr(open + 1, at - open - 1);
    }
    from = at + 1;
  }
  return "";
}

// LC_TIME of LANG for the calling thread only, for as long as it lives; the
// process locale and every other thread are left alone.
class CThreadTimeLocale {
 public:
  // uselocale(0) only reports the thread's current locale; the destructor reinstalls it.
  CThreadTimeLocale() : m_prev(uselocale(static_cast<locale_t>(0))) {
    // The name only feeds log lines: the global locale is asked through setlocale, a thread-own
    // locale through nl_langinfo_l.
    const char* name = m_prev == LC_GLOBAL_LOCALE ? setlocale(LC_TIME, nullptr)
                                                  : nl_langinfo_l(NL_LOCALE_NAME(LC_TIME), m_prev);
    if (name != nullptr) {
      m_savedName = name;
      m_haveName = true;
    }

    const char* lang = getenv("LANG");
    if (lang == nullptr) return;
    // newlocale may consume its base, so it gets a copy and m_prev stays usable; only LC_TIME
    // comes from LANG, the other categories from the copy. Without LANG nothing changes and m_mine
    // stays 0.
    locale_t base = duplocale(m_prev);
    m_mine = base ? newlocale(LC_TIME_MASK, lang, base) : static_cast<locale_t>(0);
    if (m_mine != static_cast<locale_t>(0)) {
      uselocale(m_mine);
      std::cout << "CSoftwareInfoGather::switch locale to " << lang << '\n';
    } else {
      if (base) freelocale(base);
      std::cout << "CSoftwareInfoGather::failed to switch locale to " << lang << '\n';
    }
  }

  ~CThreadTimeLocale() {
    // The previous locale is reinstalled before m_mine is freed, because a locale still in use by
    // the thread must not be freed.
    bool restored = uselocale(m_prev) != static_cast<locale_t>(0);
    if (m_mine != static_cast<locale_t>(0)) freelocale(m_mine);
    if (!m_haveName) return;
    if (restored)
      std::cout << "CSoftwareInfoGather::recover locale to " << m_savedName << '\n';
    else
      std::cout << "CSoftwareInfoGather::failed to recover locale to " << m_savedName << '\n';
  }

  CThreadTimeLocale(const CThreadTimeLocale&) = delete;
  CThreadTimeLocale& operator=(const CThreadTimeLocale&) = delete;

 private:
  locale_t m_prev;
  locale_t m_mine = static_cast<locale_t>(0);
  std::string m_savedName;
  bool m_haveName = false;
};

// Items 0 to count-1 of the line; false, after `sig`'s message, when one of
// them is missing.
bool GetQuotedItems(const std::string& line, std::string* item, int count, const char* sig) {
  bool all = true;
  // Every item is fetched even after one is missing, and the failure is logged once; only empty()
  // counts as missing, since an empty field comes back as "-".
  for (int i = 0; i < count; ++i) {
    item[i] = getNthQuotedItem(line, i);
    all = all && !item[i].empty();
  }
  if (!all) std::cout << sig << " failed to parse < " << line << " >\n";
  // Held as UTF-8 from here on: the snapshot read back after a restart then
  // matches the next collection (the encoder would write '?' anyway).
  for (int i = 0; all && i < count; ++i) {
    if (ReplaceInvalidUTF8(item[i]))
      std::cout << sig << " bytes that are not UTF-8 replaced by '?' in < " << item[i] << " >\n";
  }
  return all;
}

}  // namespace

int CSwListParser::popenParser(FILE* fp) {
  std::string line;
  while (ReadCmdOutLine(fp, line)) {
    if (parseLine(line) < 0) std::cout << "failed to parse < " << line << " > and skip it.\n";
  }
  if (feof(fp)) std::cout << "EOF\n";
  if (ferror(fp)) std::cout << "ERROR\n";
  // Returns 0 even after a read error, which is only printed; the records read until then stay in
  // the result.
  return 0;
}

CRpmSwInfoParser::CRpmSwInfoParser() : CSwListParser(kRpmOpt) {}

std::string CRpmSwInfoParser::formatTime(const std::string& text) {
  struct tm tm = {};
  // %c follows the calling thread's LC_TIME, which gather_by_rpm sets from LANG so that it matches
  // rpm's own date text.
  if (strptime(text.c_str(), "%c", &tm) == nullptr) {
    std::cout << "failed to format \"" << text << "\"\n";
    return "";
  }
  return AssetItemDate(tm);
}

int CRpmSwInfoParser::lineParser1(const std::string& line) {
  std::string item[SOFTWARE_LIC + 1];
  // Only a missing quoted field rejects the line; a date that %c cannot read leaves installDate
  // empty and the record is still kept.
  if (!GetQuotedItems(line, item, SOFTWARE_LIC + 1, kRpmLineSig)) return -1;
  CSoftwareInfo rec;
  rec.name = item[SOFTWARE_NAME];
  rec.version = item[SOFTWARE_VER];
  rec.installDate = formatTime(item[SOFTWARE_DATE]);
  rec.license = item[SOFTWARE_LIC];
  softwares.push_back(rec);
  return 0;
}

CDpkgQuerySwInfoParser::CDpkgQuerySwInfoParser() : CSwListParser(kDpkgOpt) {}

int CDpkgQuerySwInfoParser::lineParser(const std::string& line) {
  std::string item[kDpkgStatus + 1];
  if (!GetQuotedItems(line, item, kDpkgStatus + 1, kDpkgLineSig)) return -1;
  if (item[SOFTWARE_NAME] == "-") {
    std::cout << kDpkgLineSig << " not found name\n";
    return -1;
  }
  const std::string& status = item[kDpkgStatus];
  // Removed packages are skipped with 0, not -1, so the read loop does not log them as parse
  // failures.
  if (status == "config-files" || status == "not-installed") {
    std::cout << kDpkgLineSig << " " << item[SOFTWARE_NAME] << " is not installed (" << status
              << "), skipped.\n";
    return 0;
  }

  CSoftwareInfo rec;
  rec.name = item[SOFTWARE_NAME];
  if (item[SOFTWARE_VER] == "-")
    std::cout << kDpkgLineSig << " not found version\n";
  else
    rec.version = item[SOFTWARE_VER];

  const std::string& date = item[SOFTWARE_DATE];
  if (date == "-") {
    std::cout << kDpkgLineSig << " not found installaztion time.\n";
  } else {
    char* end = nullptr;
    errno = 0;
    unsigned long long secs = strtoull(date.c_str(), &end, 10);
    // The date is never empty here, since a present field is either text or "-". strtoull would
    // accept leading blanks and a minus sign, so the first byte must be a digit, the whole text
    // must be used and the value must not exceed LLONG_MAX. Example: "1700000000" is converted,
    // while "12x" stops at x and "-5" fails the digit test; both are logged and the record is kept
    // without a date.
    if (date[0] < '0' || date[0] > '9' || *end != '\0' || errno == ERANGE ||
        secs > static_cast<unsigned long long>(LLONG_MAX)) {
      std::cout << kDpkgLineSig << " invalid installation time < " << date << " >\n";
    } else {
      rec.installDate = AssetItemDate(static_cast<time_t>(secs));
    }
  }
  softwares.push_back(rec);
  return 0;
}

CSoftwareInfoGather::CSoftwareInfoGather() {
  method_tab.emplace_back("rpm", &CSoftwareInfoGather::gather_by_rpm);
  method_tab.emplace_back("dpkg", &CSoftwareInfoGather::gather_by_dpkg);
}

int CSoftwareInfoGather::gather(std::vector<CSoftwareInfo>& out) {
  if (DriveMethodTable(*this, method_tab, "CSoftwareInfoGather::gather try ", " successfully.",
                       out) < 0) {
    std::cout << "CSoftwareInfoGather::gather all method failed.\n";
    return -1;
  }
  return 0;
}

int CSoftwareInfoGather::gather_by_rpm(std::vector<CSoftwareInfo>& out) {
  // Declared before the parser so the LC_TIME switch covers the whole run and is undone only when
  // the function returns, on every path.
  CThreadTimeLocale timeLocale;
  CRpmSwInfoParser parser;
  if (LaunchWithParser<CRpmTool>(parser) < 0) {
    std::cout << kRpmSig << " try rpm tool failed.\n";
    return -1;
  }
  // An rpm installed on a dpkg system answers with an empty database.
  if (parser.getResult().empty()) {
    std::cout << kRpmSig << " rpm lists no package.\n";
    return -1;
  }
  // out is assigned only on success, so a failed method leaves it as it was for the next one.
  out = parser.getResult();
  return 0;
}

int CSoftwareInfoGather::gather_by_dpkg(std::vector<CSoftwareInfo>& out) {
  CDpkgQuerySwInfoParser parser;
  // No locale switch here: dpkg's times arrive as a count of seconds.
  if (LaunchWithParser<CDpkgQueryTool>(parser) < 0) {
    std::cout << kDpkgSig << " try dpkg tool failed.\n";
    return -1;
  }
  out = parser.getResult();
  return 0;
}
