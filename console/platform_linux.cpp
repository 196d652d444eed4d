// The platform layer on Linux.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "platform.h"

uint32_t PlatformWrite(const char* bytes, uint32_t count) {
  const ssize_t written = write(STDOUT_FILENO, bytes, count);
  return written < 0 ? 0 : static_cast<uint32_t>(written);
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
// keys, so that any key, Ctrl-C included, ends the wait; the settings found
// are put back afterwards.  Any other input ends the wait at its first byte,
// at its end, or when it cannot be read.
namespace {
bool keyboardIsTerminal = false;
termios savedTerminal;
}  // namespace

void PlatformOpenKeyboard() {
  keyboardIsTerminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &savedTerminal) == 0;
  if (!keyboardIsTerminal) return;
  termios keys = savedTerminal;
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  keys.c_iflag &= ~static_cast<tcflag_t>(IXON);
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &keys);  // TCSAFLUSH discards pending input
}

bool PlatformKeyWaiting() {
  pollfd input = {STDIN_FILENO, POLLIN, 0};
  const int ready = poll(&input, 1, 0);
  if (ready < 0) return errno != EINTR;  // unreadable input ends the wait
  return ready > 0;  // a byte, end of input, an error or a closed descriptor
}

void PlatformReadKey() {
  char key;
  while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
  }
}

void PlatformCloseKeyboard() {
  if (keyboardIsTerminal) tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
}

void PlatformExit(int code) { exit(code); }
