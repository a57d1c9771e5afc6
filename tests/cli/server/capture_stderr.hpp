// Captures what the process writes to standard error (the logger's sink) while in scope.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tarnwick::testing {

// Points file descriptor 2 at a fresh temp file from construction until text() or destruction.
// text() puts the real stderr back before reading, so anything written after the first call to
// text() is not captured.
class CaptureStderr {
 public:
  CaptureStderr() {
    char name[] = "/tmp/tw_stderr_XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    // Flushing before the swap sends bytes that stdio already buffered to the real stderr rather
    // than into the capture.
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~CaptureStderr() {
    restore();
    close(fd_);
    unlink(path_.c_str());
  }
  std::string text() {
    restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void restore() {
    // After the first restore saved_ is -1, so text() and the destructor can both call this and
    // only the first call swaps back.
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace tarnwick::testing
