/*
 * Holds a Python program as a raw string and fills two placeholders in it to produce the script
 * for one data folder. When run, the script parses a JSON status from standard input, collects
 * windows from rate_limits, orders them by length, publishes them to a file, and then prints the
 * status line. Input that is not a JSON object ends the run with exit code 0, no file and no
 * output. File errors inside the publishing step are swallowed, so the line is still printed. The
 * member names written there must match those that read_statusline_usage and build_usage_sessions
 * look up.
 */
#include "notch/usage/claude_statusline_script.h"

#include <nlohmann/json.hpp>

#include "common/folders.h"
#include "common/text.h"
#include "notch/usage/usage_text.h"

namespace velmor::usage {

namespace {

// The script with "@APP_IDENTIFIER@" and "@DATA_FOLDER@" standing for two
// Python text literals.
constexpr std::string_view kScriptTemplate = R"PY(
#!/usr/bin/env python3
"""Publica o uso do Claude Code para o Velmor e imprime a linha de estado."""
import datetime
import json
import math
import os
import re
import sys
import time

if os.name == "nt":
    import msvcrt
else:
    import fcntl

APP_IDENTIFIER = @APP_IDENTIFIER@
# The folder the program reads its usage files from, fixed when the hook was installed.
DATA_FOLDER = @DATA_FOLDER@

FORMAT = 3
MAX_SESSIONS = 12
SESSION_TTL_MS = 24 * 60 * 60 * 1000
PERCENT_KEYS = ("used_percentage", "usedPercentage", "used_percent", "usedPercent", "percentage", "percent",
                "utilization")
RESET_KEYS = ("resets_at", "resetsAt", "reset_at", "resetAt", "resets_at_ms", "resetsAtMs")
MINUTE_KEYS = ("window_minutes", "windowMinutes", "window_size_minutes")


def app_support():
    override = os.environ.get("VELMOR_APP_SUPPORT")
    if override:
        return os.path.realpath(os.path.expanduser(override))
    if DATA_FOLDER:
        return DATA_FOLDER
    home = os.path.expanduser("~")
    if os.name == "nt":
        return os.path.join(os.environ.get("APPDATA") or os.path.join(home, "AppData", "Roaming"), APP_IDENTIFIER)
    if sys.platform == "darwin":
        return os.path.join(home, "Library", "Application Support", APP_IDENTIFIER)
    return os.path.join(os.environ.get("XDG_DATA_HOME") or os.path.join(home, ".local", "share"), APP_IDENTIFIER)


def config_dir():
    """(the folder as named, its canonical absolute path)."""
    value = (os.environ.get("CLAUDE_CONFIG_DIR") or "").strip()
    if not value:
        value = "~/.claude"
    named = os.path.expanduser(value)
    return named, os.path.realpath(named)


def last_component(path):
    separators = "/\\" if os.name == "nt" else "/"
    trimmed = path.rstrip("/\\")
    for separator in separators:
        trimmed = trimmed.split(separator)[-1]
    return trimmed


def profile_slug(path):
    name = last_component(path)
    name = name.lstrip(".").lower()
    name = re.sub(r"[^a-z0-9._-]", "", name)
    return name or "perfil"


def pick(value, keys):
    if not isinstance(value, dict):
        return None
    for key in keys:
        if value.get(key) is not None:
            return value[key]
    return None


def as_number(value):
    if isinstance(value, bool):
        return None
    if isinstance(value, (int, float)):
        try:
            number = float(value)
        except OverflowError:
            return None
    elif isinstance(value, str):
        try:
            number = float(value.strip().rstrip("%"))
        except ValueError:
            return None
    else:
        return None
    # No reader accepts infinity or not-a-number.
    return number if math.isfinite(number) else None


def is_non_finite(value):
    return isinstance(value, float) and not math.isfinite(value)


def finite_only(value, depth=0):
    """A copy without the members and elements that are infinite or not a
    number (a number too large for a float reads as infinite): no reader
    accepts them, and one of them must not cost the whole file."""
    if depth > 200:
        return None
    if isinstance(value, dict):
        return {name: finite_only(member, depth + 1) for name, member in value.items() if not is_non_finite(member)}
    if isinstance(value, list):
        return [finite_only(element, depth + 1) for element in value if not is_non_finite(element)]
    return None if is_non_finite(value) else value


def as_epoch_ms(value):
    number = as_number(value)
    if number is not None:
        return int(number * 1000 if number < 1e12 else number)
    if isinstance(value, str):
        try:
            moment = datetime.datetime.fromisoformat(value.strip().replace("Z", "+00:00"))
            return int(moment.timestamp() * 1000)
        except (ValueError, OverflowError, OSError):
            return None
    return None


def label_for(key, minutes):
    if minutes:
        if minutes <= 60:
            return "%d min" % int(minutes)
        if minutes < 1440:
            return "%d h" % round(minutes / 60)
        if minutes >= 10000:
            return "Semana"
        return "%d d" % round(minutes / 1440)
    text = str(key).lower()
    if any(word in text for word in ("five", "5h", "session", "sessao")):
        return "Sessão"
    if any(word in text for word in ("seven", "week", "7d")):
        return "Semana"
    text = str(key).replace("_", " ").strip()
    return text[:1].upper() + text[1:].lower()


def windows_from(value, key="rate_limits", depth=0):
    if depth > 3 or not isinstance(value, (dict, list)):
        return []
    found = []
    if isinstance(value, list):
        for index, element in enumerate(value):
            own = element.get("id") if isinstance(element, dict) else None
            found.extend(windows_from(element, own if own else "%s.%d" % (key, index), depth + 1))
        return found
    percent = as_number(pick(value, PERCENT_KEYS))
    if percent is not None:
        minutes = as_number(pick(value, MINUTE_KEYS))
        return [{
            "id": str(key),
            "label": label_for(key, minutes),
            "usedPercent": percent,
            "windowMinutes": int(minutes) if minutes else None,
            "resetsAtMs": as_epoch_ms(pick(value, RESET_KEYS)),
        }]
    for name, member in value.items():
        found.extend(windows_from(member, name, depth + 1))
    return found


def window_sort_key(window):
    if window.get("windowMinutes") is not None:
        return window["windowMinutes"]
    text = ("%s %s" % (window.get("id") or "", window.get("label") or "")).lower()
    if any(word in text for word in ("five", "5h", "session", "sessão")):
        return 300
    if any(word in text for word in ("seven", "week", "7d", "semana")):
        return 10080
    return 100000


class exclusive_lock:
    def __init__(self, path):
        self.path = path
        self.handle = None

    def __enter__(self):
        make_private_folder(os.path.dirname(self.path))
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_APPEND, 0o600)
        self.handle = os.fdopen(fd, "a+b")
        if os.name == "nt":
            if os.path.getsize(self.path) == 0:
                self.handle.write(b"\0")
                self.handle.flush()
            self.handle.seek(0)
            msvcrt.locking(self.handle.fileno(), msvcrt.LK_LOCK, 1)
        else:
            fcntl.flock(self.handle.fileno(), fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        try:
            if os.name == "nt":
                self.handle.seek(0)
                msvcrt.locking(self.handle.fileno(), msvcrt.LK_UNLCK, 1)
            else:
                fcntl.flock(self.handle.fileno(), fcntl.LOCK_UN)
        finally:
            self.handle.close()
        return False


def make_private_folder(folder):
    """Creates the missing folders 0700; existing ones are left as they are."""
    missing = []
    while folder and not os.path.isdir(folder):
        missing.append(folder)
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder = parent
    for path in reversed(missing):
        try:
            os.mkdir(path, 0o700)
        except FileExistsError:
            continue
        os.chmod(path, 0o700)


def read_previous(path):
    try:
        with open(path, "rb") as handle:
            value = json.loads(handle.read().decode("utf-8"), parse_constant=reject_constant)
    except (OSError, ValueError):
        return {}
    return value if isinstance(value, dict) else {}


def stamp_of(record):
    stamp = record.get("updatedAtMs")
    return stamp if isinstance(stamp, (int, float)) and not isinstance(stamp, bool) else 0


def merge_sessions(previous, current, now_ms):
    kept = []
    for record in previous if isinstance(previous, list) else []:
        if not isinstance(record, dict):
            continue
        if current.get("sessionId") and record.get("sessionId") == current["sessionId"]:
            continue
        if now_ms - stamp_of(record) <= SESSION_TTL_MS:
            kept.append(record)
    kept.append(current)
    kept.sort(key=stamp_of, reverse=True)
    return kept[:MAX_SESSIONS]


def as_object(value):
    return value if isinstance(value, dict) else {}


def publish(status, windows, folder, slug):
    output = os.path.join(app_support(), "ai-usage", "claude")
    target = os.path.join(output, slug + ".json")
    now_ms = int(time.time() * 1000)
    model = as_object(status.get("model"))
    workspace = as_object(status.get("workspace"))
    current = {
        "sessionId": status.get("session_id"),
        "cwd": status.get("cwd") or workspace.get("current_dir"),
        "model": model.get("display_name") or model.get("id"),
        "updatedAtMs": now_ms,
    }
    current.update(session_details(status))
    try:
        with exclusive_lock(os.path.join(output, slug + ".lock")):
            previous = read_previous(target)
            plan = pick(status, ("plan_type", "plan"))
            if not plan:
                limits = status.get("rate_limits")
                plan = pick(limits, ("plan_type", "plan")) if isinstance(limits, dict) else None
            profile_name = (os.environ.get("CLAUDE_PROFILE") or "").strip() or None
            record = {
                "agent": "Claude Code",
                "format": FORMAT,
                "profile": slug,
                "profileName": profile_name,
                "configDir": folder,
                "plan": plan,
                "model": current["model"],
                "cwd": current["cwd"],
                "sessionId": current["sessionId"],
                "sessions": merge_sessions(previous.get("sessions"), current, now_ms),
                "windows": windows,
                "raw": status.get("rate_limits"),
                "updatedAtMs": now_ms,
            }
            data = json.dumps(finite_only(record), ensure_ascii=False, separators=(", ", ": "), allow_nan=False).encode("utf-8")
            temporary = "%s.%d.tmp" % (target, os.getpid())
            try:
                os.unlink(temporary)
            except FileNotFoundError:
                pass
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "wb") as handle:
                handle.write(data)
                handle.flush()
                os.fsync(handle.fileno())
            os.replace(temporary, target)
    except (OSError, ValueError, TypeError, UnicodeError, RecursionError):
        return


def session_details(status):
    details = {}
    effort = as_object(status.get("effort")).get("level")
    if isinstance(effort, str) and effort.strip():
        details["effort"] = effort.strip().lower()
    context = as_object(status.get("context_window"))
    used = as_number(pick(context, ("used_percentage", "usedPercentage")))
    size = as_number(pick(context, ("context_window_size", "contextWindowSize")))
    if used is None and size:
        counts = as_object(context.get("current_usage"))
        tokens = sum(as_number(counts.get(name)) or 0
                     for name in ("input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"))
        used = round(tokens / size * 100, 1) if tokens else None
        if used is not None and not math.isfinite(used):
            used = None
    if used is not None:
        details["contextUsedPercent"] = min(max(used, 0.0), 100.0)
    if size:
        details["contextWindowSize"] = int(size)
    cost = as_number(as_object(status.get("cost")).get("total_cost_usd"))
    if cost is not None and cost >= 0:
        details["costUsd"] = cost
    return details


def status_text(status, windows):
    parts = []
    profile = (os.environ.get("CLAUDE_PROFILE") or "").strip()
    if profile:
        parts.append(profile)
    folder = status.get("cwd") or as_object(status.get("workspace")).get("current_dir")
    if isinstance(folder, str) and folder:
        parts.append(last_component(folder))
    name = as_object(status.get("model")).get("display_name")
    if name:
        parts.append(str(name))
    details = session_details(status)
    if details.get("effort"):
        parts.append(details["effort"])
    if details.get("contextUsedPercent") is not None:
        parts.append("ctx %d%%" % round(details["contextUsedPercent"]))
    for window in windows[:2]:
        parts.append("%s %d%%" % (window["label"].lower(), round(window["usedPercent"])))
    return " · ".join(parts)


def reject_constant(name):
    raise ValueError(name)


def main():
    try:
        status = json.loads(sys.stdin.buffer.read().decode("utf-8", errors="replace"), parse_constant=reject_constant)
    except (ValueError, RecursionError):
        return 0
    if not isinstance(status, dict):
        return 0
    windows = sorted(windows_from(status.get("rate_limits")), key=window_sort_key)
    named, folder = config_dir()
    # The file is named after the folder as Claude Code was given it: a linked
    # profile folder keeps its own name, which is what the program looks for.
    publish(status, windows, folder, profile_slug(named))
    line = status_text(status, windows)
    if line:
        sys.stdout.buffer.write(line.encode("utf-8"))
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
)PY";

// A Python text literal: JSON's string form, all ASCII, is one.
std::string python_literal(std::string_view text) { return nlohmann::json(text::lossy_utf8(text)).dump(-1, ' ', true); }

}  // namespace

// The script's publish step takes a lock before it reads the previous file and holds it until the
// new one is in place, so two sessions of one profile cannot drop each other's records. The lock
// is a separate .lock file because os.replace swaps the .json file itself. Data goes to a
// temporary file, is synced and then renamed, so a reader finds the old text or the new one, not
// half of each. Merging replaces the record with the same session id, drops records older than 24
// hours and keeps the 12 newest.
std::string claude_statusline_script(const std::filesystem::path& data_dir) {
  // The raw literal starts with the line break after its opening delimiter.
  std::string script(kScriptTemplate.substr(1));
  // The placeholder stands without quotes in the template because python_literal supplies them and
  // escapes quotes and backslashes: a"b goes in as "a\"b". Adding quotes to the template would
  // break the assignment. The script uses this identifier only when VELMOR_APP_SUPPORT is unset
  // and DATA_FOLDER is empty; it then names a folder under the platform's usual data location.
  replace_all(script, "@APP_IDENTIFIER@", python_literal(kAppIdentifier));
  // Done after the identifier, so a folder path that happened to contain the other placeholder's
  // text would stay as it is. The path is fixed in the script: if the data folder moves, the
  // script has to be generated again, or it goes on writing to the old place. An empty path
  // becomes an empty Python string, which is false there, and app_support then falls back to the
  // per-platform folder. VELMOR_APP_SUPPORT in the environment overrides both.
  replace_all(script, "@DATA_FOLDER@", python_literal(data_dir.native()));
  // In the finished script, a rate_limits member "five_hour" with used_percentage 42.5 and
  // resets_at 1700000000 becomes a window with id "five_hour", usedPercent 42.5 and resetsAtMs
  // 1700000000000, since numbers below 1e12 are taken as seconds. It gives no minutes, so the
  // label comes from the word "five" and the sort key is 300. With 300 minutes given, the label
  // would be "5 h". The ids are written as received; limit_window_from_statusline normalizes them
  // when reading, so "five_hour" turns into "session" there.
  return script;
}

}  // namespace velmor::usage
