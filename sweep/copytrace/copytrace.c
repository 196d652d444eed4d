// libcopytrace.so: records the sizes of a program's copies.
//
//   LD_PRELOAD=libcopytrace.so COPYTRACE_OUT=sizes.csv program args
//
// Strategy: the library defines memcpy, memmove, mempcpy and the fortified
// __memcpy_chk, __memmove_chk and __mempcpy_chk, so that every call a
// program makes to them through the dynamic linker lands here first.  Each
// call adds one to the counter of its size (a relaxed atomic increment into a
// static array: no lock, no allocation) and goes on to the C library's own
// function, found with dlsym(RTLD_NEXT) by the constructor.  Until then (a
// call from the executable's pre-initialisation or from a library initialised
// before this one, or from inside dlsym itself) a plain byte copy does the
// work, so that nothing recurses through the dynamic linker.
//
// Sizes 0..65536 (all that a distribution file holds) are counted one by
// one, larger ones together.  At exit the counts are written as a
// distribution file: one line of comma-separated integers, the i-th the
// number of calls of size i, up to the largest size seen, and, where there
// were larger calls, a second line "# larger: N" with their number, which
// copysweep reads to say what share of the recording it cannot replay.
//
// The file is only ever replaced whole: every process of a traced tree adds
// its counts when it exits, under an exclusive lock of the file's folder, by
// writing the sum to a file of its own beside it and renaming that over it.
// The first process of the tree (the one whose parent is not traced) notes
// which file was there when it started, and the tree hands that on: its
// counts are an earlier recording's, which the tree's first addition
// replaces.  So a recording killed before any of its processes exits
// leaves the previous file as it was, and none leaves a part of one.  Each
// process reports on stderr what it recorded and where the file is.
//
// This file is compiled with -fno-builtin and without loop pattern
// recognition, so that the byte copy below stays a loop instead of becoming a
// call to memcpy (which would land here again).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Sizes counted one by one: 0..65536.  The counter after them takes every
// larger size.
#define EXACT_SIZES 65537

static _Atomic uint64_t Counts[EXACT_SIZES + 1];

static inline void Count(size_t n) {
  atomic_fetch_add_explicit(&Counts[n < EXACT_SIZES ? n : EXACT_SIZES], 1, memory_order_relaxed);
}

// --- Forwarding -----------------------------------------------------------

typedef void* CopyFn(void*, const void*, size_t);
typedef void* CheckedCopyFn(void*, const void*, size_t, size_t);

struct Functions {
  CopyFn* memcpy;
  CopyFn* memmove;
  CopyFn* mempcpy;
  CheckedCopyFn* memcpyChk;
  CheckedCopyFn* memmoveChk;
  CheckedCopyFn* mempcpyChk;
};

extern void __chk_fail(void) __attribute__((noreturn));

// A byte copy that is right for overlapping buffers too.  The volatile
// accesses keep the compiler from turning the loops into a library call.
static void* OwnMove(void* d, const void* s, size_t n) {
  volatile unsigned char* dst = d;
  const volatile unsigned char* src = s;
  if ((uintptr_t)dst - (uintptr_t)src >= n) {
    // The destination does not start inside the source: forwards is safe.
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  } else {
    // It starts inside the source: backwards, so that no source byte is
    // overwritten before it is read.
    for (size_t i = n; i-- > 0;) dst[i] = src[i];
  }
  return d;
}

static void* OwnMempcpy(void* d, const void* s, size_t n) {
  return (unsigned char*)OwnMove(d, s, n) + n;
}

// The fortified forms abort, as the C library's do, when the destination
// object is smaller than the copy.
static void* OwnMoveChk(void* d, const void* s, size_t n, size_t destLength) {
  if (destLength < n) __chk_fail();
  return OwnMove(d, s, n);
}

static void* OwnMempcpyChk(void* d, const void* s, size_t n, size_t destLength) {
  if (destLength < n) __chk_fail();
  return OwnMempcpy(d, s, n);
}

static const struct Functions Fallback = {OwnMove,    OwnMove,    OwnMempcpy,
                                          OwnMoveChk, OwnMoveChk, OwnMempcpyChk};
static struct Functions Library;
static const struct Functions* _Atomic Forward = &Fallback;

static inline const struct Functions* Target(void) {
  return atomic_load_explicit(&Forward, memory_order_acquire);
}

// The next definition of `name` after this library's, or our own if the C
// library has none.
static void* Next(const char* name, void* own) {
  void* f = dlsym(RTLD_NEXT, name);
  return f ? f : own;
}

static void FindLibraryFunctions(void) {
  Library.memcpy = (CopyFn*)Next("memcpy", (void*)OwnMove);
  Library.memmove = (CopyFn*)Next("memmove", (void*)OwnMove);
  Library.mempcpy = (CopyFn*)Next("mempcpy", (void*)OwnMempcpy);
  Library.memcpyChk = (CheckedCopyFn*)Next("__memcpy_chk", (void*)OwnMoveChk);
  Library.memmoveChk = (CheckedCopyFn*)Next("__memmove_chk", (void*)OwnMoveChk);
  Library.mempcpyChk = (CheckedCopyFn*)Next("__mempcpy_chk", (void*)OwnMempcpyChk);
  atomic_store_explicit(&Forward, &Library, memory_order_release);
}

// --- The intercepted functions ---------------------------------------------

void* memcpy(void* restrict d, const void* restrict s, size_t n) {
  Count(n);
  return Target()->memcpy(d, s, n);
}

void* memmove(void* d, const void* s, size_t n) {
  Count(n);
  return Target()->memmove(d, s, n);
}

void* mempcpy(void* restrict d, const void* restrict s, size_t n) {
  Count(n);
  return Target()->mempcpy(d, s, n);
}

void* __memcpy_chk(void* restrict d, const void* restrict s, size_t n, size_t destLength) {
  Count(n);
  return Target()->memcpyChk(d, s, n, destLength);
}

void* __memmove_chk(void* d, const void* s, size_t n, size_t destLength) {
  Count(n);
  return Target()->memmoveChk(d, s, n, destLength);
}

void* __mempcpy_chk(void* restrict d, const void* restrict s, size_t n, size_t destLength) {
  Count(n);
  return Target()->mempcpyChk(d, s, n, destLength);
}

// --- The output file --------------------------------------------------------

static char OutputPath[PATH_MAX];
static int OutputNamedByUs;       // COPYTRACE_OUT was not set
static int ReplacedOtherContent;  // the file held something other than counts

// The file as text: up to 65537 counts of up to 20 digits, commas, line
// end, and the line of larger calls.
#define LARGER_LINE "# larger: "
static char FileText[EXACT_SIZES * 21 + 2 + sizeof LARGER_LINE + 21];
static uint64_t FileCounts[EXACT_SIZES];
static uint64_t FileLarger;

// Whether the parent process has this recorder loaded too (then this
// process is part of a traced tree whose file is already there).
static int ParentIsTraced(void) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/maps", (int)getppid());
  FILE* maps = fopen(path, "re");
  if (!maps) return 0;
  char line[PATH_MAX + 256];
  int traced = 0;
  while (!traced && fgets(line, sizeof line, maps)) traced = strstr(line, "/libcopytrace.so") != 0;
  fclose(maps);
  return traced;
}

// The environment is read and changed here directly, not through getenv and
// setenv: a program may define its own (bash does), which are not ready
// before its main.  A variable that exists is replaced in its slot, so that
// a program that copies its environment from main's third argument (bash
// again) hands the new value on too.
extern char** environ;

static const char* Variable(const char* name) {
  const size_t length = strlen(name);
  for (char** e = environ; e && *e; ++e)
    if (strncmp(*e, name, length) == 0 && (*e)[length] == '=') return *e + length + 1;
  return 0;
}

// Sets `entry` ("NAME=value", which must stay in place) in the environment.
static void SetVariable(char* entry) {
  const size_t length = (size_t)(strchr(entry, '=') - entry) + 1;
  size_t count = 0;
  for (char** e = environ; e && *e; ++e, ++count) {
    if (strncmp(*e, entry, length) == 0) {
      *e = entry;
      return;
    }
  }
  char** grown = malloc((count + 2) * sizeof *grown);
  if (!grown) return;
  for (size_t i = 0; i < count; ++i) grown[i] = environ[i];
  grown[count] = entry;
  grown[count + 1] = 0;
  environ = grown;
}

// The file that was there when the tree's first process started, as
// "device:inode:seconds:nanoseconds" of its status change, or "none".
static char BaseVariable[128];

static void FileIdentity(const struct stat* st, char* text, size_t size) {
  snprintf(text, size, "%llu:%llu:%lld:%ld", (unsigned long long)st->st_dev,
           (unsigned long long)st->st_ino, (long long)st->st_ctim.tv_sec, st->st_ctim.tv_nsec);
}

static char OutputVariable[sizeof "COPYTRACE_OUT=" + PATH_MAX];
static char FirstPidVariable[64];

// Decides where the counts go and, for the first process of a tree, empties
// the file.  The absolute path is handed on to child processes in
// COPYTRACE_OUT, so that one that changes directory adds to the same file.
static void ChooseOutput(void) {
  const char* out = Variable("COPYTRACE_OUT");
  char name[64];
  if (!out || !*out) {
    snprintf(name, sizeof name, "copytrace-%d.csv", (int)getpid());
    out = name;
    OutputNamedByUs = 1;
  }
  char cwd[PATH_MAX];
  if (out[0] == '/' || !getcwd(cwd, sizeof cwd))
    snprintf(OutputPath, sizeof OutputPath, "%s", out);
  else
    snprintf(OutputPath, sizeof OutputPath, "%s/%s", cwd, out);
  snprintf(OutputVariable, sizeof OutputVariable, "COPYTRACE_OUT=%s", OutputPath);
  SetVariable(OutputVariable);

  // A process that replaced itself with exec is still the first one.
  char self[24];
  snprintf(self, sizeof self, "%d", (int)getpid());
  const char* first = Variable("COPYTRACE_FIRST_PID");
  if (ParentIsTraced() || (first && strcmp(first, self) == 0)) return;
  snprintf(FirstPidVariable, sizeof FirstPidVariable, "COPYTRACE_FIRST_PID=%s", self);
  SetVariable(FirstPidVariable);
  char identity[96] = "none";
  struct stat st;
  if (stat(OutputPath, &st) == 0) FileIdentity(&st, identity, sizeof identity);
  snprintf(BaseVariable, sizeof BaseVariable, "COPYTRACE_BASE=%s", identity);
  SetVariable(BaseVariable);
}

// A forked child starts with a copy of its parent's counts, which the parent
// adds to the file itself.
static void ForgetParentCounts(void) {
  for (size_t i = 0; i <= EXACT_SIZES; ++i)
    atomic_store_explicit(&Counts[i], 0, memory_order_relaxed);
}

__attribute__((constructor)) static void Start(void) {
  FindLibraryFunctions();
  ChooseOutput();
  pthread_atfork(0, 0, ForgetParentCounts);
}

// Reads the counts already in the file, and its larger calls into
// FileLarger: returns how many values it holds, or -1 if it is not a file of
// counts.
static long ReadCounts(int fd) {
  size_t length = 0;
  ssize_t got;
  while (length < sizeof FileText &&
         (got = pread(fd, FileText + length, sizeof FileText - length, (off_t)length)) > 0)
    length += (size_t)got;
  if (length == sizeof FileText) return -1;
  size_t values = 0, i = 0;
  while (i < length && FileText[i] != '\n') {
    if (values == EXACT_SIZES || FileText[i] < '0' || FileText[i] > '9') return -1;
    uint64_t v = 0;
    while (i < length && FileText[i] >= '0' && FileText[i] <= '9') v = v * 10 + (uint64_t)(FileText[i++] - '0');
    FileCounts[values++] = v;
    if (i < length && FileText[i] == ',') ++i;
    else if (i < length && FileText[i] != '\n') return -1;
  }
  FileLarger = 0;
  if (i < length) ++i;  // the first line's end
  const size_t lead = sizeof LARGER_LINE - 1;
  if (i < length && length - i > lead && memcmp(FileText + i, LARGER_LINE, lead) == 0) {
    i += lead;
    while (i < length && FileText[i] >= '0' && FileText[i] <= '9')
      FileLarger = FileLarger * 10 + (uint64_t)(FileText[i++] - '0');
    if (i < length && FileText[i] == '\n') ++i;
  }
  if (i != length) return -1;
  return (long)values;
}

// Appends v in decimal at FileText + length; returns the new length.
static size_t AppendNumber(size_t length, uint64_t v) {
  char digits[20];
  size_t n = 0;
  do digits[n++] = (char)('0' + v % 10);
  while ((v /= 10) != 0);
  while (n) FileText[length++] = digits[--n];
  return length;
}

static size_t FormatCounts(size_t values) {
  size_t length = 0;
  for (size_t i = 0; i < values; ++i) {
    if (i) FileText[length++] = ',';
    length = AppendNumber(length, FileCounts[i]);
  }
  FileText[length++] = '\n';
  if (FileLarger) {
    memcpy(FileText + length, LARGER_LINE, sizeof LARGER_LINE - 1);
    length = AppendNumber(length + sizeof LARGER_LINE - 1, FileLarger);
    FileText[length++] = '\n';
  }
  return length;
}

// The folder that holds `path`, open and under an exclusive lock, which
// every process of the recorder that writes there takes: -1 with errno set.
static int LockFolder(const char* path) {
  char folder[PATH_MAX];
  snprintf(folder, sizeof folder, "%s", path);
  char* slash = strrchr(folder, '/');
  if (slash == folder) slash[1] = 0;  // a file in /
  else if (slash) *slash = 0;
  else snprintf(folder, sizeof folder, ".");
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// `length` bytes of FileText as the whole of `path`: written beside it
// and renamed over it.  0, or -1 with errno set.
static int Replace(const char* path, size_t length) {
  char own[PATH_MAX + 64];
  snprintf(own, sizeof own, "%s.copytrace-write-%d", path, (int)getpid());
  const int fd = open(own, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  // A full disk may show only at fsync or close.
  int failed = pwrite(fd, FileText, length, 0) != (ssize_t)length;
  failed = failed || fsync(fd) != 0;
  int saved = errno;
  failed = close(fd) != 0 || failed;
  if (!failed && rename(own, path) == 0) return 0;
  saved = errno ? errno : saved;
  unlink(own);
  errno = saved;
  return -1;
}

// Adds this process's counts, and `larger` calls above them, to the file.
// Returns the calls the file holds afterwards (the larger ones among them)
// and sets *before to those it held already, or returns -1 with errno set.
static long long AddToFile(const uint64_t* counts, uint64_t larger, long long* before) {
  const int lock = LockFolder(OutputPath);
  if (lock < 0) return -1;
  const int fd = open(OutputPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) {
    const int saved = errno;
    close(lock);
    errno = saved;
    return -1;
  }
  long held = 0;
  FileLarger = 0;
  struct stat st;
  char identity[96] = "";
  if (fd >= 0 && fstat(fd, &st) == 0) FileIdentity(&st, identity, sizeof identity);
  const char* base = Variable("COPYTRACE_BASE");
  // The file that was there before the tree started holds another
  // recording's counts: replaced.
  const int earlier = base && strcmp(base, identity) == 0;
  if (fd >= 0) {
    held = ReadCounts(fd);
    if (held < 0) ReplacedOtherContent = 1;  // not a file of counts: replaced
    if (held < 0 || earlier) {
      held = 0;
      FileLarger = 0;
    }
  }
  *before = (long long)FileLarger;
  for (long i = 0; i < held; ++i) *before += (long long)FileCounts[i];
  FileLarger += larger;
  size_t values = (size_t)held;
  for (size_t i = 0; i < EXACT_SIZES; ++i) {
    if (i >= (size_t)held) FileCounts[i] = 0;
    FileCounts[i] += counts[i];
    if (counts[i]) values = values > i + 1 ? values : i + 1;
  }
  long long total = (long long)FileLarger;
  for (size_t i = 0; i < values; ++i) total += (long long)FileCounts[i];
  int failed = 0;
  if (total > *before) failed = Replace(OutputPath, FormatCounts(values)) != 0;
  const int saved = errno;
  if (fd >= 0) close(fd);
  close(lock);  // drops the lock
  errno = saved;
  return failed ? -1 : total;
}

__attribute__((destructor)) static void Finish(void) {
  static uint64_t counts[EXACT_SIZES];
  uint64_t calls = 0;
  for (size_t i = 0; i < EXACT_SIZES; ++i) {
    counts[i] = atomic_load_explicit(&Counts[i], memory_order_relaxed);
    calls += counts[i];
  }
  const uint64_t above = atomic_load_explicit(&Counts[EXACT_SIZES], memory_order_relaxed);
  calls += above;

  long long before = 0;
  const long long total = AddToFile(counts, above, &before);
  char where[PATH_MAX + 128];
  if (total < 0)
    snprintf(where, sizeof where, "could not write %s: %s", OutputPath, strerror(errno));
  else if (total == 0)
    snprintf(where, sizeof where, "nothing written to %s", OutputPath);
  else if (ReplacedOtherContent)
    snprintf(where, sizeof where, "written to %s, replacing what was not a list of counts",
             OutputPath);
  else if (before == 0)
    snprintf(where, sizeof where, "written to %s", OutputPath);
  else
    snprintf(where, sizeof where, "added to %s, which holds %lld calls now", OutputPath, total);
  char line[sizeof where + 256];
  const int length =
      snprintf(line, sizeof line,
               "copytrace: %s (pid %d): %llu calls recorded, %llu (%.2f%%) larger than %d bytes "
               "(counted apart, on the file's second line), %s%s\n",
               program_invocation_short_name, (int)getpid(), (unsigned long long)calls,
               (unsigned long long)above, calls ? 100.0 * (double)above / (double)calls : 0.0,
               EXACT_SIZES - 1, where,
               OutputNamedByUs ? " (COPYTRACE_OUT not set)" : "");
  if (length > 0) {
    ssize_t ignored = write(STDERR_FILENO, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
    (void)ignored;
  }
}
