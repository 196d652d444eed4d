// Captures what the code under test writes to standard output, one entry per
// write.  On Linux standard output becomes a sequenced-packet socket, on
// Windows a message-mode pipe: both keep the boundaries of every write, an
// empty one included.  Use CapturedWrites, so that the test's own reports
// are not captured with it.
#pragma once

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

class OutputCapture {
 public:
  OutputCapture() {
    char name[64];
    wsprintfA(name, "\\\\.\\pipe\\copybench-capture-%lu", GetCurrentProcessId());
    reader_ = CreateNamedPipeA(name, PIPE_ACCESS_INBOUND,
                               PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT, 1, 0,
                               1 << 20, 0, nullptr);
    if (reader_ == INVALID_HANDLE_VALUE) return;
    writer_ = CreateFileA(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    saved_ = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, writer_);
  }
  ~OutputCapture() {
    SetStdHandle(STD_OUTPUT_HANDLE, saved_);
    if (writer_ != INVALID_HANDLE_VALUE) CloseHandle(writer_);
    if (reader_ != INVALID_HANDLE_VALUE) CloseHandle(reader_);
  }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // The writes made so far, in order.
  std::vector<std::string> Writes() {
    std::vector<std::string> writes;
    char buffer[4096];
    DWORD got;
    while (ReadFile(reader_, buffer, sizeof buffer, &got, nullptr)) writes.emplace_back(buffer, got);
    return writes;
  }

 private:
  HANDLE reader_ = INVALID_HANDLE_VALUE;
  HANDLE writer_ = INVALID_HANDLE_VALUE;
  HANDLE saved_ = INVALID_HANDLE_VALUE;
};

#else
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

class OutputCapture {
 public:
  OutputCapture() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return;
    saved_ = dup(STDOUT_FILENO);
    dup2(pair[0], STDOUT_FILENO);
    close(pair[0]);
    reader_ = pair[1];
    fcntl(reader_, F_SETFL, O_NONBLOCK);
  }
  ~OutputCapture() {
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
    if (reader_ >= 0) close(reader_);
  }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // The writes made so far, in order.  The socket holds a limited number.
  std::vector<std::string> Writes() {
    std::vector<std::string> writes;
    char buffer[4096];
    ssize_t got;
    while ((got = recv(reader_, buffer, sizeof buffer, 0)) >= 0) writes.emplace_back(buffer, got);
    return writes;
  }

 private:
  int saved_ = -1;
  int reader_ = -1;
};
#endif

// The writes that action makes to standard output.
template <class Action>
std::vector<std::string> CapturedWrites(Action&& action) {
  OutputCapture capture;
  action();
  return capture.Writes();
}
