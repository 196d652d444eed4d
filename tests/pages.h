// Whole pages with chosen access, so that a test can put no-access pages
// right next to the bytes under test: any access past them faults.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

enum class PageAccess { None, Read, ReadWrite };

inline size_t PageSize() {
#ifdef _WIN32
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
#else
  return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

// bytes (a multiple of the page size) of no-access pages, or nullptr.
inline uint8_t* MapPages(size_t bytes) {
#ifdef _WIN32
  return static_cast<uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT,
                                            PAGE_NOACCESS));
#else
  void* pages = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : static_cast<uint8_t*>(pages);
#endif
}

inline bool ProtectPages(uint8_t* at, size_t bytes, PageAccess access) {
#ifdef _WIN32
  const DWORD protection = access == PageAccess::None   ? PAGE_NOACCESS
                           : access == PageAccess::Read ? PAGE_READONLY
                                                        : PAGE_READWRITE;
  DWORD previous;
  return VirtualProtect(at, bytes, protection, &previous) != 0;
#else
  const int protection = access == PageAccess::None   ? PROT_NONE
                         : access == PageAccess::Read ? PROT_READ
                                                      : PROT_READ | PROT_WRITE;
  return mprotect(at, bytes, protection) == 0;
#endif
}

inline void UnmapPages(uint8_t* at, size_t bytes) {
#ifdef _WIN32
  (void)bytes;
  VirtualFree(at, 0, MEM_RELEASE);
#else
  munmap(at, bytes);
#endif
}
