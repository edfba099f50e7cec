/*
 * Turns an ErrorValue into JSON or plain text by visiting the variant; an alternative added to it
 * needs an overload in both visitors.
 */
#include "common/result.h"

namespace velmor {

nlohmann::json error_to_json(const ErrorValue& e) {
  struct V {
    nlohmann::json operator()(const std::string& s) const { return s; }
    nlohmann::json operator()(const NativeError& n) const {
      return nlohmann::json{{"code", n.code}, {"message", n.message}};
    }
    nlohmann::json operator()(const TunnelError& t) const {
      return nlohmann::json{{"code", t.code}, {"message", t.message}, {"retryable", t.retryable}};
    }
  };
  return std::visit(V{}, e);
}

// The code and the retryable flag do not appear in this text; error_to_json carries them.
std::string error_text(const ErrorValue& e) {
  struct V {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const NativeError& n) const { return n.message; }
    std::string operator()(const TunnelError& t) const { return t.message; }
  };
  return std::visit(V{}, e);
}

}  // namespace velmor
