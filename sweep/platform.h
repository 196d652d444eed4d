// The operating-system calls of copysweep, one file per system:
// platform_linux.cpp for Linux, platform_windows.cpp for Windows.  The rest
// of the sweep calls the system only through these.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Signal numbers for the ends of a run that Windows has no signal for: a
// closed console reads as SIGHUP, as a closed terminal does on Linux.
#ifndef SIGHUP
#define SIGHUP 1
#endif

// Where the system describes the first CPU's caches, as the messages name
// it: a folder of index*/ entries on Linux (level, type, size), the system
// call that lists them on Windows.
#ifdef _WIN32
inline constexpr const char* SystemCacheDescription = "GetLogicalProcessorInformationEx";
#else
inline constexpr const char* SystemCacheDescription = "/sys/devices/system/cpu/cpu0/cache";
#endif

// --- Memory ---------------------------------------------------------------

// The size of a page of memory, and of the no-access pages around an area.
inline constexpr uint64_t PlatformPage = 4096;

// `bytes` (a multiple of the page) of readable and writable memory with a
// no-access page on either side; null with the system's reason in `error`.
uint8_t* PlatformMapGuarded(uint64_t bytes, std::string& error);
void PlatformUnmapGuarded(uint8_t* area, uint64_t bytes);

// A pool of pages that can be put at any page of a guarded area.  On Linux
// a memory file whose pages are mapped where they are drawn (any page at
// any place); on Windows the area's pages given back to the system and
// taken anew, since a view of a file can only start on a 64 KiB boundary.
struct PlatformPool;
PlatformPool* PlatformPoolOpen(uint64_t pages, std::string& error);
void PlatformPoolClose(PlatformPool* pool);
// Page `page` of the pool at `at` (a page of a guarded area); on Windows
// the page at `at` taken anew, whichever the system gives.  False with the
// reason in `error`.
bool PlatformPoolPlace(PlatformPool* pool, uint64_t page, uint8_t* at, std::string& error);

// Which page of the pool is mapped at each page of [at, at + bytes), as the
// system reports its mappings (Linux: /proc/self/maps), -1 where none is;
// false where the system does not say (Windows).
bool PlatformPoolPagesAt(const uint8_t* at, uint64_t bytes, std::vector<int64_t>& pages);

// Makes `bytes` of a guarded area read-only; false if the system refuses.
bool PlatformReadOnly(uint8_t* area, uint64_t bytes);
// Memory that a run of PlatformRunIsolated shares with its caller (Linux:
// mapped shared across fork; Windows: a mapping that the check's process
// inherits), zeroed; null if there is none.
void* PlatformSharedMemory(uint64_t bytes);
void PlatformFreeShared(void* memory, uint64_t bytes);
// In a check's process started anew: the memory that `name` (the value of
// ConformanceChildOption) names, its first `bytes` (0: all of it), or null
// (always on Linux, which forks).
void* PlatformOpenShared(const std::string& name, uint64_t bytes);

// --- A routine under check -------------------------------------------------

// A fault in a routine under check: where, and its name in words.
struct PlatformFault {
  uintptr_t address = 0;
  bool write = false;
  std::string name;  // "SIGSEGV", "access violation", ...
};
// Faults caught from the first to the last, on the calling thread.
void PlatformFaultsBegin();
void PlatformFaultsEnd();
// ConformanceProbe(fn, dest, source, count) with its faults caught: true
// with the probe's mask, or false with the fault (the probe's registers
// and flags then put back as the probe found them, but MXCSR, the x87
// control word and the direction flag, which the caller puts back).
bool PlatformProbe(void* fn, void* dest, const void* source, uint64_t count, uint32_t& mask,
                   PlatformFault& fault);

// `body` with a crash caught, on the calling thread: false, and the
// signal's name in `crash` ("SIGSEGV (Segmentation fault)"), when a fault
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE) ended it part-way, on a stack of its
// own so that a routine that broke its stack pointer is caught too; the
// registers a callee keeps, the direction flag, MXCSR and the x87 control
// word are then as they were.  What body had allocated is not freed.  On
// Windows body simply runs (a crash ends the process, as before).
bool PlatformCatchCrash(const std::function<void()>& body, std::string& crash);

// How a run of PlatformRunIsolated ended.
struct IsolatedEnd {
  bool started = false;  // else `error` says why it could not start
  std::string error;
  std::string hang;      // the watchdog's text, when it ended the run
  bool exited = false;   // it ended by an exit of its own with `code`
  int code = 0;
  std::string signal;    // else, when not "", what ended it ("SIGILL (Illegal instruction)")
};
// Runs the check apart from the caller, in a process of its own that ends
// with the caller, so that nothing the routine does takes the caller down:
// on Linux `body` in a forked process; on Windows this program started
// anew with ConformanceChildOption naming `shared` (memory of
// PlatformSharedMemory), which runs the check itself.  Every 50 ms calls
// `watchdog`, whose text, when not "", ends the process.
IsolatedEnd PlatformRunIsolated(const std::function<void()>& body, void* shared,
                                const std::function<std::string()>& watchdog);

// --- Time and the scheduler -------------------------------------------------

// The calling thread's context switches so far (voluntary and not), to
// tell a batch that the system interrupted; 0 where the system counts none
// per thread (Windows: there an interrupted batch is known by its gap in
// the counter alone).
uint64_t PlatformContextSwitches();
// A clock that no adjustment of the time of day moves, in nanoseconds
// (Linux: CLOCK_MONOTONIC_RAW; Windows: the performance counter).
double PlatformClockNanoseconds();
// Whether PlatformContextSwitches counts anything.
bool PlatformCountsContextSwitches();

// --- Cores ----------------------------------------------------------------

// The CPUs the process may run on, by number, ascending.
std::vector<int> PlatformProcessCpus();
// The CPUs that share `cpu`'s physical core (itself among them), as a list
// "0,8" or "0-1"; "" when the system does not say.
std::string PlatformCoreSiblings(int cpu);
// The calling thread's CPUs, and the calling thread put on `cpus`.
std::vector<int> PlatformThreadCpus();
void PlatformSetThreadCpus(const std::vector<int>& cpus);

// --- Caches ---------------------------------------------------------------

struct PlatformCache {
  int level = 0;
  uint64_t bytes = 0;
  std::string source;  // where it was read, e.g. ".../cache/index3"
};
// The data and unified caches of the first CPU, from `description`
// (SystemCacheDescription, or on Linux any folder of that form).
std::vector<PlatformCache> PlatformCaches(const std::string& description);
// The C library's thresholds as its dynamic loader lists them, one
// "name: value" a line (glibc's ld.so --list-tunables); "" where there is
// no such list.
std::string PlatformLoaderTunables();

// --- Ends of a run ----------------------------------------------------------

// Calls `handler` with SIGINT, SIGTERM or SIGHUP when the run is asked to
// end (Linux: those signals; Windows: Ctrl-C or Ctrl-Break, and a closed
// console, log-off or shut-down as SIGHUP), once: a second such request
// ends the process at once.  On Linux a signal that the parent ignored
// stays ignored, and a closed pipe on standard output is a failed write,
// not the end of the process (Windows has no such signal).
void PlatformCatchInterrupts(void (*handler)(int));
// Standard output buffered for the run, where the system would write it a
// byte at a time (Windows: a character device that is not a console, such
// as NUL, whose every byte costs a system call and, under Wine, a round
// trip that lengthens the pause between benchmarks past the warm-up's
// limit); the reporters flush it after every row.
void PlatformBufferOutput();
// Whether standard error is a terminal (a console window).
bool PlatformErrorIsTerminal();
// Whether standard output is open (it may have been closed by the caller);
// the reason in `error` if not.
bool PlatformOutputOpen(std::string& error);

// --- Files and processes -----------------------------------------------------

// This process's id.
unsigned long PlatformProcessId();
// This program's own file, or "" if the system does not say.
std::string PlatformProgramPath();
// A new empty folder for a run's files, under TMPDIR (Linux) or the
// user's temporary folder (Windows); "" with the reason in `error`.
std::string PlatformMakeTempFolder(std::string& error);
// Whether `path` can be opened for reading; the reason in `error` if not.
bool PlatformCanRead(const std::string& path, std::string& error);

// A routine of a shared library (Linux) or a DLL (Windows): the library
// loaded with the system's loader, its symbol looked up; null with one
// line in `error`.  A path with no folder in it names the file in the
// working directory, not a library on the system's search path.
void* PlatformLoadSymbol(const std::string& path, const std::string& symbol, std::string& error);

// The processes of a run, one after another.  Begin and End bracket a
// series (the handlers that pass an end of the run on to the process under
// way); Run starts this program with `args` (args[0] is the program's
// name), its standard output to the null device, and waits for it: its
// exit status, 128 + the signal that ended it, -1 with `error` when it
// could not be started, or -2 when an end of the run came before it
// started (it is not started).  Ended is the signal that asked the series
// to end, or 0.
void PlatformSeriesBegin();
int PlatformSeriesRun(const std::vector<std::string>& args, std::string& error);
int PlatformSeriesEnded();
void PlatformSeriesEnd();
