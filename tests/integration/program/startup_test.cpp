/*
 * Starts the built program in a child process without a display and checks how it gives up: exit
 * code 101, a message on stderr and no log file. The helper forks, gives the child only the listed
 * environment, and reads its stderr through a pipe until the end or the deadline. Only then does
 * it collect the exit status, and the test judges both.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

struct Run {
  int status = -1;
  std::string err;
};

// Runs the program with `env` laid over an empty environment; captures stderr.
Run run_program(const std::vector<std::string>& env) {
  std::string bin = std::string(VELMOR_BINARY_DIR) + "/src/host/velmor";
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    std::vector<char*> envp;
    // execve takes pointers to writable text, so they point into a copy, and a null pointer ends
    // the list.
    std::vector<std::string> copy = env;
    for (auto& e : copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {bin.data(), nullptr};
    ::execve(bin.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  Run r;
  // A program that does not end within 20 s is killed: the test fails, it does not hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{pipefd[0], POLLIN, 0};
    // poll gets only the time that is left, so a program that keeps writing cannot stretch the 20
    // s.
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "the program did not end within 20 s";
      ::kill(pid, SIGKILL);
      break;
    }
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    r.err.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An end by signal, the SIGKILL after the deadline included, gives -1, which no exit code can
  // equal.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(Startup, BuildFailureExits101WithItsMessageAndNoLog) {
  char tmpl[] = "/tmp/velmor-start-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // No display: the application cannot be built.
  auto r = run_program({"HOME=" + dir, "XDG_DATA_HOME=" + dir + "/data", "PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.status, 101);
  EXPECT_NE(r.err.find("erro ao construir o app Velmor: "), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir + "/data/com.halventlab.velmor/logs/app.log"));
  std::filesystem::remove_all(dir);
}

}  // namespace
