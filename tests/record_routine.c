/* A routine of memcpy's signature for copysweep's --routine that copies
 * right and records every call of COPYSWEEP_RECORD_SIZE bytes: its
 * destination, source, CPU (sched_getcpu), time-stamp counter and thread.
 * At exit it writes them, one call a line in hex, to the file that
 * COPYSWEEP_RECORD names.  Without both variables it only copies.  With
 * COPYSWEEP_RECORD_PAGES naming a file as well, every PAGE_EVERY-th
 * recorded call also notes which page of which file (as /proc/self/maps
 * tells) lies behind its destination's page, and writes those there.
 * Built without loop pattern recognition, so that its loop stays a loop. */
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

#define MAX_PAGES 4096
#define PAGE_EVERY 256

/* A destination page and the file page behind it: the file's inode and
 * the page's offset in it (0 and 0 for memory of no file). */
struct page {
  uintptr_t page;
  unsigned long inode, offset;
};

static struct call calls[MAX_CALLS];
static struct page pages[MAX_PAGES];
static uint64_t noted;
static int notePages;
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
  notePages = getenv("COPYSWEEP_RECORD_PAGES") != NULL;
}

static void notePage(uintptr_t dest) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == NULL) return;
  const uintptr_t page = dest & ~(uintptr_t)4095;
  struct page found = {page, 0, 0};
  char line[512];
  while (fgets(line, sizeof line, maps) != NULL) {
    unsigned long start, end, offset, inode;
    char perms[8], device[16];
    if (sscanf(line, "%lx-%lx %7s %lx %15s %lu", &start, &end, perms, &offset, device, &inode) ==
            6 &&
        start <= page && page < end) {
      found.inode = inode;
      found.offset = inode ? offset + (page - start) : 0;
      break;
    }
  }
  fclose(maps);
  if (noted < MAX_PAGES) pages[noted++] = found;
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
  const char* pagePath = getenv("COPYSWEEP_RECORD_PAGES");
  FILE* pageFile = pagePath != NULL ? fopen(pagePath, "w") : NULL;
  if (pageFile == NULL) return;
  for (uint64_t i = 0; i < noted; ++i)
    fprintf(pageFile, "%lx %lu %lx\n", (unsigned long)pages[i].page, pages[i].inode,
            pages[i].offset);
  fclose(pageFile);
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
    if (notePages && i % PAGE_EVERY == 0) notePage((uintptr_t)dest);
  }
  return dest;
}
