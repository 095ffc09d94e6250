// The program's own icon resources, as LoadImageW and LoadIconW
// (window.hpp) find them by id in the executable's module. On Windows they
// are the program's resource script; here the build links a source that
// registers them at start-up (CMake: ostrel_add_icon_resource(TARGET ID
// PNG...), one PNG per size). Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ostrel::platform::resources {

// Adds one image (PNG bytes, kept by reference: static data) to icon
// resource `id` of the executable's module.
void register_icon_image(std::uint16_t id, std::span<const std::uint8_t> png);

// The images of icon resource `id`, in registration order; empty when the
// module has no such icon.
std::vector<std::span<const std::uint8_t>> icon_images(std::uint16_t id);

}  // namespace ostrel::platform::resources
