// The common file dialogs (GetOpenFileNameW, GetSaveFileNameW,
// CommDlgExtendedError), Win32-shaped: OPENFILENAMEW in, the chosen path
// out. Each call runs a modal dialog on the calling thread (window.hpp's
// message loop) until the user chooses or cancels. Paths are drive paths
// ("C:\Users\alice\file.json"); a relative name is taken in the initial
// folder, else the current directory.
//
// Stand-in: the dialog is a window of the project's own (class "#32770"):
// a file name edit (id kEdt1) for a whole path, the file type (a button, id
// kCmb1, that steps through the filter's entries), Open or Save (IDOK) and
// Cancel (IDCANCEL); a person or XTest drives it like any window. The
// OFN_PATHMUSTEXIST, OFN_FILEMUSTEXIST and OFN_OVERWRITEPROMPT checks ask
// or warn with message boxes and keep the dialog open, as Windows does;
// without OFN_NOCHANGEDIR the current directory becomes the chosen file's
// folder. Not modelled: browsing folders and the file list, hooks and
// templates, multiple selection and OFN_CREATEPROMPT (with OFN_ENABLEHOOK,
// OFN_ENABLETEMPLATE or OFN_ALLOWMULTISELECT the call fails with
// CDERR_INITIALIZATION).
#pragma once

#include <cstdint>

#include "ostrel/platform/window.hpp"

namespace ostrel::platform::common_dialogs {

// OPENFILENAMEW.
struct OpenFileName {
  std::uint32_t struct_size = sizeof(OpenFileName);
  window::Hwnd owner = window::kNoWindow;
  window::Instance instance = 0;
  const char16_t* filter = nullptr;  // pairs of NUL-terminated texts, then a NUL
  char16_t* custom_filter = nullptr;
  std::uint32_t max_cust_filter = 0;
  std::uint32_t filter_index = 0;  // 1-based; 0 takes the first
  char16_t* file = nullptr;        // in: the initial name; out: the path
  std::uint32_t max_file = 0;      // units of `file`, the NUL counted
  char16_t* file_title = nullptr;  // out: the file's name alone
  std::uint32_t max_file_title = 0;
  const char16_t* initial_dir = nullptr;
  const char16_t* title = nullptr;
  std::uint32_t flags = 0;
  std::uint16_t file_offset = 0;     // out: where the name starts in `file`
  std::uint16_t file_extension = 0;  // out: where the extension starts (after the dot)
  const char16_t* def_ext = nullptr;
  window::LParam cust_data = 0;
  void* hook = nullptr;
  const char16_t* template_name = nullptr;
  void* reserved = nullptr;
  std::uint32_t reserved2 = 0;
  std::uint32_t flags_ex = 0;
};

inline constexpr std::uint32_t kOfnReadOnly = 0x00000001;
inline constexpr std::uint32_t kOfnOverwritePrompt = 0x00000002;
inline constexpr std::uint32_t kOfnHideReadOnly = 0x00000004;
inline constexpr std::uint32_t kOfnNoChangeDir = 0x00000008;
inline constexpr std::uint32_t kOfnEnableHook = 0x00000020;
inline constexpr std::uint32_t kOfnEnableTemplate = 0x00000040;
inline constexpr std::uint32_t kOfnAllowMultiSelect = 0x00000200;
inline constexpr std::uint32_t kOfnPathMustExist = 0x00000800;
inline constexpr std::uint32_t kOfnFileMustExist = 0x00001000;
inline constexpr std::uint32_t kOfnExplorer = 0x00080000;

// CommDlgExtendedError codes.
inline constexpr std::uint32_t kCderrStructSize = 0x0001;
inline constexpr std::uint32_t kCderrInitialization = 0x0002;
inline constexpr std::uint32_t kCderrDialogFailure = 0xFFFF;
inline constexpr std::uint32_t kFnerrInvalidFilename = 0x3002;
inline constexpr std::uint32_t kFnerrBufferTooSmall = 0x3003;

// The ids of the dialog's controls.
inline constexpr int kEdt1 = 0x0480;  // the file name
inline constexpr int kCmb1 = 0x0470;  // the file type
inline constexpr int kStc2 = 0x0441;  // "Save as type:" / "Files of type:"
inline constexpr int kStc3 = 0x0442;  // "File name:"

// True with the chosen path in `ofn->file`; false when the user cancelled
// (CommDlgExtendedError 0) or the dialog failed (its code; with
// FNERR_BUFFERTOOSMALL the first unit of `file` holds the units needed).
bool get_open_file_name(OpenFileName* ofn);
bool get_save_file_name(OpenFileName* ofn);
// The calling thread's last error of the two calls above.
std::uint32_t comm_dlg_extended_error();

}  // namespace ostrel::platform::common_dialogs
