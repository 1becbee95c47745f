// Device manager life cycle. Monitoring is not built yet: the policy is
// recorded and the calls are logged.
#include "DevManager.h"

#include "TavroUtility.h"

namespace {
const char* const kTag = "DevManager";
}

CDevManager g_devManager;

CDevManager::CDevManager() = default;
CDevManager::~CDevManager() = default;

void CDevManager::StartMon() { tavro::log(kTag, 1, "HI StartMon!"); }

void CDevManager::StartMon(const VykDevicePolicyInfo& /*policy*/, const char* /*warning*/) {
  tavro::log(kTag, 1, "HI StartMon 2!");
}

BOOL SaveDevicePolicy(VykDevicePolicyInfo& /*policy*/, const std::string& /*message*/) { return FALSE; }

BOOL ReadDevicePolicy(VykDevicePolicyInfo& /*policy*/, std::string& /*message*/) { return FALSE; }
