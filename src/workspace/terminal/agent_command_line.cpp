/*
 * Builds the shell text that starts or resumes a coding agent, piece by piece: a folder change,
 * environment assignments, the program and its arguments. agent_row supplies the names for the
 * agent, and the quoting functions write the values for the given QuoteStyle. Pieces bring their
 * own separators (&& or ;) where the shell needs one, and join puts spaces between them. When a
 * value that must be written cannot be quoted for the shell, none travels up and no partial line
 * is returned.
 */
#include "workspace/terminal/agent_command_line.h"

#include <filesystem>
#include <vector>

#include "agents/agent_args.h"
#include "agents/agent_recognition.h"

namespace velmor::terminal {

namespace {

struct AgentRow {
  std::string_view display;
  const char* program;
  const char* resume;
  const char* folder_var;
  const char* profile_var;
  const agents::AgentOptionTable& (*table)();
};

// The match is exact; another name gives none, and both builders then return none.
std::optional<AgentRow> agent_row(std::string_view display) {
  if (display == agents::kClaudeCode)
    return AgentRow{agents::kClaudeCode, "claude",         "--resume",
                    "CLAUDE_CONFIG_DIR", "CLAUDE_PROFILE", agents::claude_option_table};
  if (display == agents::kCodex)
    return AgentRow{agents::kCodex, "codex", "resume", "CODEX_HOME", "CODEX_PROFILE", agents::codex_option_table};
  return std::nullopt;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Bytes besides letters and digits that may stay unquoted in each shell. Spaces, quotes, "$", "&"
// and ";" are absent from all the sets, and so are bytes above ASCII.
std::string_view safe_chars(QuoteStyle s) {
  switch (s) {
    // "," makes an array of a bare PowerShell argument.
    case QuoteStyle::PowerShell:
      return "_./~+@%:=-";
    // "%" expands in cmd, quoted or not: such text goes to the quoting, which refuses it.
    case QuoteStyle::Cmd:
      return "_./\\~+@:,=-";
    case QuoteStyle::Posix:
    case QuoteStyle::Fish:
      break;
  }
  return "_./~+@%:,=-";
}

// The PowerShell quote characters: ' and U+2018..U+201B.
size_t powershell_quote_at(std::string_view t, size_t i) {
  if (t[i] == '\'') return 1;
  // U+2018 to U+201B are E2 80 98 to E2 80 9B in UTF-8; the length test keeps the read inside a
  // text that ends in the middle of a character.
  if (i + 2 < t.size() && static_cast<unsigned char>(t[i]) == 0xE2 && static_cast<unsigned char>(t[i + 1]) == 0x80) {
    auto c = static_cast<unsigned char>(t[i + 2]);
    if (c >= 0x98 && c <= 0x9B) return 3;
  }
  return 0;
}

std::optional<std::string> assignment(const char* name, const std::string& value, QuoteStyle style) {
  switch (style) {
    case QuoteStyle::Posix:
    case QuoteStyle::Fish: {
      auto v = quote_shell_arg(value, style);
      if (!v) return std::nullopt;
      return std::string(name) + "=" + *v;
    }
    case QuoteStyle::PowerShell: {
      // The right side of a PowerShell assignment is an expression, where a bare word would be run
      // as a command, so the value is quoted even when its bytes are plain.
      auto v = quote_shell_arg_always(value, style);
      if (!v) return std::nullopt;
      return "$env:" + std::string(name) + "=" + *v + ";";
    }
    case QuoteStyle::Cmd: {
      if (value.find_first_of("%!") != std::string::npos) return std::nullopt;
      std::string v;
      for (char c : value) {
        v += c;
        if (c == '"') v += '"';
      }
      // The quotes enclose NAME=value together, which keeps the space before && out of the value.
      return "set \"" + std::string(name) + "=" + v + "\" &&";
    }
  }
  return std::nullopt;
}

std::optional<std::string> change_folder(const std::string& folder, QuoteStyle style) {
  auto q = style == QuoteStyle::Posix || style == QuoteStyle::Fish ? quote_shell_arg(folder, style)
                                                                   : quote_shell_arg_always(folder, style);
  if (!q) return std::nullopt;
  switch (style) {
    case QuoteStyle::PowerShell:
      // -LiteralPath keeps "[" and "]" in a folder name from acting as wildcards.
      return "Set-Location -LiteralPath " + *q + ";";
    case QuoteStyle::Cmd:
      // Without /d, cmd would not switch to a folder on another drive.
      return "cd /d " + *q + " &&";
    case QuoteStyle::Posix:
    case QuoteStyle::Fish:
      break;
  }
  return "cd " + *q + " &&";
}

bool is_absolute(const std::string& p) { return std::filesystem::path(p).is_absolute(); }

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace

QuoteStyle quote_style_of(const std::string& shell_path, ShellFlavor flavor) {
  if (flavor == ShellFlavor::PowerShell) return QuoteStyle::PowerShell;
  if (flavor == ShellFlavor::Cmd) return QuoteStyle::Cmd;
  std::string name = agents::path_file_name(shell_path);
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name == "fish" ? QuoteStyle::Fish : QuoteStyle::Posix;
}

std::optional<std::string> quote_shell_arg_always(std::string_view t, QuoteStyle style) {
  std::string out;
  switch (style) {
    case QuoteStyle::Posix:
      out = "'";
      // A posix single-quoted string cannot hold a single quote, so it is closed, an escaped quote
      // is added and it is opened again: it's becomes 'it'\''s'.
      for (char c : t) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return out + "'";
    case QuoteStyle::Fish:
      // Inside fish's single quotes "\" escapes "\" and "'".
      out = "'";
      for (char c : t) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
      }
      return out + "'";
    case QuoteStyle::PowerShell:
      out = "'";
      for (size_t i = 0; i < t.size();) {
        size_t q = powershell_quote_at(t, i);
        // A typographic quote is three bytes long and is copied and doubled as a whole; with a
        // plain one, it's becomes 'it''s'.
        size_t len = q ? q : 1;
        out.append(t.substr(i, len));
        if (q) out.append(t.substr(i, len));  // a doubled quote character is one literal
        i += len;
      }
      return out + "'";
    case QuoteStyle::Cmd:
      if (t.find_first_of("%!") != std::string_view::npos) return std::nullopt;
      out = "\"";
      for (char c : t) {
        out += c;
        if (c == '"') out += '"';
      }
      return out + "\"";
  }
  return std::nullopt;
}

std::optional<std::string> quote_shell_arg(std::string_view t, QuoteStyle style) {
  // An empty text needs quotes to remain a word at all, and testing for it first keeps t[0] valid.
  if (t.empty() || t[0] == '-' || t[0] == '=' || t[0] == '~') return quote_shell_arg_always(t, style);
  // Bare "@x" splats a variable in PowerShell; ":~" expands a home folder in a
  // posix assignment.
  if (style == QuoteStyle::PowerShell && t[0] == '@') return quote_shell_arg_always(t, style);
  if (style == QuoteStyle::Posix && t.find(":~") != std::string_view::npos) return quote_shell_arg_always(t, style);
  const auto safe = safe_chars(style);
  // "src/main.cpp" passes bare, while "my file" is quoted because of its space.
  for (char c : t)
    if (!is_alnum(c) && safe.find(c) == std::string_view::npos) return quote_shell_arg_always(t, style);
  return std::string(t);
}

std::optional<std::string> build_agent_command_line(const agents::AgentSession& s, const std::string& terminal_folder,
                                                    QuoteStyle style) {
  // The id goes into the line unquoted further down, so nothing but a UUID may pass here.
  if (!agents::is_uuid(s.session_id)) return std::nullopt;
  auto row = agent_row(s.agent);
  if (!row) return std::nullopt;
  std::vector<std::string> parts;
  // A saved folder that no longer exists is skipped and the line is still built; one that exists
  // but cannot be quoted ends the build.
  if (s.cwd && *s.cwd != terminal_folder && agents::is_plain_text_value(*s.cwd)) {
    std::error_code ec;
    if (std::filesystem::is_directory(*s.cwd, ec)) {
      auto cd = change_folder(*s.cwd, style);
      if (!cd) return std::nullopt;
      parts.push_back(std::move(*cd));
    }
  }
  if (s.config_dir) {
    // A configuration folder that is not plain text or not absolute ends the build, unlike the
    // profile name below, which is just left out when it is not plain text.
    if (!agents::is_plain_text_value(*s.config_dir) || !is_absolute(*s.config_dir)) return std::nullopt;
    auto a = assignment(row->folder_var, *s.config_dir, style);
    if (!a) return std::nullopt;
    parts.push_back(std::move(*a));
  }
  if (s.profile_name && agents::is_plain_text_value(*s.profile_name)) {
    auto a = assignment(row->profile_var, *s.profile_name, style);
    if (!a) return std::nullopt;
    parts.push_back(std::move(*a));
  }
  std::string id = s.session_id;
  for (auto& c : id)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  parts.push_back(std::string(row->program) + " " + row->resume + " " + id);
  const auto& table = row->table();
  // Arguments the agent's table calls canonical go in as they are and the others are quoted. One
  // that cannot be quoted, such as a text with "%" for cmd, ends the build.
  for (const auto& arg : agents::split_agent_args(s.args, table)) {
    if (table.is_canonical(arg)) {
      parts.push_back(arg);
      continue;
    }
    auto q = quote_shell_arg(arg, style);
    if (!q) return std::nullopt;
    parts.push_back(std::move(*q));
  }
  // A posix result reads like: cd /work/app && CODEX_HOME=/home/u/alt codex resume, followed by
  // the id and the options.
  return join(parts);
}

std::optional<std::string> agent_profile_environment(std::string_view agent, const std::optional<std::string>& folder,
                                                     const std::optional<std::string>& profile_name, QuoteStyle style) {
  auto row = agent_row(agent);
  if (!row) return std::nullopt;
  std::vector<std::string> parts;
  if (folder) {
    if (!agents::is_plain_text_value(*folder) || !is_absolute(*folder)) return std::nullopt;
    auto a = assignment(row->folder_var, *folder, style);
    if (!a) return std::nullopt;
    parts.push_back(std::move(*a));
  }
  if (profile_name && agents::is_plain_text_value(*profile_name)) {
    auto a = assignment(row->profile_var, *profile_name, style);
    if (!a) return std::nullopt;
    parts.push_back(std::move(*a));
  }
  // With neither a folder nor a profile name the line is the bare program name, such as claude.
  parts.push_back(row->program);
  return join(parts);
}

}  // namespace velmor::terminal
