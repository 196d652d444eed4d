// The platform layer on Windows.
#include <windows.h>

#include <conio.h>

#include "platform.h"

namespace {

// Standard output refused its bytes: one line on standard error, exit 1.
// Only kernel32 is called here, so that the program imports nothing else.
[[noreturn]] void OutputFailed(DWORD error) {
  char line[256] = "copybench: cannot write to standard output: ";
  DWORD length = static_cast<DWORD>(lstrlenA(line));
  const DWORD reason =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                     0, line + length, sizeof line - length - 3, nullptr);
  if (reason == 0) {
    // No text for the code: "error" and its decimal number.
    lstrcpyA(line + length, "error ");
    length += 6;
    char digits[10];
    DWORD count = 0;
    do {
      digits[count++] = static_cast<char>('0' + error % 10);
      error /= 10;
    } while (error != 0);
    while (count > 0) line[length++] = digits[--count];
  } else {
    length += reason;
    while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n')) --length;
  }
  line[length++] = '\r';
  line[length++] = '\n';
  DWORD written;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, length, &written, nullptr);
  ExitProcess(1);
}

}  // namespace

uint32_t PlatformWrite(const char* bytes, uint32_t count) {
  // The handle is fetched for every text; the first WriteFile is made even
  // for no bytes, so that every text is one write where the system takes it
  // whole.
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  uint32_t written = 0;
  do {
    DWORD n = 0;
    if (!WriteFile(output, bytes + written, count - written, &n, nullptr))
      OutputFailed(GetLastError());
    if (n == 0 && written < count) OutputFailed(ERROR_WRITE_FAULT);
    written += n;
  } while (written < count);
  return written;
}

void PlatformWriteError(const char* bytes, uint32_t count) {
  const HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
  uint32_t written = 0;
  while (written < count) {
    DWORD n = 0;
    if (!WriteFile(errors, bytes + written, count - written, &n, nullptr) || n == 0) return;
    written += n;
  }
}

void PlatformSleep(uint32_t milliseconds) { Sleep(milliseconds); }

void PlatformRaisePriority() { SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS); }

void PlatformNormalPriority() { SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS); }

// Keyboard.  On a console: pending input is discarded, then _kbhit is
// polled once a millisecond and _getch takes the key without echo.  Input
// that is not a console (a pipe, a file, NUL, or no handle at all) ends the
// wait at its first byte, at its end, or when it cannot be read.
namespace {
bool keyboardIsConsole = false;
}  // namespace

void PlatformOpenKeyboard() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode;
  keyboardIsConsole = GetConsoleMode(input, &mode) != 0;
  if (keyboardIsConsole) FlushConsoleInputBuffer(input);
}

void PlatformAwaitKey() {
  if (!keyboardIsConsole) return;  // ReadKey's read is the wait
  do {
    Sleep(1);
  } while (!_kbhit());
}

void PlatformReadKey() {
  if (keyboardIsConsole) {
    _getch();
    return;
  }
  char key;
  DWORD got;
  ReadFile(GetStdHandle(STD_INPUT_HANDLE), &key, 1, &got, nullptr);
}

void PlatformCloseKeyboard() {}

void PlatformAppendText(char* to, const char* text) { lstrcatA(to, text); }

void PlatformExit(int code) { ExitProcess(static_cast<UINT>(code)); }
