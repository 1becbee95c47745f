/*
 * Reads the firmware's product name, vendor, release date, version and serial number from udev
 * device attributes and rewrites the release date as YYYY-MM-DDT00:00:00. gather calls
 * gather_by_udev, which hands each device UdevScan reports to parse_udev_result; that fills a
 * fresh CBIOSInfo, runs the date forms from time_format_tab through DriveMethodTable and stores
 * the result in bios. Each date form returns 0 only after rewriting info.date, and returns a
 * negative code without touching the date otherwise, so a later form still sees the raw text. A
 * failed scan is only logged.
 */
#include "BIOSInfo.h"

#include <cctype>
#include <iostream>

#include "gatherMethodTable.h"
#include "libudevDynamicLoader.h"

namespace {

// A ten-character date of digits and two slashes at fixed positions, such as
// 06/12/2019 or 2019/06/12; anything after the tenth character is dropped.
struct SlashForm {
  // The caller's name, printed at the start of each log line.
  const char* who;
  size_t slash1, slash2;    // positions of the two slashes
  size_t year, month, day;  // start of the 4-, 2- and 2-digit fields
};

// Returns 0 after rewriting the date, -1 when it is shorter than ten characters, -2 when either
// slash position holds something else, and -3 when any other of the first ten characters is not a
// digit. Example with format 1: "06/12/2019" gives year "2019" from position 6, month "06" from 0
// and day "12" from 3, so the result is "2019-06-12T00:00:00".
int SlashDate(CBIOSInfo& info, const SlashForm& form) {
  const std::string& d = info.date;
  std::cout << form.who << " raw date = " << d << '\n';
  if (d.size() < 10) {
    std::cout << form.who << " too short.\n";
    return -1;
  }
  if (d[form.slash1] != '/' || d[form.slash2] != '/') {
    std::cout << form.who << " not seperated by slash.\n";
    return -2;
  }
  for (size_t pos = 0; pos < 10; ++pos) {
    if (pos != form.slash1 && pos != form.slash2 &&
        !std::isdigit(static_cast<unsigned char>(d[pos]))) {
      std::cout << form.who << " contain non-numeric character.\n";
      return -3;
    }
  }
  info.date = d.substr(form.year, 4) + "-" + d.substr(form.month, 2) + "-" + d.substr(form.day, 2) +
              "T00:00:00";
  return 0;
}

// True only when the length lies within minLen..maxLen and every character is a digit, so with
// minLen 1 an empty string fails.
bool IsDigits(const std::string& text, size_t minLen, size_t maxLen) {
  if (text.size() < minLen || text.size() > maxLen) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

CBIOSInfoGather::CBIOSInfoGather()
    : time_format_tab{{"mm/dd/yyy", &CBIOSInfoGather::adjust_biosinfo_time_format_1},
                      {"mmm dd yyyy", &CBIOSInfoGather::adjust_biosinfo_time_format_2},
                      {"yyyy/mm/dd", &CBIOSInfoGather::adjust_biosinfo_time_format_3}},
      // June, July and Sept are spelt out as some firmware writes them.
      month_name_to_number{{"Jan", "01"},  {"Feb", "02"},  {"Mar", "03"},  {"Apr", "04"},
                           {"May", "05"},  {"June", "06"}, {"July", "07"}, {"Aug", "08"},
                           {"Sept", "09"}, {"Oct", "10"},  {"Nov", "11"},  {"Dec", "12"}} {}

// Always returns 0, so after a failed scan bios keeps whatever it held before.
int CBIOSInfoGather::gather() {
  if (gather_by_udev() < 0) {
    std::cout << "CBIOSInfoGather::gather: gather by udev failed.\n";
  }
  return 0;
}

int CBIOSInfoGather::gather(CBIOSInfo& out) {
  gather();
  out = bios;
  return 0;
}

int CBIOSInfoGather::gather_by_udev() {
  // Passes the log label, the "dmi" selector and the failure text to UdevScan, and parses each
  // device it reports.
  return UdevScan({"CBIOSInfoGather::gather_by_udev", "dmi", nullptr, nullptr, " parse failed."},
                  [this](struct udev_device* device) { return parse_udev_result(device); });
}

int CBIOSInfoGather::parse_udev_result(struct udev_device* device) {
  CBIOSInfo info;
  const std::pair<const char*, std::string CBIOSInfo::*> sources[] = {
      {"product_name", &CBIOSInfo::caption},     {"bios_vendor", &CBIOSInfo::vendor},
      {"bios_date", &CBIOSInfo::date},           {"bios_version", &CBIOSInfo::version},
      {"product_serial", &CBIOSInfo::serialNum},
  };
  for (const auto& source : sources) {
    const char* value = UdevFacade::udev_device_get_sysattr_value(device, source.first);
    // A missing attribute leaves that field as a fresh CBIOSInfo has it.
    if (value != nullptr) info.*source.second = value;
  }
  adjust_biosinfo_format(info);
  // Each parsed device replaces bios as a whole, so the last one reported wins.
  bios = info;
  return 0;
}

void CBIOSInfoGather::adjust_biosinfo_format(CBIOSInfo& info) {
  // When no form matches the date keeps its raw text.
  DriveMethodTable(*this, time_format_tab, "CBIOSInfoGather::adjust_biosinfo_format try ",
                   " sucessfully.", info);
}

int CBIOSInfoGather::adjust_biosinfo_time_format_1(CBIOSInfo& info) {
  return SlashDate(info, {"CBIOSInfoGather::adjust_biosinfo_time_format_1", 2, 5, 6, 0, 3});
}

int CBIOSInfoGather::adjust_biosinfo_time_format_2(CBIOSInfo& info) {
  const std::string& d = info.date;
  std::cout << "CBIOSInfoGather::adjust_biosinfo_time_format_2 raw date = " << d << '\n';
  if (d.size() < 11) {
    std::cout << "CBIOSInfoGather::adjust_biosinfo_time_format_2 too short.\n";
    return -1;
  }
  // Example: "June 5 2019" has its spaces at 4 and 6, which gives month "June" ("06"), day "5",
  // padded to "05", and year "2019", so the date becomes "2019-06-05T00:00:00". "Jun" is not in
  // the map and gives -3.
  const size_t first = d.find(' ');
  const size_t second = first == std::string::npos ? first : d.find(' ', first + 1);
  if (second == std::string::npos) {
    std::cout << "CBIOSInfoGather::adjust_biosinfo_time_format_2 not seperated by two space.\n";
    return -2;
  }
  const std::string month = d.substr(0, first);
  std::string day = d.substr(first + 1, second - first - 1);
  // The year takes everything after the second space, so any trailing text fails the four-digit
  // check with -4.
  const std::string year = d.substr(second + 1);
  const auto found = month_name_to_number.find(month);
  if (found == month_name_to_number.end()) {
    std::cout << "CBIOSInfoGather::adjust_biosinfo_time_format_2 invalid month name " << month
              << '\n';
    return -3;
  }
  // The record's dates have a two-digit day and a four-digit year; anything
  // else would reach the server as a malformed date.
  if (!IsDigits(day, 1, 2) || !IsDigits(year, 4, 4)) {
    std::cout << "CBIOSInfoGather::adjust_biosinfo_time_format_2 invalid day or year.\n";
    return -4;
  }
  if (day.size() == 1) day.insert(0, "0");
  info.date = year + "-" + found->second + "-" + day + "T00:00:00";
  return 0;
}

int CBIOSInfoGather::adjust_biosinfo_time_format_3(CBIOSInfo& info) {
  // Example: "2019/06/12" has its slashes at 4 and 7, with the year at 0, the month at 5 and the
  // day at 8.
  return SlashDate(info, {"CBIOSInfoGather::adjust_biosinfo_time_format_3", 4, 7, 0, 5, 8});
}
