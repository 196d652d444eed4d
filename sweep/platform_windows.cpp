// copysweep's system calls on Windows.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "conformance.h"
#include "platform.h"

namespace {

// The system's text for an error code, on one line.
std::string SystemError(DWORD code) {
  char text[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, text, sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == ' ' || text[length - 1] == '.'))
    --length;
  if (length == 0) return "error " + std::to_string(code);
  return std::string(text, length);
}

// The records of one relation of GetLogicalProcessorInformationEx, as one
// buffer; empty if the system gives none.
std::unique_ptr<char[]> ProcessorRecords(LOGICAL_PROCESSOR_RELATIONSHIP relation, DWORD& bytes) {
  bytes = 0;
  GetLogicalProcessorInformationEx(relation, nullptr, &bytes);
  if (bytes == 0) return nullptr;
  auto buffer = std::make_unique<char[]>(bytes);
  if (!GetLogicalProcessorInformationEx(
          relation, reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.get()),
          &bytes)) {
    bytes = 0;
    return nullptr;
  }
  return buffer;
}

// Calls visit for each record of a relation.
template <typename Visit>
void ForEachRecord(LOGICAL_PROCESSOR_RELATIONSHIP relation, Visit&& visit) {
  DWORD bytes = 0;
  const std::unique_ptr<char[]> buffer = ProcessorRecords(relation, bytes);
  for (DWORD at = 0; buffer && at < bytes;) {
    const auto* record =
        reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.get() + at);
    if (record->Size == 0) break;
    visit(*record);
    at += record->Size;
  }
}

// A CPU's number: 64 to a processor group, the group's first at 64 x its
// number.
bool InMask(const GROUP_AFFINITY& mask, int cpu) {
  return cpu / 64 == mask.Group && (mask.Mask >> (cpu % 64) & 1) != 0;
}

// This program's own file, or "" where the system cannot say.
std::wstring ProgramFile() {
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  return length == 0 || length >= MAX_PATH * 4 ? std::wstring() : std::wstring(path, length);
}

// Starts this program again, suspended, with the command line `line`: its
// output to NUL, its errors to ours, its input `input` (NUL when that is
// null).  False with the system's words in `error`.
bool StartSuspended(std::wstring line, HANDLE input, PROCESS_INFORMATION& process,
                    std::string& error) {
  const std::wstring program = ProgramFile();
  if (program.empty()) {
    error = SystemError(GetLastError());
    return false;
  }
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  const HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherited, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input != nullptr ? input : null;
  startup.hStdOutput = null;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::fflush(nullptr);
  const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                      CREATE_SUSPENDED, nullptr, nullptr, &startup, &process);
  const DWORD why = GetLastError();
  if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
  if (!started) error = SystemError(why);
  return started != 0;
}

}  // namespace

// --- Memory ---------------------------------------------------------------

uint8_t* PlatformMapGuarded(uint64_t bytes, std::string& error) {
  void* area = VirtualAlloc(nullptr, bytes + 2 * PlatformPage, MEM_RESERVE | MEM_COMMIT,
                            PAGE_NOACCESS);
  DWORD old;
  if (area == nullptr ||
      !VirtualProtect(static_cast<uint8_t*>(area) + PlatformPage, bytes, PAGE_READWRITE, &old)) {
    error = SystemError(GetLastError());
    if (area != nullptr) VirtualFree(area, 0, MEM_RELEASE);
    return nullptr;
  }
  return static_cast<uint8_t*>(area) + PlatformPage;
}

void PlatformUnmapGuarded(uint8_t* area, uint64_t) {
  VirtualFree(area - PlatformPage, 0, MEM_RELEASE);
}

// A view of a file mapping starts on a 64 KiB boundary, so that no page of
// one can be put at any page of an area: the pool's pages are the system's,
// each page of an area given back (decommitted) and taken anew (committed)
// at every draw; its number is not used.
struct PlatformPool {};

PlatformPool* PlatformPoolOpen(uint64_t, std::string&) { return new PlatformPool; }

void PlatformPoolClose(PlatformPool* pool) { delete pool; }

bool PlatformPoolPlace(PlatformPool*, uint64_t, uint8_t* at, std::string& error) {
  if (!VirtualFree(at, PlatformPage, MEM_DECOMMIT) ||
      VirtualAlloc(at, PlatformPage, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    error = "cannot take a page anew: " + SystemError(GetLastError());
    return false;
  }
  // Touched here, so that no timed call takes its first-touch fault.
  *static_cast<volatile uint8_t*>(at) = 0;
  return true;
}

bool PlatformPoolPagesAt(const uint8_t*, uint64_t, std::vector<int64_t>&) { return false; }

bool PlatformReadOnly(uint8_t* area, uint64_t bytes) {
  DWORD old;
  return VirtualProtect(area, bytes, PAGE_READONLY, &old) != 0;
}

namespace {

// The shared memories' mappings, for the check's process to inherit.
struct SharedMapping {
  void* view;
  HANDLE mapping;
};
std::vector<SharedMapping> SharedMappings;

}  // namespace

void* PlatformSharedMemory(uint64_t bytes) {
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  const HANDLE mapping =
      CreateFileMappingW(INVALID_HANDLE_VALUE, &inherited, PAGE_READWRITE,
                         static_cast<DWORD>(bytes >> 32), static_cast<DWORD>(bytes), nullptr);
  if (mapping == nullptr) return nullptr;
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, bytes);
  if (view == nullptr) {
    CloseHandle(mapping);
    return nullptr;
  }
  SharedMappings.push_back({view, mapping});
  return view;
}

void PlatformFreeShared(void* memory, uint64_t) {
  for (size_t i = 0; i < SharedMappings.size(); ++i) {
    if (SharedMappings[i].view != memory) continue;
    UnmapViewOfFile(memory);
    CloseHandle(SharedMappings[i].mapping);
    SharedMappings.erase(SharedMappings.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

void* PlatformOpenShared(const std::string& name, uint64_t bytes) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(name.c_str(), &end, 10);
  if (name.empty() || *end != 0) return nullptr;
  return MapViewOfFile(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)),
                       FILE_MAP_ALL_ACCESS, 0, 0, bytes);
}

// --- A routine under check -------------------------------------------------

extern "C" {
uint32_t ConformanceProbe(void* fn, void* dest, const void* source, uint64_t count);
void ConformanceProbeRecover();
}

namespace {

// A fault inside the routine under check, on the thread that checks it:
// the vectored handler notes it and resumes at ConformanceProbeRecover,
// which returns from the probe with the fault's bit.
constexpr uint32_t FaultBit = 1u << 31;
volatile LONG Guarding = 0;
DWORD GuardedThread = 0;
PVOID FaultHandler = nullptr;
PlatformFault LastFault;

std::string ExceptionName(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_IN_PAGE_ERROR: return "in-page error";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero";
    case EXCEPTION_BREAKPOINT: return "breakpoint";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "misaligned data";
    default: return "";
  }
}

std::string ExceptionCode(DWORD code) {
  char text[32];
  std::snprintf(text, sizeof text, "exception 0x%08lx", static_cast<unsigned long>(code));
  return text;
}

LONG CALLBACK OnException(EXCEPTION_POINTERS* exception) {
  if (!Guarding || GetCurrentThreadId() != GuardedThread) return EXCEPTION_CONTINUE_SEARCH;
  const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
  // Only faults; the runtime's own exceptions (C++ throws) pass.
  if ((record.ExceptionCode & 0xF0000000u) != 0xC0000000u &&
      record.ExceptionCode != EXCEPTION_BREAKPOINT &&
      record.ExceptionCode != EXCEPTION_DATATYPE_MISALIGNMENT)
    return EXCEPTION_CONTINUE_SEARCH;
  LastFault = {};
  LastFault.name = ExceptionName(record.ExceptionCode);
  if (LastFault.name.empty()) LastFault.name = ExceptionCode(record.ExceptionCode);
  if ((record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION ||
       record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR) &&
      record.NumberParameters >= 2) {
    LastFault.write = record.ExceptionInformation[0] == 1;
    LastFault.address = static_cast<uintptr_t>(record.ExceptionInformation[1]);
  } else {
    LastFault.address = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
  }
  Guarding = 0;
  exception->ContextRecord->Rip = reinterpret_cast<DWORD64>(&ConformanceProbeRecover);
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

void PlatformFaultsBegin() {
  GuardedThread = GetCurrentThreadId();
  FaultHandler = AddVectoredExceptionHandler(1, OnException);
}

void PlatformFaultsEnd() {
  if (FaultHandler != nullptr) RemoveVectoredExceptionHandler(FaultHandler);
  FaultHandler = nullptr;
}

bool PlatformProbe(void* fn, void* dest, const void* source, uint64_t count, uint32_t& mask,
                   PlatformFault& fault) {
  Guarding = 1;
  const uint32_t result = ConformanceProbe(fn, dest, source, count);
  Guarding = 0;
  if (result == FaultBit) {
    fault = LastFault;
    return false;
  }
  mask = result;
  return true;
}

bool PlatformCatchCrash(const std::function<void()>& body, std::string&) {
  body();
  return true;
}

IsolatedEnd PlatformRunIsolated(const std::function<void()>&, void* shared,
                                const std::function<std::string()>& watchdog) {
  IsolatedEnd end;
  HANDLE mapping = nullptr;
  for (const SharedMapping& known : SharedMappings)
    if (known.view == shared) mapping = known.mapping;
  if (mapping == nullptr) {
    end.error = "no shared memory";
    return end;
  }
  std::wstring line = L"copysweep.exe " +
                      std::filesystem::path(std::string(ConformanceChildOption)).wstring() +
                      std::to_wstring(reinterpret_cast<uintptr_t>(mapping));
  // The process is in a job that ends it when copysweep.exe ends.
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  PROCESS_INFORMATION process{};
  if (!StartSuspended(line, nullptr, process, end.error)) {
    if (job != nullptr) CloseHandle(job);
    return end;
  }
  if (job != nullptr) AssignProcessToJobObject(job, process.hProcess);
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  end.started = true;
  while (WaitForSingleObject(process.hProcess, 50) == WAIT_TIMEOUT) {
    end.hang = watchdog();
    if (!end.hang.empty()) {
      TerminateProcess(process.hProcess, 1);
      WaitForSingleObject(process.hProcess, INFINITE);
      break;
    }
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  // The check is over when its process has ended: whatever the routine
  // started in the job ends with it.
  if (job != nullptr) {
    TerminateJobObject(job, 1);
    CloseHandle(job);
  }
  if (code >= 0xC0000000u) {
    const std::string name = ExceptionName(code);
    end.signal = ExceptionCode(code) + (name.empty() ? "" : " (" + name + ")");
  } else {
    end.exited = true;
    end.code = static_cast<int>(code);
  }
  return end;
}

// --- Time and the scheduler -------------------------------------------------

// Windows keeps no count of a thread's context switches that a program
// can read (QueryThreadCycleTime counts the thread's cycles: a switch would
// show only as cycles missing against the TSC, a second reading of the
// same gap that the counter already shows, at the cost of a system call
// per batch): an interrupted batch is known by its gap in the counter
// alone.
uint64_t PlatformContextSwitches() { return 0; }

bool PlatformCountsContextSwitches() { return false; }

double PlatformClockNanoseconds() {
  static const double nanosecondsPerTick = [] {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return 1e9 / static_cast<double>(frequency.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) * nanosecondsPerTick;
}

// --- Cores ----------------------------------------------------------------

// The process's CPUs are those of its affinity mask, in its processor
// group (a process starts in one group, of at most 64 CPUs).
std::vector<int> PlatformProcessCpus() {
  DWORD_PTR process = 0, system = 0;
  std::vector<int> cpus;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return cpus;
  GROUP_AFFINITY group{};
  const WORD number = GetThreadGroupAffinity(GetCurrentThread(), &group) ? group.Group : 0;
  for (int bit = 0; bit < 64; ++bit)
    if ((process >> bit & 1) != 0) cpus.push_back(number * 64 + bit);
  return cpus;
}

std::string PlatformCoreSiblings(int cpu) {
  std::string list;
  ForEachRecord(RelationProcessorCore, [&](const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX& core) {
    const PROCESSOR_RELATIONSHIP& processor = core.Processor;
    for (WORD g = 0; g < processor.GroupCount; ++g) {
      if (!InMask(processor.GroupMask[g], cpu)) continue;
      for (int bit = 0; bit < 64; ++bit) {
        if ((processor.GroupMask[g].Mask >> bit & 1) == 0) continue;
        if (!list.empty()) list += ',';
        list += std::to_string(processor.GroupMask[g].Group * 64 + bit);
      }
    }
  });
  return list;
}

std::vector<int> PlatformThreadCpus() {
  std::vector<int> cpus;
  GROUP_AFFINITY group{};
  if (!GetThreadGroupAffinity(GetCurrentThread(), &group)) return cpus;
  for (int bit = 0; bit < 64; ++bit)
    if ((group.Mask >> bit & 1) != 0) cpus.push_back(group.Group * 64 + bit);
  return cpus;
}

void PlatformSetThreadCpus(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  GROUP_AFFINITY group{};
  group.Group = static_cast<WORD>(cpus.front() / 64);
  for (const int cpu : cpus)
    if (cpu / 64 == group.Group) group.Mask |= KAFFINITY{1} << (cpu % 64);
  SetThreadGroupAffinity(GetCurrentThread(), &group, nullptr);
}

// --- Caches ---------------------------------------------------------------

std::vector<PlatformCache> PlatformCaches(const std::string& description) {
  std::vector<PlatformCache> caches;
  ForEachRecord(RelationCache, [&](const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX& record) {
    const CACHE_RELATIONSHIP& cache = record.Cache;
    if (cache.Type != CacheData && cache.Type != CacheUnified) return;
    // The caches of the first CPU of the process's group.
    if ((cache.GroupMask.Mask & 1) == 0) return;
    caches.push_back({cache.Level, cache.CacheSize,
                      description + ", L" + std::to_string(cache.Level) +
                          (cache.Type == CacheData ? " data" : " unified")});
  });
  return caches;
}

std::string PlatformLoaderTunables() { return ""; }

// --- Ends of a run ----------------------------------------------------------

namespace {

void (*InterruptHandler)(int) = nullptr;
volatile LONG Requests = 0;

int SignalOf(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGHUP;
}

// Runs on a thread of its own.  Ctrl-C and Ctrl-Break ask the run to end
// after the benchmark under way; so do a closed console, log-off and
// shut-down, after which the system ends the process once the handler
// returns: the handler waits instead, and the run's end (its file complete)
// ends the process, within the few seconds the system allows.
BOOL WINAPI OnControl(DWORD event) {
  const int signal = SignalOf(event);
  if (InterlockedIncrement(&Requests) > 1) ExitProcess(128 + signal);
  InterruptHandler(signal);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void PlatformCatchInterrupts(void (*handler)(int)) {
  InterruptHandler = handler;
  SetConsoleCtrlHandler(OnControl, TRUE);
}

void PlatformBufferOutput() {
  // The C runtime leaves a character device unbuffered, taking it for a
  // console; a real console stays as it is.
  DWORD mode;
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (GetFileType(output) == FILE_TYPE_CHAR && GetConsoleMode(output, &mode) == 0)
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
}

bool PlatformErrorIsTerminal() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool PlatformOutputOpen(std::string& error) {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output != nullptr && output != INVALID_HANDLE_VALUE &&
      GetFileType(output) != FILE_TYPE_UNKNOWN)
    return true;
  error = "no standard output handle";
  return false;
}

// --- Files and processes -----------------------------------------------------

unsigned long PlatformProcessId() { return GetCurrentProcessId(); }

std::string PlatformProgramPath() { return std::filesystem::path(ProgramFile()).string(); }

std::string PlatformMakeTempFolder(std::string& error) {
  wchar_t base[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, base);
  if (length == 0 || length > MAX_PATH) {
    error = "cannot find the temporary folder: " + SystemError(GetLastError());
    return "";
  }
  const std::filesystem::path root(std::wstring(base, length));
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path folder =
        root / ("copysweep-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(attempt));
    if (CreateDirectoryW(folder.c_str(), nullptr)) return folder.string();
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  error = "cannot make a folder for the processes' rows in " + root.string() + ": " +
          SystemError(GetLastError());
  return "";
}

bool PlatformCanRead(const std::string& path, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file != nullptr) {
    std::fclose(file);
    return true;
  }
  error = std::strerror(errno);
  return false;
}

void* PlatformLoadSymbol(const std::string& given, const std::string& symbol,
                         std::string& error) {
  // A name with no folder would be looked for along the DLL search path.
  const std::string path =
      given.find_first_of("/\\") == std::string::npos ? ".\\" + given : given;
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) {
    error = "cannot load " + given + ": " + SystemError(GetLastError());
    return nullptr;
  }
  FARPROC fn = GetProcAddress(module, symbol.c_str());
  if (fn == nullptr) {
    error = "no symbol " + symbol + " in " + given;
    FreeLibrary(module);
    return nullptr;
  }
  return reinterpret_cast<void*>(fn);
}

namespace {

volatile LONG SeriesEnded = 0;

// During a series the process under way shares the console and receives
// its Ctrl-C itself (and ends its run cleanly): this process only notes
// that the series is to end.
BOOL WINAPI OnSeriesControl(DWORD event) {
  InterlockedCompareExchange(&SeriesEnded, SignalOf(event), 0);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  Sleep(INFINITE);
  return TRUE;
}

// One argument quoted as the C runtime splits a command line.
std::wstring Quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

}  // namespace

void PlatformSeriesBegin() { SetConsoleCtrlHandler(OnSeriesControl, TRUE); }

int PlatformSeriesRun(const std::vector<std::string>& args, std::string& error) {
  if (SeriesEnded != 0) return -2;
  std::wstring line;
  for (const std::string& arg : args)
    line += (line.empty() ? L"" : L" ") + Quoted(std::filesystem::path(arg).wstring());
  PROCESS_INFORMATION process{};
  if (!StartSuspended(line, GetStdHandle(STD_INPUT_HANDLE), process, error)) return -1;
  // A Ctrl-C that came while it was being started reached neither this
  // check nor the process: the series ends before it runs.
  if (SeriesEnded != 0) {
    TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return -2;
  }
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  // An exception that ended it (0xC0000005 and the like) reads as 1.
  return code <= 255 ? static_cast<int>(code) : 1;
}

int PlatformSeriesEnded() { return static_cast<int>(SeriesEnded); }

void PlatformSeriesEnd() { SetConsoleCtrlHandler(OnSeriesControl, FALSE); }
