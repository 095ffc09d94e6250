// Internal to the Linux stand-ins: what the other graphics stand-ins (the
// desktop duplication) need of the Direct3D 11 model.
#pragma once

#include <cstdint>
#include <memory>

#include "ostrel/platform/d3d11.hpp"

namespace ostrel::platform::d3d11::detail {

struct StandinAccess {
  // A texture of `device` whose pixels (rows of the format's natural pitch)
  // lie in memory that `owner` keeps alive, as the desktop image of a
  // duplication does; the owner may rewrite them between acquisitions.
  static Texture2D wrap_external(const Device& device, const Texture2DDesc& desc, std::uint8_t* data,
                                 std::shared_ptr<void> owner);
};

}  // namespace ostrel::platform::d3d11::detail
