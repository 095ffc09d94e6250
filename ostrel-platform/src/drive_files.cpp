// The drive files' parts that are the same on both hosts: the WTF-8 form of
// names, the single-name rule of handle-relative calls, the test hooks.
#include <functional>
#include <mutex>
#include <utility>

#include "drive_files_shared.hpp"
#include "ostrel/platform/drive_files.hpp"

namespace ostrel::platform::drive_files {

namespace {

std::mutex g_hook_mu;
std::function<void()> g_final_path_hook;
std::mutex g_free_mu;
std::optional<std::uint64_t> g_free_bytes;

void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string host_name(std::u16string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char16_t u = name[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      put_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (name[i + 1] - 0xDC00));
      ++i;
    } else {
      put_utf8(out, u);  // an unpaired surrogate becomes its three-byte form
    }
  }
  return out;
}

std::u16string windows_name(std::string_view host) {
  std::u16string out;
  std::size_t i = 0;
  while (i < host.size()) {
    const auto b = static_cast<unsigned char>(host[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len != 0 && i + len <= host.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cb = static_cast<unsigned char>(host[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    const char32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (ok && len > 1 && (c < minimum || c > 0x10FFFF)) ok = false;
    if (!ok) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += len;
  }
  return out;
}

namespace shared {

// A single name as NtCreateFile and a relative rename take it.
bool valid_single_name(std::u16string_view name) {
  if (name.empty() || name.size() > 32767 || name == u"." || name == u"..") return false;
  for (char16_t c : name) {
    if (c < 0x20 || c == u'\\' || c == u'/' || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' ||
        c == u'>' || c == u'|') {
      return false;
    }
  }
  return true;
}

void run_final_path_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = std::exchange(g_final_path_hook, nullptr);
  }
  if (hook) hook();
}

std::optional<std::uint64_t> free_bytes_override() {
  std::lock_guard lock(g_free_mu);
  return g_free_bytes;
}

}  // namespace shared

namespace testing {

void set_free_bytes_available(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(g_free_mu);
  g_free_bytes = bytes;
}

void on_next_final_path(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mu);
  g_final_path_hook = std::move(hook);
}

}  // namespace testing

}  // namespace ostrel::platform::drive_files
