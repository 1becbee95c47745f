// The exchange with the front end: named shared-memory segments and events.
#pragma once

#include <string>

#include "VykTypes.h"

// Publishes the status record (online and registration state, server,
// asset number and owner, log level).
void WriteStatusInfoToUi();
// Publishes a hint (at most 1024 characters of it).
void SendHint(const std::string& text);
