#include "file_transfer/fresh_ice.hpp"

#include "base/encoding.hpp"

namespace ostrel::service::file_transfer {

// The unreserved characters of a URL component are exactly the ones a TURN
// user name may keep.
std::string encode_turn_userinfo(std::string_view text) { return core::encoding::percent_encode(text); }

}  // namespace ostrel::service::file_transfer
