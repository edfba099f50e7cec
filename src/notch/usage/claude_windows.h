// The limit windows of Claude accounts: their ids, labels, lengths and order,
// and the usage answer that the OAuth endpoint and the desktop cache hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "notch/usage/usage_records.h"

namespace velmor::usage {

// "five_hour"/"session" -> "session", "seven_day"/"weekly_all" -> "weekly_all",
// anything else unchanged.
std::string normalize_window_id(std::string_view id);

// 18,000,000 for "session", 604,800,000 for "weekly_<x>", else nothing.
std::optional<uint64_t> window_duration_ms(std::string_view id);

// The kind words "session", "weeklyAll", "perModel", or a readable name
// ("weekly_sonnet_4" -> "Sonnet 4").
std::string limit_window_label(std::string_view id);

// "session", then "weekly_all", then every other id in byte order.
bool window_order(const std::string& a, const std::string& b);
void sort_limit_windows(std::vector<LimitWindow>& windows);

// An RFC 3339 date-time with offset as Unix milliseconds (digits below the
// millisecond dropped; instants at or before the epoch give 0), or nothing.
std::optional<uint64_t> parse_rfc3339_ms(std::string_view text);

// Appends the window of `member` ("five_hour", "seven_day") unless the id is
// already listed or its "utilization" is not a number.
void parse_utilization_window(std::vector<LimitWindow>& windows, const nlohmann::json& answer, const char* member,
                              const char* id);

// The windows of a Claude usage answer in window order (possibly none), or
// nothing when the text is not one JSON document.
std::optional<std::vector<LimitWindow>> parse_claude_usage_json(std::string_view text);

// One window record of a status-line usage file, or nothing.
std::optional<LimitWindow> limit_window_from_statusline(const nlohmann::json& value);

// One JSON document followed only by blanks, tabs, CR and LF; nothing otherwise.
std::optional<nlohmann::json> parse_json_document(std::string_view text);

}  // namespace velmor::usage
