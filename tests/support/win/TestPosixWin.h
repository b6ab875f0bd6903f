// Windows: the few POSIX calls the shared test support makes (environment, scratch folders),
// force-included into the test programs of the cross build.
#pragma once
#ifdef _WIN32
#include <cstdlib>
#include <direct.h>
#include <io.h>
#include <cstring>
#include <string>
#include <ctime>

inline int setenv(const char* Name, const char* Value, int Overwrite) {
  if (!Overwrite && std::getenv(Name)) return 0;
  return _putenv_s(Name, Value);
}
inline int unsetenv(const char* Name) { return _putenv_s(Name, ""); }
inline char* mkdtemp(char* Template) {
  const size_t n = std::strlen(Template);
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (size_t i = n - 6; i < n; ++i) Template[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[std::rand() % 36];
    if (_mkdir(Template) == 0) return Template;
  }
  return nullptr;
}
#endif
