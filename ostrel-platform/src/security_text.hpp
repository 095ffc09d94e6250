// Internal to both hosts' security code: the well-known accounts and file
// rights of descriptor texts, the mapping of generic rights, and the text
// format_sddl writes.
#pragma once

#include <cstdint>
#include <string_view>

namespace ostrel::platform::security_text {

inline constexpr std::string_view kSidEveryone = "S-1-1-0";
inline constexpr std::string_view kSidAuthenticatedUsers = "S-1-5-11";

inline constexpr std::uint32_t kFileAllAccess = 0x1F01FF;
inline constexpr std::uint32_t kFileGenericRead = 0x120089;
inline constexpr std::uint32_t kFileGenericWrite = 0x120116;
inline constexpr std::uint32_t kFileGenericExecute = 0x1200A0;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericExecute = 0x20000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kGenericRead = 0x80000000;

// A mask with its generic rights replaced by the file rights they stand for.
std::uint32_t map_generic_to_file_rights(std::uint32_t mask);

}  // namespace ostrel::platform::security_text
