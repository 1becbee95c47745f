// SPDX-License-Identifier: Apache-2.0
// The source tree ships conf/VykShared.conf with example secrets that anyone
// can read; an installation still using them has no secret at all. The
// package generates fresh ones, and the agent says so loudly when it meets
// the examples anyway.
#pragma once

#include <string>
#include <vector>

namespace vyk {

// Names of the shared settings that hold their shipped example value, in the
// order PACKET_KEY, CHECKSUM_SUFFIX, TEXT_CIPHER_KEY, CUSTOM_SIGN_KEY.
// Missing or malformed settings are not listed (their readers report them).
// Only digests of the examples are kept here, never the values.
std::vector<std::string> ExampleSharedKeys();

// The same for the two keys of the datagrams as a peer holds them (the
// reference server reads its own copy of the file).
std::vector<std::string> ExampleWireKeys(const unsigned int packetKey[4], const std::string& checksumSuffix);

// Logs one level-1 warning (tag "VykAgent") naming them; true when any is in
// use.
bool WarnIfExampleSharedKeys();

}  // namespace vyk
