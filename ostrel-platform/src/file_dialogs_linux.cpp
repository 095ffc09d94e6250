// The common file dialogs for the Linux stand-in (common_dialogs.hpp): a
// dialog window of the project's own over the drive paths of drives.hpp.

#include "ostrel/platform/common_dialogs.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "ostrel/platform/drive_files.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/utf16.hpp"
#include "window_internal.hpp"

namespace ostrel::platform::common_dialogs {
namespace {

namespace win = window;
namespace wi = window::internal;

thread_local std::uint32_t t_error = 0;

struct Filter {
  std::u16string name;
  std::u16string pattern;
};

std::vector<Filter> filters_of(const char16_t* filter) {
  std::vector<Filter> out;
  if (filter == nullptr) return out;
  const char16_t* p = filter;
  while (*p != u'\0') {
    Filter f;
    f.name = p;
    p += f.name.size() + 1;
    f.pattern = p;
    p += f.pattern.size() + 1;
    out.push_back(std::move(f));
    if (out.size() > 256) break;
  }
  return out;
}

bool is_separator(char16_t u) { return u == u'\\' || u == u'/'; }

bool absolute_drive_path(std::u16string_view p) {
  return p.size() >= 3 && ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z')) && p[1] == u':' &&
         is_separator(p[2]);
}

// The path with "\" separators, "." and ".." resolved; nothing when ".."
// climbs above the drive's root.
std::optional<std::u16string> normalise(std::u16string_view path) {
  std::u16string out(path.substr(0, 2));
  std::vector<std::u16string> parts;
  std::u16string part;
  const auto flush = [&]() -> bool {
    if (part == u"..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    part.clear();
    return true;
  };
  for (std::size_t i = 3; i < path.size(); ++i) {
    if (is_separator(path[i])) {
      if (!flush()) return std::nullopt;
    } else {
      part.push_back(path[i]);
    }
  }
  if (!flush()) return std::nullopt;
  out += u'\\';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += u'\\';
    out += parts[i];
  }
  return out;
}

bool valid_name(std::u16string_view name) {
  if (name.empty() || name.back() == u' ' || name.back() == u'.') return false;
  return std::none_of(name.begin(), name.end(), [](char16_t u) {
    return u < 0x20 || u == u'<' || u == u'>' || u == u':' || u == u'"' || u == u'|' || u == u'?' || u == u'*';
  });
}

std::optional<std::u16string> current_directory() {
  std::error_code ec;
  const auto here = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  auto drive = drives::drive_path_of(here);
  if (!drive) return std::nullopt;
  return utf16::from_utf8_lossy(*drive);
}

std::optional<std::uint32_t> attributes_of(std::u16string_view path) {
  auto a = drive_files::get_file_attributes(path);
  if (!a) return std::nullopt;
  return *a;
}

bool is_folder(std::u16string_view path) {
  auto a = attributes_of(path);
  return a && (*a & drive_files::kAttributeDirectory) != 0;
}

std::u16string trimmed(std::u16string text) {
  while (!text.empty() && text.back() == u' ') text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && text[start] == u' ') ++start;
  text.erase(0, start);
  if (text.size() >= 2 && text.front() == u'"' && text.back() == u'"') text = text.substr(1, text.size() - 2);
  return text;
}

std::u16string text_of(win::Hwnd window) {
  const int length = win::get_window_text_length(window);
  std::u16string out(static_cast<std::size_t>(std::max(0, length)) + 1, u'\0');
  const int n = win::get_window_text(window, out.data(), static_cast<int>(out.size()));
  out.resize(static_cast<std::size_t>(std::max(0, n)));
  return out;
}

enum class Outcome { kNone, kChosen, kCancelled };

struct Session {
  OpenFileName* ofn = nullptr;
  bool save = false;
  std::u16string title;
  std::vector<Filter> filters;
  std::size_t filter = 0;
  win::Hwnd dialog = win::kNoWindow;
  Outcome outcome = Outcome::kNone;
  std::u16string chosen;

  int warn(const std::u16string& text, std::uint32_t type, const char16_t* caption = nullptr) const {
    return win::message_box(dialog, text.c_str(), caption != nullptr ? caption : title.c_str(), type);
  }

  void stay_with(const std::u16string& text) const {
    const win::Hwnd edit = win::get_dlg_item(dialog, kEdt1);
    win::set_window_text(edit, text.c_str());
    win::set_focus(edit);
    win::send_message(edit, win::kEmSetSel, 0, static_cast<win::LParam>(-1));
  }

  // Open or Save: the typed name checked as the flags ask; the dialog stays
  // open when it does not pass.
  void accept() {
    const std::u16string typed = trimmed(text_of(win::get_dlg_item(dialog, kEdt1)));
    if (typed.empty()) return;
    std::u16string path = typed;
    if (!absolute_drive_path(path)) {
      std::optional<std::u16string> base;
      if (ofn->initial_dir != nullptr && absolute_drive_path(ofn->initial_dir)) base = std::u16string(ofn->initial_dir);
      if (!base) base = current_directory();
      if (!base || (!path.empty() && is_separator(path.front()))) {
        warn(typed + u"\nPath does not exist.\nCheck the path and try again.", win::kMbOk | win::kMbIconWarning);
        return;
      }
      path = *base + u"\\" + path;
    }
    auto normal = normalise(path);
    const std::size_t cut = normal ? normal->find_last_of(u'\\') : std::u16string::npos;
    std::u16string name = normal && cut != std::u16string::npos ? normal->substr(cut + 1) : std::u16string();
    if (!normal || !valid_name(name)) {
      warn(typed + u"\nThe file name is not valid.", win::kMbOk | win::kMbIconWarning);
      return;
    }
    std::u16string folder = normal->substr(0, cut);
    if (folder.size() == 2) folder += u'\\';
    path = *normal;
    if (is_folder(path)) {
      // A folder's name opens the folder: the dialog goes on there.
      stay_with(path + u"\\");
      return;
    }
    const char16_t* def_ext = ofn->def_ext;
    if (def_ext != nullptr && *def_ext != u'\0' && name.find(u'.') == std::u16string::npos &&
        (save || !attributes_of(path))) {
      const std::u16string ext = def_ext[0] == u'.' ? std::u16string(def_ext + 1) : std::u16string(def_ext);
      name += u"." + ext;
      path += u"." + ext;
    }
    const std::uint32_t flags = ofn->flags;
    if ((flags & (kOfnPathMustExist | kOfnFileMustExist)) != 0 && !is_folder(folder)) {
      warn(folder + u"\nPath does not exist.\nCheck the path and try again.", win::kMbOk | win::kMbIconWarning);
      return;
    }
    const bool exists = attributes_of(path).has_value();
    if (!save && (flags & kOfnFileMustExist) != 0 && !exists) {
      warn(name + u"\nFile not found.\nCheck the file name and try again.", win::kMbOk | win::kMbIconWarning);
      return;
    }
    if (save && (flags & kOfnOverwritePrompt) != 0 && exists &&
        warn(name + u" already exists.\nDo you want to replace it?", win::kMbYesNo | win::kMbIconWarning,
             u"Confirm Save As") != win::kIdYes) {
      return;
    }
    chosen = path;
    outcome = Outcome::kChosen;
  }

  bool handle(win::Hwnd, std::uint32_t message, win::WParam wparam, win::LParam, win::LResult& result) {
    if (message != win::kWmCommand) return false;
    const int id = static_cast<int>(wparam & 0xFFFF);
    result = 0;
    if (id == win::kIdOk) {
      accept();
    } else if (id == win::kIdCancel) {
      outcome = Outcome::kCancelled;
    } else if (id == kCmb1 && !filters.empty()) {
      filter = (filter + 1) % filters.size();
      win::set_window_text(win::get_dlg_item(dialog, kCmb1), filters[filter].name.c_str());
    } else {
      return false;
    }
    return true;
  }
};

bool run(OpenFileName* ofn, bool save) {
  t_error = 0;
  if (ofn == nullptr || ofn->struct_size != sizeof(OpenFileName)) {
    t_error = kCderrStructSize;
    return false;
  }
  if ((ofn->flags & (kOfnEnableHook | kOfnEnableTemplate | kOfnAllowMultiSelect)) != 0 || ofn->file == nullptr ||
      ofn->max_file == 0) {
    t_error = kCderrInitialization;
    return false;
  }
  const std::u16string initial(ofn->file, std::find(ofn->file, ofn->file + ofn->max_file, u'\0'));
  if (!initial.empty()) {
    const std::size_t cut = initial.find_last_of(u"\\/");
    const std::u16string name = cut == std::u16string::npos ? initial : initial.substr(cut + 1);
    const bool drive_prefix = cut == std::u16string::npos && name.size() >= 2 && name[1] == u':';
    if (!name.empty() && !drive_prefix && !valid_name(name)) {
      t_error = kFnerrInvalidFilename;
      return false;
    }
  }
  Session s;
  s.ofn = ofn;
  s.save = save;
  s.title = ofn->title != nullptr ? std::u16string(ofn->title) : std::u16string(save ? u"Save As" : u"Open");
  s.filters = filters_of(ofn->filter);
  if (!s.filters.empty()) s.filter = std::min<std::size_t>(ofn->filter_index == 0 ? 0 : ofn->filter_index - 1,
                                                           s.filters.size() - 1);

  constexpr int kWidth = 500;
  constexpr int kHeight = 130;
  s.dialog = wi::create_dialog(s.title, ofn->owner, kWidth, kHeight, 0, true,
                               [&s](win::Hwnd h, std::uint32_t m, win::WParam w, win::LParam l, win::LResult& r) {
                                 return s.handle(h, m, w, l, r);
                               });
  if (s.dialog == win::kNoWindow) {
    t_error = kCderrDialogFailure;
    return false;
  }
  wi::add_control(s.dialog, u"STATIC", u"File &name:", 0, 12, 16, 96, 20, kStc3);
  const win::Hwnd edit = wi::add_control(s.dialog, u"EDIT", initial, win::kWsBorder | win::kEsAutoHScroll | win::kWsTabStop,
                                         112, 12, 376, 24, kEdt1);
  wi::add_control(s.dialog, u"STATIC", save ? u"Save as &type:" : u"Files of &type:", 0, 12, 52, 96, 20, kStc2);
  wi::add_control(s.dialog, u"BUTTON", s.filters.empty() ? u"" : s.filters[s.filter].name, win::kWsTabStop, 112, 48,
                  376, 26, kCmb1);
  wi::add_control(s.dialog, u"BUTTON", save ? u"&Save" : u"&Open", win::kWsTabStop | win::kBsDefPushButton, 310, 92,
                  84, 28, win::kIdOk);
  wi::add_control(s.dialog, u"BUTTON", u"Cancel", win::kWsTabStop, 404, 92, 84, 28, win::kIdCancel);
  win::send_message(edit, win::kEmSetSel, 0, static_cast<win::LParam>(-1));
  {
    wi::ModalScope modal(ofn->owner, false);
    win::show_window(s.dialog, win::kSwShow);
    win::set_focus(edit);
    wi::run_modal_loop(s.dialog, [&] { return s.outcome != Outcome::kNone || !win::is_window(s.dialog); });
    if (win::is_window(s.dialog)) win::destroy_window(s.dialog);
  }
  if (s.outcome != Outcome::kChosen) return false;

  const std::u16string& path = s.chosen;
  if (path.size() + 1 > ofn->max_file) {
    ofn->file[0] = static_cast<char16_t>(std::min<std::size_t>(path.size() + 1, 0xFFFF));
    t_error = kFnerrBufferTooSmall;
    return false;
  }
  const std::size_t name_at = path.find_last_of(u'\\') + 1;
  const std::u16string name = path.substr(name_at);
  if (ofn->file_title != nullptr && name.size() + 1 > ofn->max_file_title) {
    t_error = kFnerrBufferTooSmall;
    return false;
  }
  std::copy(path.begin(), path.end(), ofn->file);
  ofn->file[path.size()] = u'\0';
  if (ofn->file_title != nullptr) {
    std::copy(name.begin(), name.end(), ofn->file_title);
    ofn->file_title[name.size()] = u'\0';
  }
  const std::size_t dot = name.find_last_of(u'.');
  ofn->file_offset = static_cast<std::uint16_t>(name_at);
  ofn->file_extension = static_cast<std::uint16_t>(dot == std::u16string::npos ? path.size() : name_at + dot + 1);
  ofn->filter_index = s.filters.empty() ? 0 : static_cast<std::uint32_t>(s.filter + 1);
  if ((ofn->flags & kOfnNoChangeDir) == 0) {
    const std::u16string folder = path.substr(0, name_at);
    if (auto host = drives::host_path_of(utf16::to_utf8_lossy(folder))) {
      std::error_code ec;
      std::filesystem::current_path(*host, ec);
    }
  }
  return true;
}

}  // namespace

bool get_open_file_name(OpenFileName* ofn) { return run(ofn, false); }
bool get_save_file_name(OpenFileName* ofn) { return run(ofn, true); }
std::uint32_t comm_dlg_extended_error() { return t_error; }

}  // namespace ostrel::platform::common_dialogs
