// copysweep's system calls on Linux.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <vector>

#include "platform.h"

// --- Memory ---------------------------------------------------------------

uint8_t* PlatformMapGuarded(uint64_t bytes, std::string& error) {
  void* area = mmap(nullptr, bytes + 2 * PlatformPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS,
                    -1, 0);
  if (area == MAP_FAILED) {
    error = std::strerror(errno);
    return nullptr;
  }
  if (mprotect(static_cast<uint8_t*>(area) + PlatformPage, bytes, PROT_READ | PROT_WRITE) != 0) {
    error = std::strerror(errno);
    munmap(area, bytes + 2 * PlatformPage);
    return nullptr;
  }
  return static_cast<uint8_t*>(area) + PlatformPage;
}

void PlatformUnmapGuarded(uint8_t* area, uint64_t bytes) {
  munmap(area - PlatformPage, bytes + 2 * PlatformPage);
}

struct PlatformPool {
  int fd = -1;
};

PlatformPool* PlatformPoolOpen(uint64_t pages, std::string& error) {
  const int fd = memfd_create("copysweep-hot-pages", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(pages * PlatformPage)) != 0) {
    error = std::string("cannot make a memory file of ") + std::to_string(pages * PlatformPage) +
            " bytes: " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return nullptr;
  }
  // Every page touched once here, so that a draw finds them all in memory.
  void* whole = mmap(nullptr, pages * PlatformPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (whole == MAP_FAILED) {
    error = std::string("cannot map ") + std::to_string(pages * PlatformPage) +
            " bytes: " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  std::memset(whole, 0, pages * PlatformPage);
  munmap(whole, pages * PlatformPage);
  return new PlatformPool{fd};
}

void PlatformPoolClose(PlatformPool* pool) {
  if (pool == nullptr) return;
  close(pool->fd);
  delete pool;
}

bool PlatformPoolPlace(PlatformPool* pool, uint64_t page, uint8_t* at, std::string& error) {
  const off_t offset = static_cast<off_t>(page) * static_cast<off_t>(PlatformPage);
  if (mmap(at, PlatformPage, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, pool->fd, offset) ==
      MAP_FAILED) {
    error = std::string("cannot map ") + std::to_string(PlatformPage) +
            " bytes: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool PlatformPoolPagesAt(const uint8_t* at, uint64_t bytes, std::vector<int64_t>& pages) {
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return false;
  const uintptr_t first = reinterpret_cast<uintptr_t>(at);
  pages.assign(bytes / PlatformPage, -1);
  // START-END PERMS OFFSET DEVICE INODE NAME; the pool's pages are mappings
  // of its memory file, "/memfd:copysweep-hot-pages" (one line for pages
  // of consecutive offsets that lie side by side).
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start = 0, end = 0, offset = 0;
    char name[256] = "";
    if (std::sscanf(line, "%lx-%lx %*s %lx %*s %*s %255s", &start, &end, &offset, name) < 3)
      continue;
    if (std::strstr(name, "copysweep-hot-pages") == nullptr) continue;
    for (size_t page = 0; page < pages.size(); ++page) {
      const uintptr_t address = first + page * PlatformPage;
      if (address >= start && address < end)
        pages[page] = static_cast<int64_t>((offset + (address - start)) / PlatformPage);
    }
  }
  std::fclose(maps);
  return true;
}

bool PlatformReadOnly(uint8_t* area, uint64_t bytes) {
  return mprotect(area, bytes, PROT_READ) == 0;
}

void* PlatformSharedMemory(uint64_t bytes) {
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

void PlatformFreeShared(void* memory, uint64_t bytes) { munmap(memory, bytes); }

// --- A routine under check -------------------------------------------------

extern "C" uint32_t ConformanceProbe(void* fn, void* dest, const void* source, uint64_t count);

namespace {

// A fault inside the routine: the handler notes where and jumps back.
sigjmp_buf FaultReturn;
volatile sig_atomic_t Guarding = 0;
uintptr_t FaultAddress = 0;
bool FaultWrite = false;
int FaultSignal = 0;
struct sigaction OldSegv {}, OldBus {};

extern "C" void OnFault(int signal, siginfo_t* info, void* context) {
  if (!Guarding) {
    // Not in a routine under check: the fault is copysweep's own.
    ::signal(signal, SIG_DFL);
    return;
  }
  FaultSignal = signal;
  FaultAddress = reinterpret_cast<uintptr_t>(info->si_addr);
  const auto* uc = static_cast<const ucontext_t*>(context);
  FaultWrite = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
  siglongjmp(FaultReturn, 1);
}

std::string SignalText(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  const char* description = strsignal(signal);
  return (abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal)) +
         (description ? std::string(" (") + description + ")" : "");
}

}  // namespace

void PlatformFaultsBegin() {
  struct sigaction action {};
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &OldSegv);
  sigaction(SIGBUS, &action, &OldBus);
}

void PlatformFaultsEnd() {
  sigaction(SIGSEGV, &OldSegv, nullptr);
  sigaction(SIGBUS, &OldBus, nullptr);
}

bool PlatformProbe(void* fn, void* dest, const void* source, uint64_t count, uint32_t& mask,
                   PlatformFault& fault) {
  if (sigsetjmp(FaultReturn, 1) == 0) {
    Guarding = 1;
    mask = ConformanceProbe(fn, dest, source, count);
    Guarding = 0;
    return true;
  }
  Guarding = 0;
  fault = {FaultAddress, FaultWrite, FaultSignal == SIGBUS ? "SIGBUS" : "SIGSEGV"};
  return false;
}

void* PlatformOpenShared(const std::string&, uint64_t) { return nullptr; }

namespace {

// A crash in a timed routine: the handler jumps back to the guard of its
// thread.
thread_local sigjmp_buf* CrashReturn = nullptr;
thread_local volatile sig_atomic_t CrashSignal = 0;

extern "C" void OnCrash(int signal, siginfo_t* info, void*) {
  // copysweep's own fault, or one sent by kill: ends the process as it would.
  if (CrashReturn == nullptr || info->si_code <= 0) {
    ::signal(signal, SIG_DFL);
    if (info->si_code <= 0) raise(signal);
    return;
  }
  CrashSignal = signal;
  siglongjmp(*CrashReturn, 1);
}

constexpr int CrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

}  // namespace

bool PlatformCatchCrash(const std::function<void()>& body, std::string& crash) {
  // The handler's own stack, once for the thread.
  thread_local std::vector<uint8_t> altStack(1 << 16);
  stack_t stack{};
  stack.ss_sp = altStack.data();
  stack.ss_size = altStack.size();
  stack_t oldStack{};
  sigaltstack(&stack, &oldStack);
  struct sigaction action {}, old[std::size(CrashSignals)];
  action.sa_sigaction = OnCrash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(CrashSignals); ++i)
    sigaction(CrashSignals[i], &action, &old[i]);
  uint32_t mxcsr;
  uint16_t x87;
  __asm__ volatile("stmxcsr %0\n\tfnstcw %1" : "=m"(mxcsr), "=m"(x87));
  sigjmp_buf here;
  bool survived = true;
  if (sigsetjmp(here, 1) == 0) {
    CrashReturn = &here;
    body();
  } else {
    __asm__ volatile("ldmxcsr %0\n\tfldcw %1\n\tcld" : : "m"(mxcsr), "m"(x87));
    crash = SignalText(CrashSignal);
    survived = false;
  }
  CrashReturn = nullptr;
  for (size_t i = 0; i < std::size(CrashSignals); ++i) sigaction(CrashSignals[i], &old[i], nullptr);
  sigaltstack(&oldStack, nullptr);
  return survived;
}

IsolatedEnd PlatformRunIsolated(const std::function<void()>& body, void*,
                                const std::function<std::string()>& watchdog) {
  IsolatedEnd end;
  std::fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // A process group of its own, which the check ends whole: what the
    // routine forks neither outlives the check nor holds it up.  The
    // process ends with its caller.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    body();
    _exit(0);
  }
  if (pid < 0) {
    end.error = std::strerror(errno);
    return end;
  }
  setpgid(pid, pid);  // as the child does, whichever runs first
  end.started = true;
  // The process itself is watched, not anything it shares with its
  // children: the check is over when it has ended.
  // A pidfd is readable once the process has ended (where the system has
  // none, the watchdog's pause alone).
  const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    end.hang = watchdog();
    if (!end.hang.empty()) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    pollfd wait{ended, POLLIN, 0};
    poll(&wait, ended >= 0 ? 1 : 0, 50);
  }
  if (ended >= 0) close(ended);
  kill(-pid, SIGKILL);  // whatever the routine left running
  // SIGKILL is delivered as the process next runs: the check ends once its
  // group has (up to a second, for an orphan that nobody reaps).
  for (int waited = 0; waited < 1000 && kill(-pid, 0) == 0; ++waited) usleep(1000);
  if (WIFEXITED(status)) {
    end.exited = true;
    end.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = SignalText(WTERMSIG(status));
  }
  return end;
}

// --- Time and the scheduler -------------------------------------------------

uint64_t PlatformContextSwitches() {
  rusage usage;
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  return static_cast<uint64_t>(usage.ru_nvcsw) + static_cast<uint64_t>(usage.ru_nivcsw);
}

bool PlatformCountsContextSwitches() { return true; }

double PlatformClockNanoseconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC_RAW, &t);
  return t.tv_sec * 1000000000.0 + t.tv_nsec;
}

// --- Cores ----------------------------------------------------------------

namespace {

std::vector<int> CpusOf(const cpu_set_t& mask) {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
  return cpus;
}

// The first line of a small file, or "" if it cannot be read.
std::string FirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

}  // namespace

std::vector<int> PlatformProcessCpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return {};
  return CpusOf(mask);
}

std::string PlatformCoreSiblings(int cpu) {
  return FirstLine("/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                   "/topology/thread_siblings_list");
}

std::vector<int> PlatformThreadCpus() { return PlatformProcessCpus(); }

void PlatformSetThreadCpus(const std::vector<int>& cpus) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (const int cpu : cpus)
    if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &mask);
  sched_setaffinity(0, sizeof mask, &mask);
}

// --- Caches ---------------------------------------------------------------

namespace {

// A sysfs cache size: a number of bytes with a K, M or G suffix ("32768K").
uint64_t SizeBytes(const std::string& text) {
  size_t at = 0;
  uint64_t count = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    count = count * 10 + static_cast<uint64_t>(text[at] - '0');
  if (at == 0) return 0;
  if (at == text.size()) return count;
  switch (text[at]) {
    case 'K': return count << 10;
    case 'M': return count << 20;
    case 'G': return count << 30;
    default: return 0;
  }
}

}  // namespace

std::vector<PlatformCache> PlatformCaches(const std::string& description) {
  std::vector<PlatformCache> caches;
  DIR* dir = opendir(description.c_str());
  if (dir == nullptr) return caches;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("index", 0) != 0) continue;
    const std::string path = description + "/" + name;
    const std::string type = FirstLine(path + "/type");
    if (type != "Data" && type != "Unified") continue;
    caches.push_back({std::atoi(FirstLine(path + "/level").c_str()),
                      SizeBytes(FirstLine(path + "/size")), path});
  }
  closedir(dir);
  return caches;
}

std::string PlatformLoaderTunables() {
  std::string text;
  std::FILE* list = popen("/lib64/ld-linux-x86-64.so.2 --list-tunables 2>/dev/null", "r");
  if (list == nullptr) return text;
  char line[256];
  while (std::fgets(line, sizeof line, list) != nullptr) text += line;
  pclose(list);
  return text;
}

// --- Ends of a run ----------------------------------------------------------

void PlatformCatchInterrupts(void (*handler)(int)) {
  // Interrupted writes are restarted, so that a signal never reads as lost
  // output; the handler resets itself.
  std::signal(SIGPIPE, SIG_IGN);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old;
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(signal, &action, nullptr);
  }
}

void PlatformBufferOutput() {}

bool PlatformErrorIsTerminal() { return isatty(STDERR_FILENO); }

bool PlatformOutputOpen(std::string& error) {
  if (fcntl(STDOUT_FILENO, F_GETFL) != -1) return true;
  error = std::strerror(errno);
  return false;
}

// --- Files and processes -----------------------------------------------------

unsigned long PlatformProcessId() { return static_cast<unsigned long>(getpid()); }

std::string PlatformProgramPath() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

std::string PlatformMakeTempFolder(std::string& error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") +
                       "/copysweep-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) {
    error = "cannot make a folder for the processes' rows (" + folder +
            "): " + std::strerror(errno);
    return "";
  }
  return folder;
}

bool PlatformCanRead(const std::string& path, std::string& error) {
  if (access(path.c_str(), R_OK) == 0) return true;
  error = std::strerror(errno);
  return false;
}

void* PlatformLoadSymbol(const std::string& given, const std::string& symbol,
                         std::string& error) {
  // A path without a slash would be looked for along the library path.
  const std::string path = given.find('/') == std::string::npos ? "./" + given : given;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = "cannot load " + given + ": " + (why ? why : "dlopen failed");
    return nullptr;
  }
  dlerror();
  void* fn = dlsym(handle, symbol.c_str());
  if (fn == nullptr) {
    error = "no symbol " + symbol + " in " + given;
    dlclose(handle);
    return nullptr;
  }
  return fn;
}

namespace {

// The process under way, for the handler to pass a signal on to.
volatile pid_t Child = 0;
volatile std::sig_atomic_t Ended = 0;
// The signals that end a series, what they did before it, and as a set.
constexpr int SeriesSignalList[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction OldActions[std::size(SeriesSignalList)];
sigset_t SeriesSignals;

extern "C" void OnSeriesSignal(int signal, siginfo_t* info, void*) {
  Ended = signal;
  // A terminal's SIGINT goes to the whole foreground group, the process
  // under way included: passing it on would be its second, which ends it
  // at once.  One sent by kill to this process alone is passed on.
  const bool fromKill = info != nullptr && info->si_code == SI_USER;
  if (Child > 0 && (signal != SIGINT || fromKill)) kill(Child, signal);
}

}  // namespace

void PlatformSeriesBegin() {
  struct sigaction action {};
  action.sa_sigaction = OnSeriesSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigemptyset(&SeriesSignals);
  // A signal that the parent ignored stays ignored, here and in the
  // processes (exec keeps it ignored).
  for (size_t i = 0; i < std::size(SeriesSignalList); ++i) {
    sigaction(SeriesSignalList[i], nullptr, &OldActions[i]);
    if (OldActions[i].sa_handler != SIG_IGN) sigaction(SeriesSignalList[i], &action, nullptr);
    sigaddset(&SeriesSignals, SeriesSignalList[i]);
  }
}

int PlatformSeriesRun(const std::vector<std::string>& args, std::string& error) {
  // The signals wait while a process is started, so that one that comes
  // meanwhile finds it (and is passed on) or stops the series before it.
  sigset_t unblocked;
  sigprocmask(SIG_BLOCK, &SeriesSignals, &unblocked);
  if (Ended != 0) {
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    return -2;
  }
  std::vector<std::string> copies = args;
  std::vector<char*> pointers;
  for (std::string& arg : copies) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    // A signal that comes before exec ends the process, as it would after.
    for (size_t i = 0; i < std::size(SeriesSignalList); ++i)
      if (OldActions[i].sa_handler != SIG_IGN) std::signal(SeriesSignalList[i], SIG_DFL);
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    execv("/proc/self/exe", pointers.data());
    std::fprintf(stderr, "copysweep: cannot start a process: %s\n", std::strerror(errno));
    _exit(127);
  }
  if (pid < 0) {
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    error = std::strerror(errno);
    return -1;
  }
  Child = pid;
  sigprocmask(SIG_SETMASK, &unblocked, nullptr);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  Child = 0;
  return WIFEXITED(wstatus)     ? WEXITSTATUS(wstatus)
         : WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus)
                                : 1;
}

int PlatformSeriesEnded() { return Ended; }

void PlatformSeriesEnd() {
  for (size_t i = 0; i < std::size(SeriesSignalList); ++i)
    sigaction(SeriesSignalList[i], &OldActions[i], nullptr);
}
