// Captures what the code under test writes to standard output, one entry per
// write: standard output becomes a sequenced-packet socket, which keeps the
// boundaries of every write, an empty one included.  Use CapturedWrites, so
// that the test's own reports are not captured with it.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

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

// The writes that action makes to standard output.
template <class Action>
std::vector<std::string> CapturedWrites(Action&& action) {
  OutputCapture capture;
  action();
  return capture.Writes();
}
