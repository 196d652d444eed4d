// The platform layer on Linux.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#include "platform.h"

namespace {

// Standard output refused its bytes: one line on standard error, exit 1.
[[noreturn]] void OutputFailed(int error) {
  const char* const head = "copybench: cannot write to standard output: ";
  const char* const reason = strerror(error);
  char line[256];
  size_t length = 0;
  for (const char* part : {head, reason, "\n"})
    for (const char* c = part; *c != 0 && length < sizeof line; ++c) line[length++] = *c;
  const ssize_t ignored = write(STDERR_FILENO, line, length);
  (void)ignored;  // nothing is left to report it to
  _exit(1);
}

}  // namespace

uint32_t PlatformWrite(const char* bytes, uint32_t count) {
  // The first write is made even for no bytes, so that every text is one
  // write where the system takes it whole.
  uint32_t written = 0;
  do {
    const ssize_t n = write(STDOUT_FILENO, bytes + written, count - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) OutputFailed(errno);
    if (n == 0 && written < count) OutputFailed(EIO);
    written += static_cast<uint32_t>(n);
  } while (written < count);
  return written;
}

void PlatformWriteError(const char* bytes, uint32_t count) {
  uint32_t written = 0;
  while (written < count) {
    const ssize_t n = write(STDERR_FILENO, bytes + written, count - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<uint32_t>(n);
  }
}

void PlatformSleep(uint32_t milliseconds) {
  timespec left = {static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Priority: the nice value the process started with, and the lowest one the
// system let it take (the same when it refused).  Decided at the first raise.
namespace {
bool priorityKnown = false;
int startNice = 0;
int raisedNice = 0;

int CurrentNice() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  return errno != 0 ? 0 : nice;
}

bool SetNice(int nice) { return setpriority(PRIO_PROCESS, 0, nice) == 0; }
}  // namespace

void PlatformRaisePriority() {
  if (priorityKnown) {
    if (raisedNice < startNice) SetNice(raisedNice);
    return;
  }
  priorityKnown = true;
  startNice = raisedNice = CurrentNice();
  if (SetNice(-20)) {  // allowed with CAP_SYS_NICE, as for root
    raisedNice = -20;
    return;
  }
  // Otherwise RLIMIT_NICE sets the floor: nice 20 - limit.
  rlimit limit;
  if (getrlimit(RLIMIT_NICE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const int floor = 20 - static_cast<int>(limit.rlim_cur > 40 ? 40 : limit.rlim_cur);
  if (floor < startNice && SetNice(floor)) raisedNice = floor;
}

void PlatformNormalPriority() {
  if (priorityKnown && raisedNice < startNice) SetNice(startNice);
}

// Keyboard.  On a terminal: non-canonical, unechoed input without signal
// keys or flow control, so that any key, Ctrl-C and Ctrl-S included, ends
// the wait; the settings found are put back afterwards, also when a
// termination signal ends the process during the wait.  Any other input
// ends the wait at its first byte, at its end, or when it cannot be read.
namespace {
bool keyboardIsTerminal = false;
termios savedTerminal;

const int TerminationSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr size_t SignalCount = sizeof TerminationSignals / sizeof TerminationSignals[0];
struct sigaction savedActions[SignalCount];
bool actionInstalled[SignalCount];

// Puts the terminal back, then lets the signal end the process as it would
// have: SA_RESETHAND has restored the default action and SA_NODEFER left
// the signal unblocked, so raising it again takes effect at once.
void RestoreTerminalAndResignal(int signal) {
  const int saved = errno;
  tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  raise(signal);
  errno = saved;
}

void CatchTerminationSignals() {
  for (size_t i = 0; i < SignalCount; ++i) {
    actionInstalled[i] = false;
    if (sigaction(TerminationSignals[i], nullptr, &savedActions[i]) != 0) continue;
    if (savedActions[i].sa_handler == SIG_IGN) continue;  // ignored: stays ignored
    struct sigaction action = {};
    action.sa_handler = RestoreTerminalAndResignal;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    actionInstalled[i] = sigaction(TerminationSignals[i], &action, nullptr) == 0;
  }
}

void ReleaseTerminationSignals() {
  for (size_t i = 0; i < SignalCount; ++i)
    if (actionInstalled[i]) sigaction(TerminationSignals[i], &savedActions[i], nullptr);
}
}  // namespace

void PlatformOpenKeyboard() {
  keyboardIsTerminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &savedTerminal) == 0;
  if (!keyboardIsTerminal) return;
  CatchTerminationSignals();  // before the terminal leaves its settings
  termios keys = savedTerminal;
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  keys.c_iflag &= ~static_cast<tcflag_t>(IXON);
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &keys);  // TCSAFLUSH discards pending input
}

void PlatformAwaitKey() {
  // Blocks until a byte, the end of input, an error or a closed descriptor.
  pollfd input = {STDIN_FILENO, POLLIN, 0};
  while (poll(&input, 1, -1) < 0 && errno == EINTR) {
  }
}

void PlatformReadKey() {
  char key;
  while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
  }
}

void PlatformCloseKeyboard() {
  if (!keyboardIsTerminal) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ReleaseTerminationSignals();
}

void PlatformAppendText(char* to, const char* text) { strcat(to, text); }

void PlatformExit(int code) { exit(code); }
