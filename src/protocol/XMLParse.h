// SPDX-License-Identifier: Apache-2.0
// The server's reply documents (UTF-8 after the channel's GBK conversion).
// Each method returns FALSE only when the text is not well-formed XML (and the
// online reply also when its assetNo is longer than the 32 bytes the agent
// keeps); missing sections and elements are normal (older servers send
// fewer) and leave their fields unchanged. Numbers that are missing or not a
// non-negative decimal are 0; lengths are bytes, cut at a UTF-8 boundary.
// The methods fill only the records passed in: the caller publishes them.
#pragma once

#include <initializer_list>
#include <list>
#include <map>
#include <string>

#include "BasedTXmlParser.h"
#include "VykAgentCommon.h"
#include "VykPolicyInfo.h"
#include "VykTypes.h"

enum EnumAuditResult : int { AUDITNONE = 0, WAITTOAUDIT = 1, AUDITSUCCESS = 2, AUDITFAIL = 3 };
enum EnumAssetNoType : int { ASSET_NO_TYPE_UNKNOWN = 0, ASSET_NO_TYPE_CLIENT = 1, ASSET_NO_TYPE_SERVER = 2 };
enum EnumAssetType : int {
  ASSET_TYPE_PC = 0,
  ASSET_TYPE_LAPT0P = 1,
  ASSET_TYPE_WORKSTATION = 2,
  ASSET_TYPE_SERVER = 3,
  ASSET_TYPE_OTHER = 4,
};
enum EnumAssetNoStatus : int {
  ASSET_ID_NONE = 0,
  ASSET_ID_DONE = 1,
  ASSET_ID_NO_EXIST = 2,
  ASSET_ID_NEW = 3,
  ASSET_ID_EXIST = 4,
  ASSET_ID_INVALID = 5,
  ASSET_ID_TAKEN = 6,
  ASSET_ID_BINDFAIL = 7,
};

enum EnumServerErrCode : int {
  SVR_ERR_UNKNOW = 67501,
  SVR_ERR_CLIENT_PACKET_RESOLV = 67502,
  SVR_ERR_CLIENT_ELEM_ZERO_NOT_EXIST = 67506,
  SVR_ERR_CLIENT_ELEM_ZERO_VALUE_NULL = 67507,
  SVR_ERR_CLIENT_ELEM_ZERO_VALUE_ILEGAL = 67508,
  SVR_ERR_SESSION_NOT_EXIST = 67510,
  SVR_ERR_ASSET_NOT_EXIST = 67512,
  SVR_ERR_ASSET_MULTI_OS = 67573,
  SVR_ERR_CLIENT_VER_FORMAT = 67574,
  SVR_ERR_CLIENT_VER_DECODE = 67578,
  SVR_ERR_CLIENT_VER_TOO_OLD = 67579,
  SVR_ERR_CLIENT_NOT_MANAGE = 67580,
  SVR_ERR_CLIENT_ID_IS_FAKE = 67582,
  SVR_ERR_ASSET_PKT_ANALYSE = 67591,
  SVR_ERR_CLIENT_ORN_NOT_ON_LINE = 67592,
  SVR_ERR_CLIENT_ORN_USER_NOT_MATCH = 67593,
  SVR_ERR_CLIENT_USER_NOT_IN_PLAT = 67594,
  SVR_ERR_ASSET_NEED_RECOLLECT = 67596,
  SVR_ERR_ASSET_NO_POLICY = 67631,
};

struct VykErrorInfo {
  BOOL bIsErr = FALSE;
  std::string strErrCode;
  std::string strErrInfoZh;
  std::string strErrInfoEn;
};

typedef std::map<std::string, std::list<std::string>> VykAssetMap;

struct VykOnlineRspInfo {
  std::string strIsAssetExist;
  std::string strAssetNoType;
  std::string strAssetNo;
  std::string strServerVersion;
  std::string strAutoRegister;
  ULONG ulRegRemindInterval = 0;  // minutes
  EnumAuditResult eAuditStatus = AUDITNONE;
  VykErrorInfo errorInfo;
  VykAssetMap assetMap;  // vendor -> asset-type names
  bool bAcceptsSentAt = false;  // <acceptsSentAt>true</acceptsSentAt>: the server checks <sentAt>
};

struct VykAssetDescInfo {
  std::string strOwner;
  std::string strAssetGroup;
  std::string strCfgDesc;
  std::string strLocation;
  std::string strAssetType;
  std::string strVendor;
  std::string strDescription;
};

struct VykAssetDescRspInfo {
  std::string strIsAssetExist;
  std::string strAssetNo;
  VykAssetDescInfo vykAssetDescInfo;
  VykErrorInfo errorInfo;
};

class CXmlParse : public CBasedTXmlParser {
 public:
  CXmlParse() = default;
  virtual ~CXmlParse();

  BOOL GetVykExceptionRspInfo(const char* xml, VykErrorInfo& info);
  BOOL GetVykOnLineRspInfo(const char* xml, VykOnlineRspInfo& info);
  BOOL GetVykQueryRspInfo(const char* xml, VykAssetDescRspInfo& info);
  BOOL GetVykRegRspInfo(const char* xml, std::string& waitToAudit);
  BOOL GetVykAssertPolicyRspInfo(const char* xml, VykPolicyInfo& policy, VykAssertInfoExtra& extra,
                                 std::string& warning);
  BOOL GetVykHeartRspInfo(const char* xml);
  // True when the reply's content says <acceptsSentAt>true</acceptsSentAt>.
  bool AcceptsSentAt(const char* xml);
  BOOL GetVykAssetScanInfo(const char* xml);

 private:
  bool Load(const char* xml, const char* prefix);
  bool EnterSection(std::initializer_list<const char*> path);
  bool ReadIfPresent(const char* name, std::string& out, size_t limit = 0);
  std::string ReadText(const char* name);
  void ParseWhiteList(const char* listName, const char* itemName, int usbDevType, const char* prefix);
};

EnumAssetNoStatus CalcAssetNoStatus(const std::string& word);
EnumAssetNoType CalcAssetNoType(const std::string& word);
BOOL CalcAssetAutoRegister(const std::string& word);
EnumAuditResult CalcAuditStatus(const std::string& word);
EnumAssetType GetAssetType(const std::string& word);
const char* GetAssetTypeStr(int type);
