#include "workspace/git/git_runner.h"

#include <algorithm>
#include <csignal>

#include "platform/process/child_env.h"
#include "platform/process/run_child.h"

namespace velmor::workspace {

namespace {

// Every run reads the repository's configuration; none of the programs it may
// name runs here. Transports are forbidden too: a partial clone missing a blob
// would otherwise fetch it (through `core.sshCommand`, say).
const std::vector<std::string>& fixed_options() {
  static const std::vector<std::string> options = {"--no-pager", "-c", "core.fsmonitor=false", "-c",
                                                   "protocol.allow=never"};
  return options;
}

// Values for --config-env: it splits its argument at the last "=", so a filter
// name holding "=" stays whole (which "-c" would cut at the first one).
constexpr const char* kEmptyVar = "VELMOR_GIT_EMPTY";
constexpr const char* kFalseVar = "VELMOR_GIT_FALSE";

std::vector<std::string> git_environment(GitIndexWrite index) {
  return process::child_environment({{"GIT_TERMINAL_PROMPT", "0"},
                                     {"LC_ALL", "C"},
                                     // "0": read-only, no index refresh written back.
                                     {"GIT_OPTIONAL_LOCKS", index == GitIndexWrite::never ? "0" : "1"},
                                     // Paths are file names, never patterns.
                                     {"GIT_LITERAL_PATHSPECS", "1"},
                                     {kEmptyVar, ""},
                                     {kFalseVar, "false"}});
}

struct RawRun {
  GitRun run;
  bool timed_out = false;
};

Result<RawRun> run_git_raw(const std::vector<std::string>& args, const std::string& cwd, const GitRunLimits& limits,
                           const std::vector<std::string>& env) {
  process::RunRequest request;
  request.program = "git";
  request.args = args;
  request.cwd = cwd;
  request.env = env;
  request.limits.timeout = limits.timeout;
  request.limits.stdout_cap = limits.output_limit;
  request.limits.stop_at_stdout_cap = true;
  request.limits.stderr_cap = 4096;  // standard error is not used
  // With the options above git starts no program that could leave its group.
  request.group_only = true;
  auto outcome = process::run_child(request);
  if (!outcome.ok()) return Result<RawRun>::fail(outcome.error());
  RawRun raw;
  raw.timed_out = outcome->timed_out;
  raw.run.output = std::move(outcome->out);
  raw.run.capped = outcome->stdout_capped;
  raw.run.exit_code = outcome->signal != 0 ? 128 + outcome->signal : outcome->exit_code;
  return raw;
}

// `named_timeout` is the time a timeout's text names: all the caller allowed.
Result<GitRun> run_filtered(const GitFilterOptions& filters, const std::vector<std::string>& args,
                            const std::string& cwd, const GitRunLimits& limits, GitIndexWrite index,
                            std::chrono::milliseconds named_timeout) {
  if (filters.failed_exit != 0) {
    GitRun failed;
    failed.exit_code = filters.failed_exit;
    return failed;
  }
  std::vector<std::string> full = fixed_options();
  full.insert(full.end(), filters.options.begin(), filters.options.end());
  full.insert(full.end(), args.begin(), args.end());
  auto raw = run_git_raw(full, cwd, limits, git_environment(index));
  if (!raw.ok()) return Result<GitRun>::fail(raw.error());
  if (raw->timed_out) return Result<GitRun>::fail_text(git_timeout_text(named_timeout));
  return std::move(raw->run);
}

}  // namespace

std::vector<std::string> git_filter_names(std::string_view config_z) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < config_z.size()) {
    size_t end = config_z.find('\0', pos);
    if (end == std::string_view::npos) end = config_z.size();
    std::string_view entry = config_z.substr(pos, end - pos);
    pos = end + 1;
    std::string_view key = entry.substr(0, entry.find('\n'));
    // "filter.<name>.<variable>": the name is everything between the first and the last dot.
    constexpr std::string_view kSection = "filter.";
    if (key.size() <= kSection.size() || key.substr(0, kSection.size()) != kSection) continue;
    size_t last = key.rfind('.');
    if (last <= kSection.size()) continue;
    std::string name(key.substr(kSection.size(), last - kSection.size()));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> git_filter_neutralisers(const std::vector<std::string>& names) {
  std::vector<std::string> args;
  for (const auto& name : names) {
    for (const char* variable : {"clean", "smudge", "process"})
      args.push_back("--config-env=filter." + name + "." + variable + "=" + kEmptyVar);
    args.push_back("--config-env=filter." + name + ".required=" + kFalseVar);
  }
  return args;
}

std::string git_timeout_text(std::chrono::milliseconds limit) {
  return "git did not finish within " + std::to_string(limit.count() / 1000) + " s";
}

Result<GitFilterOptions> read_git_filters(const std::string& cwd, GitRunLimits limits) {
  // The filter drivers the configuration names; reading them runs nothing.
  std::vector<std::string> read_args = fixed_options();
  read_args.insert(read_args.end(), {"config", "-z", "--get-regexp", "^filter\\."});
  GitRunLimits read_limits = limits;
  read_limits.output_limit = 16u << 20;
  auto config = run_git_raw(read_args, cwd, read_limits, git_environment(GitIndexWrite::never));
  if (!config.ok()) return Result<GitFilterOptions>::fail(config.error());
  if (config->timed_out) return Result<GitFilterOptions>::fail_text(git_timeout_text(limits.timeout));
  GitFilterOptions filters;
  // 1: no filter configured. Anything else (an unreadable configuration) would
  // fail the run as well.
  if (config->run.capped || (config->run.exit_code != 0 && config->run.exit_code != 1)) {
    filters.failed_exit = config->run.exit_code != 0 ? config->run.exit_code : 1;
    return filters;
  }
  filters.options = git_filter_neutralisers(git_filter_names(config->run.output));
  return filters;
}

Result<GitRun> run_git_with(const GitFilterOptions& filters, const std::vector<std::string>& args,
                            const std::string& cwd, GitRunLimits limits, GitIndexWrite index) {
  return run_filtered(filters, args, cwd, limits, index, limits.timeout);
}

Result<GitRun> run_git(const std::vector<std::string>& args, const std::string& cwd, GitRunLimits limits) {
  const auto started = std::chrono::steady_clock::now();
  // Each filter driver is switched off for the run itself, whatever
  // .gitattributes says.
  auto filters = read_git_filters(cwd, limits);
  if (!filters.ok()) return Result<GitRun>::fail(filters.error());
  GitRunLimits run_limits = limits;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  run_limits.timeout = std::max(std::chrono::milliseconds(1), limits.timeout - spent);
  return run_filtered(*filters, args, cwd, run_limits, GitIndexWrite::never, limits.timeout);
}

}  // namespace velmor::workspace
