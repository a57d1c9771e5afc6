/*
 * Reads newline-delimited messages from the input descriptor on one reader thread, hands each
 * non-blank line to the session, and writes every answer as a single line under write_mu_ from
 * whichever thread produces it. read_loop cuts each read into lines, buffers a line split across
 * reads, and answers an oversized line with an error before skipping the rest of it. finish_input
 * records the end or failure of input, and deliver records the session's first successful
 * initialize; wait_initialized sleeps on state_cv_ until one of the two happens. wait and the
 * destructor join the reader, then wait for the session's pool work.
 */
#include "cli/mcp/stdio_transport.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/util/log.hpp"
#include "core/util/start_thread.hpp"

namespace tarnwick::cli::mcp {
namespace {

constexpr std::string_view kTarget = "tarnwick_cli::mcp";
constexpr size_t kReadChunk = 64 * 1024;

bool blank(std::string_view s) {
  for (char c : s) {
    // Only space, tab and CR count, so an empty line is blank as well.
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

}  // namespace

StdioTransport::StdioTransport(int in_fd, int out_fd, std::shared_ptr<Session> session,
                               StdioOptions options)
    : in_fd_(in_fd), out_fd_(out_fd), session_(std::move(session)), options_(options) {}

StdioTransport::~StdioTransport() {
  if (reader_.joinable()) reader_.join();
  // Answers still running on the pool call a reply that captures this and writes to out_fd_, so
  // the transport has to wait for them before it goes away.
  session_->wait_idle();
}

void StdioTransport::start() {
  reader_ = util::start_thread([this] { read_loop(); });
}

void StdioTransport::write_line(const std::string& text) {
  std::lock_guard lock(write_mu_);
  // After the first failed write, every later answer is dropped, so write_error_ keeps the first
  // failure's text.
  if (write_failed_) return;
  std::string line = text;
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // A write may take only part of the bytes; the loop resends the rest until the whole line is
    // out, and holding write_mu_ keeps two answers from interleaving.
    ssize_t n = ::write(out_fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      write_failed_ = true;
      write_error_ = std::strerror(errno);
      log::warn(kTarget, "writing to the client failed", {{"error", write_error_}});
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void StdioTransport::deliver(std::string_view line) {
  // One trailing CR is dropped so CRLF input parses, e.g. "{...}\r" becomes "{...}".
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (blank(line)) return;
  session_->on_message(line, [this](std::optional<std::string> answer) {
    if (answer) write_line(*answer);
  });
  // initialize runs inline inside on_message, so the session already shows it here; the flag is
  // set and waiters are woken only once.
  if (session_->initialized()) {
    std::lock_guard lock(state_mu_);
    if (!initialized_) {
      initialized_ = true;
      state_cv_.notify_all();
    }
  }
}

void StdioTransport::finish_input(std::optional<std::string> failure) {
  std::lock_guard lock(state_mu_);
  input_done_ = true;
  read_error_ = std::move(failure);
  state_cv_.notify_all();
}

void StdioTransport::read_loop() {
  std::string buffer;
  bool skipping = false;  // inside an oversized line, dropping bytes up to its newline
  char chunk[kReadChunk];
  while (true) {
    ssize_t n = ::read(in_fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string error = std::strerror(errno);
      log::warn(kTarget, "reading from the client failed", {{"error", error}});
      finish_input("reading input failed: " + error);
      return;
    }
    // A read of zero bytes is end of input; a partial last line is handled after the loop.
    if (n == 0) break;
    std::string_view data(chunk, static_cast<size_t>(n));
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      if (!skipping) {
        // The limit counts what is buffered plus this piece without its newline. With a 16 MiB
        // limit, 10 MiB buffered and a 7 MiB piece, the error goes out with a null id, the buffer
        // is cleared, and bytes are skipped up to the next newline.
        if (buffer.size() + piece.size() > options_.max_message_bytes) {
          write_line(encode_error(nullptr,
                                  RpcError{kInvalidRequest, "Invalid Request: message too large"}));
          buffer.clear();
          skipping = true;
        } else if (nl != std::string_view::npos && buffer.empty()) {
          // The line lies entirely inside this chunk, so it is delivered without copying it into
          // buffer.
          deliver(piece);  // the common case: a whole line inside one read
        } else {
          buffer.append(piece);
          if (nl != std::string_view::npos) {
            deliver(buffer);
            buffer.clear();
          }
        }
      }
      if (nl == std::string_view::npos) break;
      // A newline ends any oversized line, so the next piece is judged afresh.
      skipping = false;
      data.remove_prefix(nl + 1);
    }
  }
  // A last message without its newline still counts.
  if (!skipping && !buffer.empty()) deliver(buffer);
  // A clean end stores no error and wakes wait_initialized, which then reports the connection
  // closed.
  finish_input(std::nullopt);
}

Status StdioTransport::wait_initialized() {
  std::unique_lock lock(state_mu_);
  state_cv_.wait(lock, [&] { return initialized_ || input_done_; });
  if (initialized_) return ok_status();
  // A read failure is reported in preference to the plain "closed" message.
  if (read_error_) return Error(ErrorCode::kIo, *read_error_);
  return Error(ErrorCode::kIo, "connection closed before initialization");
}

Status StdioTransport::wait() {
  // Joining the reader first makes read_error_ final before it is read below.
  if (reader_.joinable()) reader_.join();
  session_->wait_idle();
  {
    std::lock_guard lock(state_mu_);
    if (read_error_) return Error(ErrorCode::kIo, *read_error_);
  }
  std::lock_guard lock(write_mu_);
  if (write_failed_) return Error(ErrorCode::kIo, "writing output failed: " + write_error_);
  return ok_status();
}

}  // namespace tarnwick::cli::mcp
