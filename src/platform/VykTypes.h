// SPDX-License-Identifier: Apache-2.0
// Fixed-width names used across the agent: BOOL results, and the dw/ul
// (unsigned 64-bit) and us (unsigned 16-bit) fields of the records.
#pragma once

#include <cstdint>

typedef int BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef unsigned long DWORD;   // 64-bit on the x86-64 target
typedef unsigned long ULONG;
typedef unsigned short USHORT;
typedef unsigned char BYTE;
typedef unsigned int UINT;

static_assert(sizeof(DWORD) == 8, "dw/ul fields are unsigned 64-bit");
static_assert(sizeof(USHORT) == 2, "us fields are unsigned 16-bit");
