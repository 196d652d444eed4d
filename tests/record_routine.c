/* A routine of memcpy's signature for copysweep's --routine that copies
 * right and records every call of COPYSWEEP_RECORD_SIZE bytes: its
 * destination, source, CPU (sched_getcpu), time-stamp counter and thread.
 * At exit it writes them, one call a line in hex, to the file that
 * COPYSWEEP_RECORD names.  Without both variables it only copies.  Built
 * without loop pattern recognition, so that its loop stays a loop. */
#define _GNU_SOURCE
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#define MAX_CALLS (1 << 20)

struct call {
  uintptr_t dest, source;
  uint64_t tsc;
  int32_t cpu, thread;
};

static struct call calls[MAX_CALLS];
static uint64_t recorded; /* calls taken, some perhaps past MAX_CALLS */
static size_t size = (size_t)-1;

static uint64_t tsc(void) {
  uint32_t low, high;
  __asm__ volatile("rdtsc" : "=a"(low), "=d"(high));
  return (uint64_t)high << 32 | low;
}

__attribute__((constructor)) static void start(void) {
  const char* text = getenv("COPYSWEEP_RECORD_SIZE");
  if (text != NULL && getenv("COPYSWEEP_RECORD") != NULL) size = strtoull(text, NULL, 10);
}

__attribute__((destructor)) static void finish(void) {
  const char* path = getenv("COPYSWEEP_RECORD");
  if (path == NULL || size == (size_t)-1) return;
  FILE* file = fopen(path, "w");
  if (file == NULL) return;
  const uint64_t n = recorded < MAX_CALLS ? recorded : MAX_CALLS;
  for (uint64_t i = 0; i < n; ++i)
    fprintf(file, "%lx %lx %d %lx %d\n", (unsigned long)calls[i].dest,
            (unsigned long)calls[i].source, calls[i].cpu, (unsigned long)calls[i].tsc,
            calls[i].thread);
  fclose(file);
}

void* record_copy(void* dest, const void* source, size_t count) {
  unsigned char* d = dest;
  const unsigned char* s = source;
  for (size_t i = 0; i < count; ++i) d[i] = s[i];
  if (count == size) {
    const uint64_t i = __atomic_fetch_add(&recorded, 1, __ATOMIC_RELAXED);
    if (i < MAX_CALLS) {
      calls[i].dest = (uintptr_t)dest;
      calls[i].source = (uintptr_t)source;
      calls[i].tsc = tsc();
      calls[i].cpu = sched_getcpu();
      calls[i].thread = (int32_t)syscall(SYS_gettid);
    }
  }
  return dest;
}
