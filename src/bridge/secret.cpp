/*
 * Draws the bridge secret from the random token helper and throws when none comes, so no caller
 * starts with a missing one.
 */
#include "bridge/secret.h"

#include <stdexcept>

#include "common/random_token.h"

namespace velmor::bridge {

std::string make_bridge_secret() {
  auto secret = random_base64url_token(32);
  if (!secret) throw std::runtime_error("libsodium could not start");
  return std::move(*secret);
}

}  // namespace velmor::bridge
