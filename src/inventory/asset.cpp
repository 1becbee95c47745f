/*
 * Formats item dates, and tests or empties the software-side lists of a collection.
 */
#include "asset.h"

#include <cstdio>

std::string AssetItemDate(const struct tm& tm) {
  // Checked before adding 1900, which overflows for years near INT_MAX.
  if (tm.tm_year < 1970 - 1900 || tm.tm_year > 9999 - 1900) return "";
  char buf[64];
  snprintf(buf, sizeof buf, "%d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string AssetItemDate(time_t t) {
  struct tm tm;
  // localtime_r fills the caller's tm rather than a shared static buffer. A null result means t
  // could not be converted and gives "".
  if (localtime_r(&t, &tm) == nullptr) return "";
  return AssetItemDate(tm);
}

bool CAssetInfo::empty() const {
  return m_oInstalledSoftWares.empty() && m_oProcesses.empty() && m_oServices.empty() &&
         m_oConnections.empty() && m_oRoutes.empty();
}

void CAssetInfo::clear() {
  m_oInstalledSoftWares.clear();
  m_oProcesses.clear();
  m_oServices.clear();
  m_oConnections.clear();
  m_oRoutes.clear();
}
