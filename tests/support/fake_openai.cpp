/*
 * Runs a Python fake of the OpenAI HTTP API as a child process and drives it through its control
 * routes. The constructor finds python3 on PATH, forks and execs the script with stdin on a pipe,
 * and reads the listening port from the first line the script writes. The destructor kills and
 * reaps the child. control sends a single libcurl request and throws unless it gets HTTP 200;
 * script, set_default, requests and reset wrap the control routes. clear_model_env strips the
 * environment variables that could steer the code under test.
 */
#include "tests/support/fake_openai.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tarnwick::testing_support {

void clear_model_env() {
  std::vector<std::string> names;
  // Names are collected first and removed afterwards, because unsetenv changes the very array this
  // loop walks.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (name.rfind("TARNWICK_", 0) == 0) names.push_back(name);
  }
  for (const auto& n : names) unsetenv(n.c_str());
  for (const char* n :
       {"DEEPSEEK_API_KEY", "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(n);
  }
  // A config file of the user running the tests must not leak into them either.
  setenv("TARNWICK_CONFIG", kNoConfigFile, 1);
}

namespace {

// libcurl aborts the transfer if a write callback returns less than size * nmemb, so the whole
// chunk is always reported as taken.
size_t append_body(char* data, size_t size, size_t nmemb, void* user) {
  static_cast<std::string*>(user)->append(data, size * nmemb);
  return size * nmemb;
}

// Resolved before fork: only async-signal-safe calls may run in the child.
std::string find_python() {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // Using <= means an empty last entry (after a trailing colon) is still tried.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/python3";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  throw std::runtime_error("python3 not found on PATH");
}

}  // namespace

FakeOpenAi::FakeOpenAi(const std::string& host) : host_(host) {
  static std::once_flag curl_once;
  // curl_global_init must run once per process before any easy handle is made, however many fakes
  // are created.
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  int out_pipe[2];
  int in_pipe[2];
  // Both pipes are close-on-exec. The child's dup2 onto fds 0 and 1 gives copies without that
  // flag, so only those two ends survive execv.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::string script = TW_FAKE_OPENAI_PY;
  std::string python = find_python();
  std::vector<std::string> args = {python, script, "--watch-stdin", "--host", host};
  std::vector<char*> argv;
  // argv is built before the fork, so the child runs no allocation between fork and exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // If the parent died before prctl ran, PR_SET_PDEATHSIG would never fire, so the child compares
  // its parent pid with this one and exits if they differ.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    execv(python.c_str(), argv.data());
    _exit(127);
  }
  // The parent closes its copies of the child's ends, so a read sees end-of-file once the child
  // exits and stdin_fd_ stays the only writer.
  close(out_pipe[1]);
  close(in_pipe[0]);
  stdin_fd_ = in_pipe[1];

  std::string line;
  pollfd pfd{out_pipe[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos) {
    // Each chunk is waited for up to 20 s. A timeout, an error or end-of-file stops the loop with
    // no full line, and the port check below then fails.
    if (poll(&pfd, 1, 20000) <= 0) break;
    char buf[64];
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out_pipe[0]);
  // atoi stops at the newline; an empty or non-numeric line gives 0.
  port_ = atoi(line.c_str());
  if (port_ <= 0) {
    // A constructor that throws gets no destructor call, so the child is killed and reaped and the
    // pipe closed here.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(stdin_fd_);
    throw std::runtime_error("fake OpenAI server did not start");
  }
}

FakeOpenAi::~FakeOpenAi() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdin_fd_ >= 0) close(stdin_fd_);
}

std::string FakeOpenAi::url() const { return "http://" + host_ + ":" + std::to_string(port_); }

std::string FakeOpenAi::control(const std::string& method, const std::string& route,
                                const std::string& body) const {
  CURL* h = curl_easy_init();
  if (h == nullptr) throw std::runtime_error("curl_easy_init failed");
  std::string out;
  const std::string target = url() + route;
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  // NOPROXY "*" keeps proxy variables in the environment from routing these loopback requests, and
  // NOSIGNAL stops libcurl from using signals for its timeouts.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  // Only POST sets a body; otherwise libcurl performs its default GET.
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // The status stays 0 when no response arrived, which also fails the check below.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK || status != 200) {
    throw std::runtime_error("fake OpenAI control request " + route + " failed");
  }
  return out;
}

void FakeOpenAi::script(const nlohmann::json& reply) { control("POST", "/_script", reply.dump()); }

void FakeOpenAi::set_default(const std::string& path, nlohmann::json reply) {
  // reply is taken by value, so adding "path" changes only the copy that gets sent.
  reply["path"] = path;
  control("POST", "/_default", reply.dump());
}

nlohmann::json FakeOpenAi::requests() const {
  return nlohmann::json::parse(control("GET", "/_requests", ""));
}

void FakeOpenAi::reset() { control("POST", "/_reset", "{}"); }

}  // namespace tarnwick::testing_support
