// What runs in every live terminal: its processes with their CPU and memory,
// the foreground process, the agent with its folder, profile and turn, the
// shell's folder and the age of the last output. CPU shares are measured
// between two calls, so the manager keeps each process's last sample.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "workspace/terminal/terminal_manager.h"

namespace velmor::terminal {

struct ForegroundProcess {
  uint32_t pid = 0;
  std::string name;
  std::string command;
  std::optional<std::string> agent;
  bool stopped = false;
  std::optional<std::string> cwd;
  std::optional<std::string> config_dir;
  std::optional<std::string> profile;
  std::optional<std::string> profile_name;
};

struct AgentTurn {
  std::string state;  // "busy", "waiting", "done", "idle"
  uint64_t since_ms = 0;
  std::optional<std::string> waiting_for;
};

struct TerminalMetrics {
  uint32_t id = 0;
  std::string tag;
  std::optional<uint32_t> pid;
  bool available = false;
  std::optional<float> cpu_percent;
  std::optional<uint64_t> memory_bytes;
  uint32_t processes = 0;
  std::optional<ForegroundProcess> foreground;
  std::optional<std::string> agent;
  std::optional<std::string> agent_profile;
  std::optional<std::string> agent_config_dir;
  std::optional<std::string> agent_profile_name;
  std::optional<std::string> shell_cwd;
  std::optional<AgentTurn> agent_turn;
  std::optional<uint64_t> output_age_ms;
};

nlohmann::ordered_json serialize_terminal_metrics(const TerminalMetrics& t);

// Every live terminal, ascending by id. Replaces the manager's Codex folders.
std::vector<TerminalMetrics> pty_metrics_collect(const TerminalManager& m);

}  // namespace velmor::terminal
