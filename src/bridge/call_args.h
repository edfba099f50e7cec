// Reading a phone call's arguments: each by its exact camelCase key, an absent
// key counting as null. Every unreadable argument gives the translated text of
// "native.error.argumentInvalid" with the key as {name}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmor::bridge {

// The text of "native.error.argumentInvalid" for `key`.
std::string argument_invalid(std::string_view key);

// Integers only: no negative numbers, no fraction or exponent, within the range.
Result<uint64_t> read_u64(const nlohmann::json& args, std::string_view key);
Result<uint32_t> read_u32(const nlohmann::json& args, std::string_view key);
Result<uint16_t> read_u16(const nlohmann::json& args, std::string_view key);
Result<std::optional<uint32_t>> read_opt_u32(const nlohmann::json& args, std::string_view key);
Result<std::optional<uint16_t>> read_opt_u16(const nlohmann::json& args, std::string_view key);
Result<std::string> read_string(const nlohmann::json& args, std::string_view key);
Result<std::optional<std::string>> read_opt_string(const nlohmann::json& args, std::string_view key);
// Absent or null is false.
Result<bool> read_opt_bool(const nlohmann::json& args, std::string_view key);
// {"__channel__": N} or [N], N from 0 to 4294967295; nothing else.
Result<uint32_t> read_channel_ref(const nlohmann::json& args, std::string_view key);

}  // namespace velmor::bridge
