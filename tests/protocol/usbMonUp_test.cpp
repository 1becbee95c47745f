// SPDX-License-Identifier: Apache-2.0
// The upload of the USB device events against a stand-in server that reads
// the datagrams with the tests' own decoder: the document a batch becomes,
// and what each answer does to the record file.
#include <tinyxml2.h>

#include "ChannelTestUtil.h"
#include "UsbEventLog.h"
#include "UsbMonUp.h"

namespace {

class UsbMonUp : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    ASSERT_TRUE(g_usbEventLog.Open(m_dir.file("UDMonInfoMap.uim"), 3));
    for (int i = 1; i <= 5; ++i) {  // the two oldest are dropped
      SUsbEvent ev;
      ev.strId = "id-" + std::to_string(i);
      ev.tTime = 1700000000 + i;
      ev.strAction = i == 5 ? "blocked" : "attached";
      ev.strVid = "0781";
      ev.strPid = "5567";
      ev.strSerial = "S" + std::to_string(i);
      ev.strKind = "storage";
      ev.strUser = "\xe5\xbc\xa0\xe4\xb8\x89";  // travels as GBK
      ASSERT_TRUE(g_usbEventLog.Record(ev));
    }
    Open();
  }
  void TearDown() override {
    g_usbEventLog.Close();
    ChannelTest::TearDown();
  }
  void Answer(const std::string& body, bool answer = true) {
    m_server->SetResponder([body, answer](const fakesrv::Received& r, int) {
      return answer && r.head.type == VYK_USB_MON_UP ? std::vector<fakesrv::Reply>{{VYK_USB_MON_ACK, body}}
                                                     : std::vector<fakesrv::Reply>{};
    });
  }
  ScratchDir m_dir;
};

TEST_F(UsbMonUp, AcknowledgedBatchLeavesTheFileAndCarriesTheDroppedCount) {
  Answer("");
  ASSERT_TRUE(UsbMonUpOnce());
  EXPECT_EQ(g_usbEventLog.Count(), 0u);
  EXPECT_EQ(g_usbEventLog.Dropped(), 0u);
  EXPECT_EQ(UsbMonUpOnce(), false) << "nothing left to send";

  std::vector<fakesrv::Received> got = m_server->Got(VYK_USB_MON_UP);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].head.compress, 1);
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(doc.Parse(got[0].text.c_str()), tinyxml2::XML_SUCCESS) << got[0].text;
  EXPECT_NE(got[0].text.find("encoding=\"GBK\""), std::string::npos);
  const tinyxml2::XMLElement* content = doc.RootElement()->FirstChildElement("content");
  ASSERT_NE(content, nullptr);
  EXPECT_STREQ(content->FirstChildElement("dropped")->GetText(), "2");
  std::vector<std::string> ids;
  for (auto* e = content->FirstChildElement("usbEvents")->FirstChildElement("usbEvent"); e;
       e = e->NextSiblingElement("usbEvent"))
    ids.push_back(std::string(e->FirstChildElement("id")->GetText()) + "/" + e->FirstChildElement("action")->GetText() +
                  "/" + e->FirstChildElement("time")->GetText());
  EXPECT_EQ(ids, (std::vector<std::string>{"id-3/attached/1700000003", "id-4/attached/1700000004",
                                           "id-5/blocked/1700000005"}));
  EXPECT_NE(got[0].text.find("<user>\xd5\xc5\xc8\xfd</user>"), std::string::npos) << "GBK on the wire";
}

TEST_F(UsbMonUp, UnreadableBatchIsCountedAsDroppedOtherRefusalsKeepIt) {
  // A refusal for another reason (here: the session is gone) keeps the
  // batch for the next try; "cannot be read" would come back every time.
  Answer(fakesrv::Except("67510"));
  bool failed = false;
  EXPECT_FALSE(UsbMonUpOnce(&failed));
  EXPECT_TRUE(failed);
  EXPECT_EQ(g_usbEventLog.Count(), 3u);
  EXPECT_EQ(g_usbEventLog.Dropped(), 2u);

  g_eVykOnlineStatus = DOS_ONLINE;
  Answer(fakesrv::Except("67502"));
  EXPECT_TRUE(UsbMonUpOnce(&failed));
  EXPECT_FALSE(failed);
  EXPECT_EQ(g_usbEventLog.Count(), 0u);
  EXPECT_EQ(g_usbEventLog.Dropped(), 5u);
  // The file says the same after a restart.
  g_usbEventLog.Close();
  ASSERT_TRUE(g_usbEventLog.Open(m_dir.file("UDMonInfoMap.uim"), 3));
  EXPECT_EQ(g_usbEventLog.Count(), 0u);
  EXPECT_EQ(g_usbEventLog.Dropped(), 5u);
}

TEST_F(UsbMonUp, SessionThreadSendsOnceAPolicyAsked) {
  Answer("");
  SetUsbEventsAsked(true);
  EXPECT_TRUE(m_server->WaitCount(VYK_USB_MON_UP, 1));
  EXPECT_TRUE(Eventually([] { return g_usbEventLog.Count() == 0; }));
  SetUsbEventsAsked(false);
}

}  // namespace
