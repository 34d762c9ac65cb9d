// Test helpers: a recording ResponseWriter and small process/peer utilities.
#pragma once

#include <string>

#include "lib/base/scratch.hpp"
#include "lib/http/http.hpp"

namespace kivo::http::testing {

class Recorder : public ResponseWriter {
 public:
  http::Header& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  Result<std::size_t> Write(std::string_view d) override {
    if (status == 0) status = 200;
    body.append(d);
    return d.size();
  }
  Status Flush() override {
    ++flushes;
    return Ok();
  }
  bool CanFlush() const override { return true; }
  http::Header header;
  int status = 0;
  std::string body;
  int flushes = 0;
};

inline Request MakeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.request_uri = target;
  r.url = *ParseRequestTarget(target, r.method);
  r.body = StringBody("");
  return r;
}

}  // namespace kivo::http::testing

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace kivo::http::testing {

// A peer process with a pipe to its stdin (closed to stop it) and the first stdout line read.
class Peer {
 public:
  explicit Peer(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[4096];
    if (f && fgets(line, sizeof line, f)) first_line = line;
    if (f) fclose(f);
  }
  ~Peer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        usleep(20000);
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The integer after "key": in the first line.
  int Port(std::string_view key) const {
    auto pos = first_line.find("\"" + std::string(key) + "\":");
    if (pos == std::string::npos) return 0;
    return std::atoi(first_line.c_str() + pos + key.size() + 3);
  }
  std::string first_line;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// A scratch path unique to this process (ctest runs test cases in parallel processes).
inline std::string ScratchPath(std::string_view name) {
  std::string path = ::testing::TempDir() + "/kivo-http-" + std::to_string(getpid()) + "-" + std::string(name);
  scratch::RemoveAtExit(path);
  return path;
}

// A file under lib/http/testdata, found from the repository root or from lib/http.
inline std::string TestData(std::string_view name) {
  for (std::string dir : {"lib/http/testdata/", "testdata/"}) {
    std::string p = dir + std::string(name);
    if (access(p.c_str(), R_OK) == 0) return p;
  }
  return "lib/http/testdata/" + std::string(name);
}

// Runs a shell command and returns its stdout.
inline std::string Run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace kivo::http::testing
