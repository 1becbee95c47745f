#include "asset.h"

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
