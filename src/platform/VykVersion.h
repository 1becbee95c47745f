// SPDX-License-Identifier: Apache-2.0
// What every program prints for --version: the package version and, for the
// agent's programs, the client version strings the agent sends the server
// (its online request), as the installed English resource makes them.
#pragma once

#include <cstdio>
#include <string>

namespace vyk {

// The package version ("1.0").
const char* PackageVersion();

// The client version "<prefix>Tavro <version text>" and its short form
// "V<3 chars>0-<5 chars>" (characters 12-14 and 17-21 of the long form,
// whatever they are), from a version text cut to 19 characters.
void ClientVersionStrings(const std::string& prefix, std::string versionText, std::string* full,
                          std::string* shortForm);

// "<program> <package version>" and, with withClient, the client version
// line (or why it is unknown). Loads the English resource of the
// installation directory.
void PrintVersion(FILE* out, const char* program, bool withClient);

}  // namespace vyk
