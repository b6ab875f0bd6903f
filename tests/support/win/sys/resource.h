// Windows: no resource limits; getting or setting one fails, so the cases that need them are
// Linux-only.
#pragma once
#include <cstdint>
typedef uint64_t rlim_t;
struct rlimit {
  rlim_t rlim_cur, rlim_max;
};
#define RLIMIT_FSIZE 1
#define RLIMIT_NOFILE 7
inline int getrlimit(int, struct rlimit* R) {
  R->rlim_cur = R->rlim_max = ~rlim_t{0};
  return -1;
}
inline int setrlimit(int, const struct rlimit*) { return -1; }
