// SPDX-License-Identifier: Apache-2.0
// Fixture of the packet tests: a scratch installation (the shared keys), a
// log file to look into, and the session state back at its start values.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "../core/CoreTestUtil.h"
#include "TavroUtility.h"
#include "VykAgentCommon.h"
#include "VykPktCipher.h"
#include "VykPktCommon.h"
#include "VykPktQueue.h"

class PktTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(utl_CreateLog(m_inst.dir.file("log").c_str(), 5));
    ResetSessionPktIds();
    g_statesSecondary.reset();
    g_exceptPkt.reset();
    ClearPktDataItems();
    SetPktEncryType(ENCRYPT_TYPE_TEA);
    g_bAssetScanPending = FALSE;
    g_eVykOnlineStatus = DOS_ONLINE;
    g_eAssetRegStatus = ARS_DONE;
    g_vykEntry.eVYKIPMode = IP_MODE_V4;
  }
  void TearDown() override { g_vykEntry.eVYKIPMode = IP_MODE_NONE; }

  // Everything logged so far in this test.
  std::string LogText() const {
    return ReadFile(m_inst.dir.file("log") + "/" + program_invocation_short_name + ".log");
  }

  ScratchInstall m_inst;
  ScopedEnv m_env{"VYK_INSTALL_DIR", m_inst.install.c_str()};
};
