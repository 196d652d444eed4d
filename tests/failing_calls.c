/* Preloaded (LD_PRELOAD) into copysweep, makes one of the system's calls
 * fail as a machine short of memory or a program file that cannot be run
 * would, so that the tests see what copysweep makes of it:
 *   FAILING_CALL=exec       every execv and execve fails (EACCES)
 *   FAILING_CALL=map:BYTES  every no-access mapping of BYTES fails (ENOMEM)
 * Any other call, or without FAILING_CALL, goes to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static int Failing(const char* what) {
  const char* call = getenv("FAILING_CALL");
  return call != NULL && strncmp(call, what, strlen(what)) == 0;
}

int execv(const char* path, char* const argv[]) {
  if (Failing("exec")) {
    errno = EACCES;
    return -1;
  }
  int (*next)(const char*, char* const[]) = (int (*)(const char*, char* const[]))dlsym(RTLD_NEXT, "execv");
  return next(path, argv);
}

int execve(const char* path, char* const argv[], char* const envp[]) {
  if (Failing("exec")) {
    errno = EACCES;
    return -1;
  }
  int (*next)(const char*, char* const[], char* const[]) =
      (int (*)(const char*, char* const[], char* const[]))dlsym(RTLD_NEXT, "execve");
  return next(path, argv, envp);
}

void* mmap(void* address, size_t bytes, int protection, int flags, int fd, off_t offset) {
  if (Failing("map:") && protection == PROT_NONE &&
      bytes == (size_t)strtoull(getenv("FAILING_CALL") + 4, NULL, 0)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  void* (*next)(void*, size_t, int, int, int, off_t) =
      (void* (*)(void*, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
  return next(address, bytes, protection, flags, fd, offset);
}
