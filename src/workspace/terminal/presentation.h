// The page's presentation of a live terminal (name, subtitle, colour, pin,
// order), checked, numbered by a revision and kept with the terminal only.
#pragma once

#include <any>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "workspace/terminal/terminal_manager.h"

namespace velmor::terminal {

// The argument reader: an object with "name", "subtitle", "color" (optional,
// null), "pinned", "order" and "revision" (optional, ignored), or an array of
// the same values in that order.
Result<std::any> read_presentation_record(const nlohmann::json& v);

// "native.error.presentationInvalid" unless every value is acceptable.
Status validate_presentation(const TerminalPresentation& p);

// Checks, stores and numbers the presentation; the new revision.
Result<uint64_t> set_presentation(const TerminalManager& m, uint32_t id, TerminalPresentation p);

}  // namespace velmor::terminal
