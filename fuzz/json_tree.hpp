// Two JSON values compared member by member, in order, with the numbers
// compared as the caller says: for the reader's fuzz targets.
#pragma once

#include <cstddef>

#include "base/json.hpp"

namespace ostrel::fuzz {

template <typename SameNumber>
bool same_tree(const core::json::Value& a, const core::json::Value& b, const SameNumber& same_number) {
  namespace json = core::json;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::Type::kNull:
      return true;
    case json::Type::kBool:
      return a.as_bool() == b.as_bool();
    case json::Type::kNumber:
      return same_number(a.as_number(), b.as_number());
    case json::Type::kString:
      return a.as_string() == b.as_string();
    case json::Type::kArray: {
      const json::Array& x = a.as_array();
      const json::Array& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t k = 0; k < x.size(); ++k) {
        if (!same_tree(x[k], y[k], same_number)) return false;
      }
      return true;
    }
    case json::Type::kObject: {
      const json::Object& x = a.as_object();
      const json::Object& y = b.as_object();
      if (x.size() != y.size()) return false;
      for (std::size_t k = 0; k < x.size(); ++k) {
        if (x[k].key != y[k].key || !same_tree(x[k].value, y[k].value, same_number)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace ostrel::fuzz
