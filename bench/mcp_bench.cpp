// Cost of the MCP layer itself: tools/list, and a tools/call whose operation returns at once (so
// the figure is decoding, dispatch, metrics, logging check and encoding), on the calling thread and
// over a socket pair through the stdio transport and the blocking pool.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/mcp/session.hpp"
#include "cli/mcp/stdio_transport.hpp"
#include "cli/server/memory_server.hpp"
#include "cli/server/tool_call.hpp"
#include "core/util/clock.hpp"

using namespace tarnwick;
using namespace tarnwick::cli;

namespace {

// Median microseconds per call over `rounds` batches of `batch` calls.
template <class F>
double median_us(int rounds, int batch, F&& f) {
  std::vector<double> per_call;
  for (int r = 0; r < rounds; ++r) {
    clock::Timer t;
    for (int i = 0; i < batch; ++i) f();
    per_call.push_back(t.elapsed_us() / batch);
  }
  std::sort(per_call.begin(), per_call.end());
  return per_call[per_call.size() / 2];
}

}  // namespace

int main() {
  server::ToolOperations ops;
  ops.search_facts = [](const server::MemoryPtr&, const server::tools::SearchFactsParams&) {
    return std::string("📭 No facts found.");
  };
  server::ScopedToolOperations scoped(std::move(ops));
  auto handler = std::make_shared<server::MemoryServer>(nullptr, server::kStdioServerLabel);
  auto session = mcp::Session::create(handler, std::make_shared<mcp::BlockingPool>(4));
  (void)session->process(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");

  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search_facts","arguments":{"query":"editor preference","scope":"user","limit":5}}})";
  size_t sink = 0;
  double list_us = median_us(15, 200, [&] { sink += session->process(list)->size(); });
  double call_us = median_us(15, 2000, [&] { sink += session->process(call)->size(); });
  std::printf("tools/list (parse, dispatch, encode %zu bytes): %.1f us\n",
              session->process(list)->size(), list_us);
  std::printf("tools/call layer overhead (instant operation):   %.2f us\n", call_us);

  // Round trips through the stdio transport: one request at a time, so this includes the pool hop
  // and the socket wake-ups.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 1;
  {
    mcp::StdioTransport transport(fds[1], fds[1], session);
    transport.start();
    std::string line = call + "\n";
    char buf[65536];
    double rt_us = median_us(9, 500, [&] {
      if (::write(fds[0], line.data(), line.size()) < 0) return;
      size_t got = 0;
      while (true) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
        if (buf[n - 1] == '\n') break;
      }
      sink += got;
    });
    std::printf("tools/call round trip over the stdio transport: %.1f us\n", rt_us);
    shutdown(fds[0], SHUT_WR);
    (void)transport.wait();
  }
  close(fds[0]);
  close(fds[1]);
  return sink == 0 ? 1 : 0;
}
