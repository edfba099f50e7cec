/*
 * Turns a JSON value into a terminal's presentation, checks its limits and stores it on the
 * terminal's entry. Reading settles only shape and types; lengths, characters and the order's
 * upper limit are checked by validate_presentation, which set_presentation calls before it touches
 * the entry. A record that was read but not validated may therefore still be refused. The revision
 * is counted on the entry and not taken from the caller.
 */
#include "workspace/terminal/presentation.h"

#include "app/dispatcher.h"
#include "app/i18n.h"
#include "common/json_strict.h"

namespace velmor::terminal {

namespace {

// Characters (Unicode scalar values) of valid UTF-8 text.
size_t char_count(const std::string& s) {
  // Continuation bytes have the form 10xxxxxx and are skipped, so "é" (C3 A9) counts as one.
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool has_control(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // The control characters U+0080 to U+009F are encoded as C2 80 to C2 9F. The lead byte
    // matters: C2 85 is refused, while C3 85 is the letter "Å" and passes.
    if (b == 0xC2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

bool color_chars_ok(const std::string& s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '#' || c == '-'))
      return false;
  return true;
}

std::string expected(const char* what, const nlohmann::json& v) {
  return "invalid type: " + app::describe_unexpected(v) + ", expected " + what;
}

}  // namespace

Result<std::any> read_presentation_record(const nlohmann::json& v) {
  using R = Result<std::any>;
  static const char* const kFields[] = {"name", "subtitle", "color", "pinned", "order", "revision"};
  // Both input forms fill these slots in the order of kFields, so the checks below are shared. A
  // null slot means the field was not given.
  const nlohmann::json* vals[6] = {};
  if (v.is_array()) {
    // An array is read by position; with five elements the revision is the one left out.
    if (v.size() < 5 || v.size() > 6)
      return R::fail_text("invalid length " + std::to_string(v.size()) +
                          ", expected struct TerminalPresentation with 6 elements");
    for (size_t i = 0; i < v.size(); ++i) vals[i] = &v[i];
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      size_t k = 0;
      while (k < 6 && it.key() != kFields[k]) ++k;
      if (k == 6)
        return R::fail_text("unknown field `" + it.key() +
                            "`, expected one of `name`, `subtitle`, `color`, `pinned`, `order`, `revision`");
      vals[k] = &it.value();
    }
    // Color (2) and revision (5) may be absent or null and then keep their defaults.
    for (size_t k : {0u, 1u, 3u, 4u})
      if (!vals[k]) return R::fail_text(std::string("missing field `") + kFields[k] + "`");
  } else {
    return R::fail_text(expected("struct TerminalPresentation", v));
  }
  TerminalPresentation p;
  if (!vals[0]->is_string()) return R::fail_text(expected("a string", *vals[0]));
  if (!vals[1]->is_string()) return R::fail_text(expected("a string", *vals[1]));
  p.name = vals[0]->get<std::string>();
  p.subtitle = vals[1]->get<std::string>();
  if (vals[2] && !vals[2]->is_null()) {
    if (!vals[2]->is_string()) return R::fail_text(expected("a string", *vals[2]));
    p.color = vals[2]->get<std::string>();
  }
  if (!vals[3]->is_boolean()) return R::fail_text(expected("a boolean", *vals[3]));
  p.pinned = vals[3]->get<bool>();
  auto order = json_uint(*vals[4], UINT32_MAX);
  if (!order) return R::fail_text(expected("u32", *vals[4]));
  p.order = static_cast<uint32_t>(*order);
  if (vals[5] && !vals[5]->is_null()) {
    auto rev = json_uint(*vals[5]);
    if (!rev) return R::fail_text(expected("u64", *vals[5]));
    p.revision = *rev;
  }
  return std::any(std::move(p));
}

Status validate_presentation(const TerminalPresentation& p) {
  // The limits are inclusive. Name and subtitle are measured in characters, the color in bytes,
  // which is the same thing for the ASCII it may contain. An empty color passes.
  bool ok = char_count(p.name) <= 120 && char_count(p.subtitle) <= 240 && !(p.color && p.color->size() > 32) &&
            p.order <= 100000 && !has_control(p.name) && !has_control(p.subtitle) &&
            !(p.color && !color_chars_ok(*p.color));
  if (!ok) return text_error(app::tr("native.error.presentationInvalid"));
  return ok_status();
}

Result<uint64_t> set_presentation(const TerminalManager& m, uint32_t id, TerminalPresentation p) {
  if (auto st = validate_presentation(p); !st) return Result<uint64_t>::fail(st.error());
  return m.with_terminal(id, [&](TerminalEntry& e) {
    // The first presentation gets revision 1 and each later one the stored value plus one,
    // whatever `p` carried. At UINT64_MAX it stays there, since wrapping to 0 would make a newer
    // presentation look older.
    uint64_t rev = 1;
    if (e.info.presentation)
      rev = e.info.presentation->revision == UINT64_MAX ? UINT64_MAX : e.info.presentation->revision + 1;
    p.revision = rev;
    e.info.presentation = std::move(p);
    return rev;
  });
}

}  // namespace velmor::terminal
