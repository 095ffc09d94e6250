// Message boxes and the common file dialogs, answered through XTest as a
// person at the console would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/platform/common_dialogs.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/window.hpp"
#include "support/window_fixture.hpp"

// Last: key symbols.
#include <X11/keysym.h>

namespace ostrel::platform::window {
namespace {

namespace cd = common_dialogs;
using testing::UiThread;
using testing::WindowTest;

// A modal call running on a thread of its own, as a program's main thread
// would run it, until it returns.
template <typename T>
class Modal {
 public:
  explicit Modal(std::function<T()> call) : thread_([this, call = std::move(call)] {
                                              result_ = call();
                                              done_ = true;
                                            }) {}
  // A test that failed half way leaves its dialogs open: they are answered
  // No or Cancel so that the call returns.
  ~Modal() {
    for (int i = 0; i < 300 && !done_.load(); ++i) {
      for (Hwnd d = find_window(u"#32770", nullptr); d != kNoWindow; d = kNoWindow) {
        post_message(d, kWmCommand, kIdCancel, 0);
        post_message(d, kWmCommand, kIdNo, 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.load(); }
  T result() {
    thread_.join();
    return result_;
  }

 private:
  std::atomic<bool> done_{false};
  T result_{};
  std::thread thread_;
};

class DialogsTest : public WindowTest {
 protected:
  // The dialog with this title, once it is up.
  Hwnd dialog(const char16_t* title) {
    Hwnd found = kNoWindow;
    EXPECT_TRUE(soon([&] {
      found = find_window(u"#32770", title);
      return found != kNoWindow && is_window_visible(found);
    })) << "no dialog appeared";
    return found;
  }
  void click_item(Hwnd dialog, int id) {
    const Hwnd item = get_dlg_item(dialog, id);
    ASSERT_NE(item, kNoWindow) << "no control " << id;
    click(item);
  }
  // A file below drive C: and its drive path.
  std::u16string make_file(const std::string& name) {
    const auto folder = drives::system_drive_folder() / "Users" / "alice";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name) << "{}";
    return u"C:\\Users\\alice\\" + std::u16string(name.begin(), name.end());
  }
};

TEST_F(DialogsTest, AMessageBoxReturnsTheButtonClickedAndKeepsItsOwnerDisabledMeanwhile) {
  Hwnd owner = kNoWindow;
  UiThread ui([&] {
    owner = testing::make_window(u"Owner", 300, 200);
    show_window(owner, kSwShow);
  });
  ASSERT_TRUE(ui.ready());
  struct Case {
    std::uint32_t type;
    int button;
  };
  for (const Case c : {Case{kMbOk, kIdOk}, Case{kMbYesNoCancel | kMbIconWarning, kIdNo},
                       Case{kMbYesNo | kMbIconQuestion, kIdYes}, Case{kMbRetryCancel | kMbIconError, kIdCancel},
                       Case{kMbAbortRetryIgnore, kIdIgnore}}) {
    Modal<int> box([&] {
      int answer = 0;
      ui.run([&] { answer = message_box(owner, u"Proceed with the change?", u"Question box", c.type); });
      return answer;
    });
    const Hwnd d = dialog(u"Question box");
    EXPECT_FALSE(is_window_enabled(owner)) << "the owner waits";
    EXPECT_NE(get_dlg_item(d, kMessageBoxTextId), kNoWindow);
    click_item(d, c.button);
    EXPECT_EQ(box.result(), c.button) << "type " << c.type;
    EXPECT_TRUE(is_window_enabled(owner));
  }
  // Enter takes the default button, Escape Cancel.
  {
    Modal<int> box([&] {
      int answer = 0;
      ui.run([&] { answer = message_box(kNoWindow, u"Second is the default", u"Keys", kMbYesNoCancel | kMbDefButton2); });
      return answer;
    });
    dialog(u"Keys");
    chord({XK_Return});
    EXPECT_EQ(box.result(), kIdNo);
  }
  {
    Modal<int> box([&] {
      int answer = 0;
      ui.run([&] { answer = message_box(kNoWindow, u"Leave?", u"Keys", kMbOkCancel); });
      return answer;
    });
    dialog(u"Keys");
    chord({XK_Escape});
    EXPECT_EQ(box.result(), kIdCancel);
  }
  std::uint32_t error = 0;
  ui.run([&] {
    EXPECT_EQ(message_box(kNoWindow, u"x", u"x", 7), 0);
    error = get_last_error();
  });
  EXPECT_EQ(error, kErrorInvalidMsgboxStyle);
}

// What a file dialog call gave back.
struct Chosen {
  bool ok = false;
  std::u16string path;
  std::u16string title;
  std::uint16_t offset = 0;
  std::uint16_t extension = 0;
  std::uint32_t filter_index = 0;
  std::uint32_t error = 0;
  char16_t first_unit = 0;
};

struct Ask {
  bool save = false;
  std::u16string initial;
  std::uint32_t flags = cd::kOfnNoChangeDir;
  std::uint32_t size = 32768;
  const char16_t* def_ext = nullptr;
  std::uint32_t struct_size = sizeof(cd::OpenFileName);
  const char16_t* initial_dir = nullptr;
};

std::unique_ptr<Modal<Chosen>> ask(UiThread& ui, Ask a) {
  return std::make_unique<Modal<Chosen>>([&ui, a] {
    Chosen out;
    ui.run([&] {
      std::vector<char16_t> buffer(a.size, u'\0');
      std::copy(a.initial.begin(), a.initial.end(), buffer.begin());
      std::vector<char16_t> title(260, u'\0');
      cd::OpenFileName ofn;
      ofn.struct_size = a.struct_size;
      ofn.title = a.save ? u"Export Ostrel Agent log bundle" : u"Select signed Ostrel provisioning file";
      ofn.filter = a.save ? u"ZIP archive (*.zip)\0*.zip\0All files (*.*)\0*.*\0"
                          : u"Ostrel provisioning JSON (*.json)\0*.json\0All files (*.*)\0*.*\0";
      ofn.filter_index = 1;
      ofn.file = buffer.data();
      ofn.max_file = a.size;
      ofn.file_title = title.data();
      ofn.max_file_title = 260;
      ofn.flags = a.flags;
      ofn.def_ext = a.def_ext;
      ofn.initial_dir = a.initial_dir;
      out.ok = a.save ? cd::get_save_file_name(&ofn) : cd::get_open_file_name(&ofn);
      out.error = cd::comm_dlg_extended_error();
      out.first_unit = buffer[0];
      if (out.ok) {
        out.path = buffer.data();
        out.title = title.data();
        out.offset = ofn.file_offset;
        out.extension = ofn.file_extension;
        out.filter_index = ofn.filter_index;
      }
    });
    return out;
  });
}

TEST_F(DialogsTest, TheOpenDialogReturnsThePathTypedIntoItAndChecksThatTheFileExists) {
  const std::u16string existing = make_file("provision.json");
  UiThread ui([] {});
  ASSERT_TRUE(ui.ready());
  const std::uint32_t must_exist = cd::kOfnFileMustExist | cd::kOfnPathMustExist | cd::kOfnNoChangeDir;
  {
    auto call = ask(ui, {false, u"", must_exist});
    const Hwnd d = dialog(u"Select signed Ostrel provisioning file");
    // A name that is not there: a warning, and the dialog stays.
    type("C:\\Users\\alice\\missing.json");
    chord({XK_Return});
    ASSERT_TRUE(soon([&] {
      const Hwnd top = find_window(u"#32770", u"Select signed Ostrel provisioning file");
      return top != d && top != kNoWindow && is_window_visible(top);
    })) << "a warning over the dialog";
    chord({XK_Return});
    ASSERT_TRUE(soon([&] { return find_window(u"#32770", u"Select signed Ostrel provisioning file") == d; }));
    EXPECT_FALSE(call->done());
    // The file switches to the second filter; then the path that exists.
    click_item(d, cd::kCmb1);
    click_item(d, cd::kEdt1);
    chord({XK_Control_L, XK_a});
    type("C:\\Users\\alice\\provision.json");
    click_item(d, kIdOk);
    const Chosen c = call->result();
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.path, existing);
    EXPECT_EQ(c.title, u"provision.json");
    EXPECT_EQ(c.offset, existing.size() - c.title.size());
    EXPECT_EQ(c.extension, existing.size() - 4);
    EXPECT_EQ(c.filter_index, 2u);
  }
  {
    auto call = ask(ui, {false, u"", must_exist});
    const Hwnd d = dialog(u"Select signed Ostrel provisioning file");
    click_item(d, kIdCancel);
    const Chosen c = call->result();
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.error, 0u) << "cancelled is no error";
  }
  {
    // The path does not fit the caller's buffer: the units it needs.
    auto call = ask(ui, {false, u"", must_exist, 10});
    dialog(u"Select signed Ostrel provisioning file");
    type("C:\\Users\\alice\\provision.json");
    chord({XK_Return});
    const Chosen c = call->result();
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.error, cd::kFnerrBufferTooSmall);
    EXPECT_EQ(c.first_unit, existing.size() + 1);
  }
  Ask wrong;
  wrong.struct_size = 12;
  EXPECT_EQ(ask(ui, wrong)->result().error, cd::kCderrStructSize);
  EXPECT_EQ(ask(ui, {false, u"bad|name.json"})->result().error, cd::kFnerrInvalidFilename);
}

TEST_F(DialogsTest, TheSaveDialogAsksBeforeAnExistingFileAndAddsTheDefaultExtension) {
  const std::u16string existing = make_file("logs.zip");
  UiThread ui([] {});
  ASSERT_TRUE(ui.ready());
  const std::uint32_t flags = cd::kOfnOverwritePrompt | cd::kOfnPathMustExist | cd::kOfnNoChangeDir;
  {
    auto call = ask(ui, {true, u"ostrel-agent-logs.zip", flags, 32768, u"zip"});
    const Hwnd d = dialog(u"Export Ostrel Agent log bundle");
    chord({XK_Control_L, XK_a});
    type("C:\\Users\\alice\\logs");
    chord({XK_Return});
    // No keeps the dialog; Yes takes the file.
    const Hwnd confirm = dialog(u"Confirm Save As");
    click_item(confirm, kIdNo);
    ASSERT_TRUE(soon([&] { return find_window(u"#32770", u"Confirm Save As") == kNoWindow; }));
    EXPECT_FALSE(call->done());
    click_item(d, kIdOk);
    click_item(dialog(u"Confirm Save As"), kIdYes);
    const Chosen c = call->result();
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.path, existing);
  }
  {
    Ask a{true, u"ostrel-agent-logs.zip", flags, 32768, u"zip"};
    a.initial_dir = u"C:\\Users\\alice";
    auto call = ask(ui, a);
    dialog(u"Export Ostrel Agent log bundle");
    chord({XK_Return});
    const Chosen c = call->result();
    ASSERT_TRUE(c.ok) << "a new file is not asked about";
    EXPECT_EQ(c.path, u"C:\\Users\\alice\\ostrel-agent-logs.zip") << "a name is in the initial folder";
  }
}

}  // namespace
}  // namespace ostrel::platform::window
