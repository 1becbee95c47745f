// Front-end exchange; the segments are not built yet, so publishing only logs.
#include "VykaSharedMemMng.h"

#include "TavroUtility.h"

namespace {
const char* const kTag = "shmMng";
}

void WriteStatusInfoToUi() { tavro::log(kTag, 2, "WriteStatusInfoToUi HI"); }

void SendHint(const std::string& text) { tavro::log(kTag, 2, "SendHint %s", text.c_str()); }
