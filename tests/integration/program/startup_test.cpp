#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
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
    std::vector<std::string> copy = env;
    for (auto& e : copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {bin.data(), nullptr};
    ::execve(bin.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  Run r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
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
