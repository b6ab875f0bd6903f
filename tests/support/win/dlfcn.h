// Windows: a static program has no symbol table to look in; lookups find nothing.
#pragma once
#define RTLD_DEFAULT nullptr
inline void* dlsym(void*, const char*) { return nullptr; }
