// A transfer session's signed signal body on any text, as the session reads
// it (repeated members kept, so they are refused): a body with an
// upload_constraint member reads as an offer or not at all, and an offer's
// constraint came from that member.
#include <string>

#include "base/json_reader.hpp"
#include "file_transfer/transfer_signal.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ft = ostrel::service::file_transfer;
  namespace json = ostrel::core::json;
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::kKeepAll;
  auto body = json::parse(ostrel::fuzz::as_text(data, size), options);
  if (!body) return 0;
  const bool outside = ft::upload_constraint_outside_offer(*body);
  auto signal = ft::read_transfer_signal(*body);
  if (!signal) return 0;
  const bool has_member = body->is_object() && body->find("upload_constraint") != nullptr;
  if (const auto* offer = std::get_if<ft::signals::Offer>(&*signal)) {
    OSTREL_FUZZ_CHECK(!outside);
    OSTREL_FUZZ_CHECK(offer->upload_constraint.has_value() == has_member);
  } else if (has_member) {
    OSTREL_FUZZ_CHECK(outside);
  }
  return 0;
}
