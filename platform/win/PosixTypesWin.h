// Windows: a file's identity is its volume serial number and its 64-bit file index; the C
// runtime's ino_t has 16 bits, which would make unrelated files look the same. Force-included
// into every source of the cross build, so that all agree on the type.
#pragma once

#ifdef _WIN32
#include <stdint.h>
#include <sys/types.h>
#define ino_t uint64_t
#endif
