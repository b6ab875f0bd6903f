// How far file creation on one file system scales with threads: each of N threads makes F files
// the way an extraction does (an anonymous file in the folder, write, fchmod, futimens, then
// linkat to its name, close), all in one folder or each in its own. With "split", one thread
// only publishes (linkat, close) what the others made, as the extraction loop does.
//   cc -O2 -pthread bench/publish_threads.c -o /tmp/publish_threads
//   publish_threads DIR THREADS FILES [shared|own|split] [landlock]
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/landlock.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static const char* base;
static int files, threads, mode;  // 0 shared folder, 1 own folders, 2 split publisher
static char data[5500];
static int* made;             // split: descriptors made, in order
static atomic_int* ready;     // split: made[i] is there
static int shared_dir;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static int make_one(int dir) {
  int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) { perror("O_TMPFILE"); exit(1); }
  if (write(fd, data, sizeof data) != (ssize_t)sizeof data) { perror("write"); exit(1); }
  fchmod(fd, 0644);
  struct timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
  futimens(fd, ts);
  return fd;
}

static void publish(int dir, int fd, int t, int i) {
  char name[64];
  snprintf(name, sizeof name, "f%d-%d", t, i);
  if (linkat(fd, "", dir, name, AT_EMPTY_PATH) != 0) { perror("linkat"); exit(1); }
  close(fd);
}

static void* worker(void* arg) {
  const int t = (int)(long)arg;
  int dir = shared_dir;
  if (mode == 1) {
    char sub[64];
    snprintf(sub, sizeof sub, "d%d", t);
    mkdirat(shared_dir, sub, 0755);
    dir = openat(shared_dir, sub, O_DIRECTORY | O_RDONLY);
  }
  if (mode == 2) {
    // Thread 0 publishes; the others make files round the ring.
    if (t == 0) {
      for (int i = 0; i < files; ++i) {
        while (!atomic_load_explicit(&ready[i], memory_order_acquire)) {}
        publish(dir, made[i], 0, i);
      }
      return NULL;
    }
    for (int i = t - 1; i < files; i += threads - 1) {
      made[i] = make_one(dir);
      atomic_store_explicit(&ready[i], 1, memory_order_release);
    }
    return NULL;
  }
  for (int i = 0; i < files / threads; ++i) publish(dir, make_one(dir), t, i);
  return NULL;
}

static void confine(void) {
  struct landlock_ruleset_attr ra = {.handled_access_fs = (1ull << 13) - 1};
  int rs = syscall(SYS_landlock_create_ruleset, &ra, sizeof ra, 0);
  if (rs < 0) { perror("landlock"); exit(1); }
  struct landlock_path_beneath_attr pb = {.allowed_access = (1ull << 13) - 1,
                                          .parent_fd = open(base, O_PATH | O_DIRECTORY)};
  syscall(SYS_landlock_add_rule, rs, LANDLOCK_RULE_PATH_BENEATH, &pb, 0);
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  if (syscall(SYS_landlock_restrict_self, rs, 0) != 0) { perror("restrict"); exit(1); }
}

int main(int argc, char** argv) {
  if (argc < 4) { fprintf(stderr, "usage: %s DIR THREADS FILES [shared|own|split] [landlock]\n", argv[0]); return 2; }
  base = argv[1];
  threads = atoi(argv[2]);
  files = atoi(argv[3]);
  mode = argc > 4 ? (!strcmp(argv[4], "own") ? 1 : !strcmp(argv[4], "split") ? 2 : 0) : 0;
  if (mode == 2 && threads < 2) threads = 2;
  if (argc > 5 && !strcmp(argv[5], "landlock")) confine();
  shared_dir = open(base, O_DIRECTORY | O_RDONLY);
  made = calloc(files, sizeof *made);
  ready = calloc(files, sizeof *ready);
  pthread_t th[256];
  const double t0 = now();
  for (int t = 0; t < threads; ++t) pthread_create(&th[t], NULL, worker, (void*)(long)t);
  for (int t = 0; t < threads; ++t) pthread_join(th[t], NULL);
  const double s = now() - t0;
  printf("%-6s threads %2d  %d files  %.3f s  %.0f files/s  %.2f us/file\n", argc > 4 ? argv[4] : "shared",
         threads, files, s, files / s, s * 1e6 / files);
  return 0;
}
