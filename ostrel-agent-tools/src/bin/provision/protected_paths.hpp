// Guards and clean-ups around the provisioning tool's protected files: the
// reparse-point path check that every protected read and write runs first,
// the SYSTEM-and-Administrators access list of a setup handoff, and the
// removal of a one-time provisioning source that carried an enrollment token.
//
// Single-threaded tool; the functions keep no state. The checks are
// check-then-use: they refuse what is there when they look, so the callers
// open what they then use without following links as well.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"

namespace ostrel::provision {

inline constexpr std::string_view kReparsePathText = "setup handoff contains a reparse point";

// Builds the path up one component at a time (root first, the whole path
// last) and looks at each prefix without following links: a symbolic link or
// junction (a name-surrogate reparse point) anywhere fails with
// kReparsePathText; a prefix whose metadata cannot be read (one that does
// not exist yet, say) is passed over; other reparse points, such as
// cloud-storage placeholders, pass. Changes nothing.
[[nodiscard]] Status<std::string> ensure_no_reparse_path(const std::filesystem::path& path);

// What restrict_to_system_and_administrators reports when icacls.exe cannot
// be started, and when it fails.
struct RestrictTexts {
  std::string_view not_started;
  std::string_view failed;
};

// ensure_no_reparse_path on P (its text), then icacls.exe, by its absolute
// system path, three times: P "/setowner" "*S-1-5-32-544", so that a user
// who created P loses the owner's implicit right to change its access list;
// P "/reset", so that no entry the user added stays beside the grants; and
// P "/inheritance:r" "/grant:r" "*S-1-5-18:G" "*S-1-5-32-544:G", G being
// "(OI)(CI)F" for a directory whose grants children inherit, else "F". Its
// output is not shown. icacls.exe follows links, so every component of P
// from the root down, P itself included, stays open without delete sharing
// (pf::pin_path_chain) from the check until the last run: nobody can swap
// one for a junction in between. A link met while pinning gives the reparse
// text, any other pinning failure `texts.failed`.
[[nodiscard]] Status<std::string> restrict_to_system_and_administrators(const std::filesystem::path& path,
                                                                       bool directory, const RestrictTexts& texts);

namespace testing {
// The moments of restrict_to_system_and_administrators a test can act in.
enum class ProtectionStep {
  kLinksChecked,  // after the link check, before the chain is pinned
  kBeforeOwner,   // right before each icacls.exe run, the chain pinned
  kBeforeReset,
  kBeforeGrant,
};
// Runs `hook` with the path at each step; an empty function clears it.
void at_each_protection_step(std::function<void(const std::filesystem::path&, ProtectionStep)> hook);
}  // namespace testing

// A setup handoff's folder or file restricted as above: the reparse check's
// own text, "could not secure setup handoff ACL" when icacls.exe cannot be
// started, "could not restrict setup handoff to SYSTEM and Administrators"
// when it fails.
[[nodiscard]] Status<std::string> protect_system_admin(const std::filesystem::path& path, bool directory);

// Deletes the file (a missing one is success and nothing more happens); after
// a deletion of "setup.json" whose folder is named with 32 hex digits, also
// removes that folder when it is empty, and fails when it is not.
[[nodiscard]] Status<std::string> remove_one_time_source(const std::filesystem::path& path);

// remove_one_time_source; on failure one warning line on `err` and the
// failure text dropped. Never fails.
void remove_source_best_effort(const std::filesystem::path& path, std::ostream& err);

}  // namespace ostrel::provision
