/*
 * Turns fault specs from the command line into a FaultPlan. ParseRequestType maps a name or number
 * to a request type. Each Add*Spec splits its spec on colons, checks every field, and writes to
 * the plan only once all fields pass. On failure it sets err and leaves the plan untouched.
 */
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "SrvEngine.h"
#include "SrvEngineUtil.h"

namespace vyksrv {

namespace {

struct TypeName {
  const char* name;
  uint16_t type;
};
const TypeName kTypeNames[] = {
    {"online", PT_ONLINE_REQ}, {"desc", PT_DESC_REQ},       {"final", PT_FINAL_REQ}, {"policy", PT_POLICY_REQ},
    {"heartbeat", PT_HEARTBEAT_REQ}, {"info", PT_INFO_UP}, {"change", PT_CHANGE_UP},
    {"usb", PT_USB_UP},
};

// Keeps empty pieces. "a::b" gives "a", "", "b", and an empty string gives one empty piece, so a
// missing field fails its own check.
std::vector<std::string> SplitColon(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t c = s.find(':', pos);
    out.push_back(s.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
    if (c == std::string::npos) return out;
    pos = c + 1;
  }
}

}  // namespace

bool ParseRequestType(const std::string& name, uint16_t& type) {
  std::string n = ToLower(name);
  for (const TypeName& t : kTypeNames) {
    if (n == t.name) {
      type = t.type;
      return true;
    }
  }
  unsigned long v = 0;
  // The size test makes sure digits follow the "0x". Either way the number is kept only if
  // ReplyTypeOf knows it as a served request type.
  if (n.size() > 2 && n[0] == '0' && n[1] == 'x') {
    char* end = nullptr;
    v = strtoul(n.c_str() + 2, &end, 16);
    if (*end != '\0') return false;
  } else if (!ParseUInt(n, 0xffff, v)) {
    return false;
  }
  if (ReplyTypeOf(static_cast<uint16_t>(v)) == 0) return false;
  type = static_cast<uint16_t>(v);
  return true;
}

const char* RequestTypeName(uint16_t type) {
  for (const TypeName& t : kTypeNames) {
    if (t.type == type) return t.name;
  }
  // The scan answer has no entry in kTypeNames, so it is named here. Any other type gives "?".
  if (type == PT_SCAN_RSP) return "scan-answer";
  return "?";
}

bool AddInjectSpec(FaultPlan& plan, const std::string& spec, std::string& err) {
  std::vector<std::string> p = SplitColon(spec);
  uint16_t type = 0;
  unsigned long code = 0, count = 1;
  if (p.size() < 2 || p.size() > 3 || !ParseRequestType(p[0], type) || !ParseUInt(p[1], 99999999, code) ||
      (p.size() == 3 && !ParseUInt(p[2], 1000000, count))) {
    err = "expected TYPE:CODE[:COUNT] with TYPE one of online, desc, final, policy, heartbeat, info, change";
    return false;
  }
  FaultPlan::Inject inj;
  inj.code = code;
  // COUNT defaults to 1, and a COUNT of 0 is stored as -1. Specs for one type are appended, so
  // they queue in the order they were given.
  inj.remaining = count == 0 ? -1 : static_cast<int>(count);
  plan.inject[type].push_back(inj);
  return true;
}

bool AddDropSpec(FaultPlan& plan, const std::string& spec, std::string& err) {
  std::vector<std::string> p = SplitColon(spec);
  uint16_t type = 0;
  unsigned long n = 0;
  if (p.size() != 2 || !ParseRequestType(p[0], type) || !ParseUInt(p[1], 1000000, n)) {
    err = "expected TYPE:N";
    return false;
  }
  // Adds to what earlier specs gave: "heartbeat:2" twice gives 4.
  plan.drop[type] += static_cast<int>(n);
  return true;
}

bool AddDelaySpec(FaultPlan& plan, const std::string& spec, std::string& err) {
  std::vector<std::string> p = SplitColon(spec);
  uint16_t type = 0;
  if (p.size() != 2 || !ParseRequestType(p[0], type)) {
    err = "expected TYPE:SECONDS";
    return false;
  }
  char* end = nullptr;
  errno = 0;
  double sec = strtod(p[1].c_str(), &end);
  // "!(sec >= 0)" also refuses NaN, and errno catches an overflowing value.
  if (p[1].empty() || *end != '\0' || errno != 0 || !(sec >= 0) || sec > 3600) {
    err = "expected TYPE:SECONDS (0 to 3600)";
    return false;
  }
  // The last spec for a type wins. "1.5" gives 1500 ms.
  plan.delayMs[type] = static_cast<int>(sec * 1000);
  return true;
}

}  // namespace vyksrv
