// Runs the git program: captured output, exit code, bounded in time, and never
// running programs that the repository's own configuration names.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmor::workspace {

struct GitRun {
  std::string output;   // standard output (standard error is discarded)
  int exit_code = 0;    // 128 + signal number when git was killed
  bool capped = false;  // output reached the limit; git was stopped there
};

struct GitRunLimits {
  std::chrono::milliseconds timeout{30000};
  size_t output_limit = static_cast<size_t>(-1);
};

// The text of a run that did not end in time.
std::string git_timeout_text(std::chrono::milliseconds limit);

// Runs git with `args` in `cwd`. The error is the system's text when git cannot
// be started, or git_timeout_text() when it does not end in time (it is then
// killed with everything it started). A non-zero exit code is not an error.
Result<GitRun> run_git(const std::vector<std::string>& args, const std::string& cwd, GitRunLimits limits = {});

// The options that switch off the filter drivers a repository's configuration
// names, read once for the runs that follow.
struct GitFilterOptions {
  std::vector<std::string> options;
  // Non-zero: the configuration could not be read and git exited with this
  // code; any run in that repository would fail the same way.
  int failed_exit = 0;
};

// Reads the filter drivers of the configuration that git sees in `cwd`. The
// errors are those of run_git().
Result<GitFilterOptions> read_git_filters(const std::string& cwd, GitRunLimits limits = {});

// Whether git may write back the index it refreshed. When it may, git takes the
// index lock without waiting and writes only when it got it: a lock held by
// another git leaves the index as it is.
enum class GitIndexWrite { never, when_unlocked };

// Runs git with `args` in `cwd` with `filters` switched off, reading no
// configuration of its own first: for runs that convert no file content
// (`filters` empty) or after read_git_filters() in the same repository.
Result<GitRun> run_git_with(const GitFilterOptions& filters, const std::vector<std::string>& args,
                            const std::string& cwd, GitRunLimits limits = {},
                            GitIndexWrite index = GitIndexWrite::never);

// The filter driver names in the output of "git config -z --get-regexp '^filter\.'",
// each once, in order of appearance.
std::vector<std::string> git_filter_names(std::string_view config_z);

// Options that switch each named filter driver off (no clean, smudge or process
// program; not required).
std::vector<std::string> git_filter_neutralisers(const std::vector<std::string>& names);

}  // namespace velmor::workspace
