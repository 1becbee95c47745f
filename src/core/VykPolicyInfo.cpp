/*
 * Defines g_vykPolicy, the guarded policy record that the header declares extern.
 */
#include "VykPolicyInfo.h"

CGuardedValue<VykPolicyInfo> g_vykPolicy;
