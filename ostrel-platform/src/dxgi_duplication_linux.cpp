#include "ostrel/platform/dxgi_duplication.hpp"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "d3d11_standin.hpp"
#include "display_standin.hpp"
#include "fault_points.hpp"
#include "ostrel/platform/performance_counter.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/tokens.hpp"
#include "x11_linux.hpp"

// Last: Xlib defines macros (Status, Bool) that clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

namespace ostrel::platform::dxgi {

namespace detail {

struct OutputState {
  std::size_t index = 0;
  Luid adapter;
  OutputDesc desc;
};

}  // namespace detail

namespace {

using namespace std::chrono_literals;

std::optional<HResult> injected(const char* call) {
  if (auto code = faults::take(call)) return static_cast<HResult>(*code);
  return std::nullopt;
}

std::atomic<std::uint32_t>& next_pointer_shape_size() {
  static std::atomic<std::uint32_t> size{0};
  return size;
}

std::int64_t qpc_now() {
  const auto now = query_performance_counter();
  return now && *now > 0 ? *now : 1;
}

// The input desktop of this process's session as the table has it now.
std::optional<std::u16string> session_input_desktop() {
  auto identity = tokens::current_process_identity();
  if (!identity) return std::nullopt;
  const sessions::SessionTable table = sessions::read_session_table();
  const sessions::Session* s = table.find(identity->token.session_id);
  if (s == nullptr) return std::nullopt;
  return s->input_desktop;
}

// The shared-memory image that is the desktop texture's memory. It outlives
// the duplication while a texture copy still points into it.
struct ShmImage {
  std::shared_ptr<x11::DisplayPtr> display;
  XImage* image = nullptr;
  XShmSegmentInfo info{};
  bool attached = false;

  ShmImage() { info.shmid = -1; info.shmaddr = reinterpret_cast<char*>(-1); }
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  ~ShmImage() {
    Display* d = display ? display->get() : nullptr;
    if (attached && d != nullptr && !x11::connection_lost(d)) XShmDetach(d, &info);
    if (image != nullptr) {
      image->data = nullptr;  // shared memory, not Xlib's to free
      XDestroyImage(image);
    }
    if (info.shmaddr != reinterpret_cast<char*>(-1)) ::shmdt(info.shmaddr);
  }
};

bool intersects(const XRectangle& r, const monitors::Rect& o) {
  const long left = std::max<long>(r.x, o.left);
  const long top = std::max<long>(r.y, o.top);
  const long right = std::min<long>(static_cast<long>(r.x) + r.width, o.right);
  const long bottom = std::min<long>(static_cast<long>(r.y) + r.height, o.bottom);
  return right > left && bottom > top;
}

}  // namespace

namespace detail {

struct DuplicationState {
  std::shared_ptr<x11::DisplayPtr> display;
  std::shared_ptr<ShmImage> shm;
  d3d11::Texture2D texture;
  monitors::Rect rect;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int screen_width = 0;
  int screen_height = 0;
  std::optional<std::u16string> desktop;
  Damage damage = 0;
  XserverRegion parts = 0;
  int damage_event = 0;
  int fixes_event = 0;

  bool lost = false;
  bool held = false;
  bool first = true;
  bool damaged = false;   // a DamageNotify not yet looked at
  bool dirty = false;     // the output's area changed since the last image
  bool shape_changed = true;
  std::optional<std::pair<int, int>> pointer;
  bool pointer_visible = false;
  std::vector<std::uint8_t> shape;  // of the held frame
  PointerShapeInfo shape_info;
  std::chrono::steady_clock::time_point desktop_checked{};

  DuplicationState() = default;
  DuplicationState(const DuplicationState&) = delete;
  DuplicationState& operator=(const DuplicationState&) = delete;
  ~DuplicationState() {
    Display* d = display ? display->get() : nullptr;
    if (d != nullptr && !x11::connection_lost(d)) {
      if (damage != 0) XDamageDestroy(d, damage);
      if (parts != 0) XFixesDestroyRegion(d, parts);
      XFlush(d);
    }
  }

  Display* x() const { return display->get(); }

  // Reads the events that arrived; false once the duplication is lost.
  bool pump() {
    Display* d = x();
    if (x11::connection_lost(d)) return false;
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == damage_event + XDamageNotify) {
        damaged = true;
      } else if (e.type == fixes_event + XFixesCursorNotify) {
        shape_changed = true;
      } else if (e.type == ConfigureNotify && e.xconfigure.window == DefaultRootWindow(d)) {
        if (e.xconfigure.width != screen_width || e.xconfigure.height != screen_height) return false;
      }
    }
    if (damaged) {
      damaged = false;
      XDamageSubtract(d, damage, None, parts);
      int count = 0;
      XRectangle* rects = XFixesFetchRegion(d, parts, &count);
      for (int i = 0; i < count && !dirty; ++i) dirty = intersects(rects[i], rect);
      if (rects != nullptr) XFree(rects);
    }
    return !x11::connection_lost(d);
  }

  // The pointer's position relative to the output, when it moved.
  bool pointer_moved() {
    Display* d = x();
    Window root_return = 0, child = 0;
    int root_x = 0, root_y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root_return, &child, &root_x, &root_y, &wx, &wy, &mask)) {
      return false;
    }
    const std::pair<int, int> now{root_x - rect.left, root_y - rect.top};
    const bool visible = root_x >= rect.left && root_x < rect.right && root_y >= rect.top && root_y < rect.bottom;
    const bool moved = !pointer || *pointer != now || visible != pointer_visible;
    pointer = now;
    pointer_visible = visible;
    return moved;
  }

  bool desktop_still_input() {
    const auto now = std::chrono::steady_clock::now();
    if (now - desktop_checked < 20ms) return true;
    desktop_checked = now;
    return session_input_desktop() == desktop;
  }

  // The X cursor as a 32-bit color shape.
  void read_shape(std::uint32_t forced_size) {
    shape.clear();
    shape_info = PointerShapeInfo{};
    if (forced_size > 0) {
      shape.assign(forced_size, 0);
      shape_info = PointerShapeInfo{kPointerShapeColor, 1, forced_size / 4, 4, 0, 0};
      return;
    }
    XFixesCursorImage* cursor = XFixesGetCursorImage(x());
    if (cursor == nullptr) return;
    shape_info = PointerShapeInfo{kPointerShapeColor, cursor->width, cursor->height,
                                  static_cast<std::uint32_t>(cursor->width) * 4u, cursor->xhot, cursor->yhot};
    shape.resize(static_cast<std::size_t>(cursor->width) * cursor->height * 4);
    for (std::size_t i = 0; i < static_cast<std::size_t>(cursor->width) * cursor->height; ++i) {
      const auto argb = static_cast<std::uint32_t>(cursor->pixels[i]);
      std::memcpy(shape.data() + 4 * i, &argb, 4);  // B, G, R, A in memory
    }
    XFree(cursor);
  }
};

}  // namespace detail

Result<d3d11::Texture2D, HResult> DesktopResource::texture() const {
  if (auto hr = injected("QueryInterface(ID3D11Texture2D)")) return fail(*hr);
  if (!texture_) return fail(hresult::kNoInterface);
  return *texture_;
}

DuplicationDesc OutputDuplication::get_desc() const {
  return DuplicationDesc{state_->width, state_->height, d3d11::kFormatB8G8R8A8Unorm, false};
}

Result<AcquiredFrame, HResult> OutputDuplication::acquire_next_frame(std::uint32_t timeout_ms) {
  detail::DuplicationState& s = *state_;
  if (auto hr = injected("IDXGIOutputDuplication::AcquireNextFrame")) {
    if (*hr == hresult::kDxgiAccessLost) s.lost = true;
    return fail(*hr);
  }
  if (s.lost) return fail(hresult::kDxgiAccessLost);
  if (s.held) return fail(hresult::kDxgiInvalidCall);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::uint32_t forced_shape = next_pointer_shape_size().exchange(0);
  for (;;) {
    if (!s.pump() || !s.desktop_still_input()) {
      s.lost = true;
      return fail(hresult::kDxgiAccessLost);
    }
    const bool image = s.first || s.dirty;
    const bool moved = s.pointer_moved();
    const bool shape = s.shape_changed || forced_shape > 0;
    if (image || moved || shape) {
      AcquiredFrame frame;
      const std::int64_t now = qpc_now();
      if (image) {
        if (!XShmGetImage(s.x(), DefaultRootWindow(s.x()), s.shm->image, s.rect.left, s.rect.top, AllPlanes)) {
          s.lost = x11::connection_lost(s.x());
          return fail(s.lost ? hresult::kDxgiAccessLost : hresult::kFail);
        }
        s.first = false;
        s.dirty = false;
        frame.info.last_present_time = now;
        frame.info.accumulated_frames = 1;
      }
      if (moved || shape) frame.info.last_mouse_update_time = now;
      if (s.pointer) {
        frame.info.pointer_x = s.pointer->first;
        frame.info.pointer_y = s.pointer->second;
      }
      frame.info.pointer_visible = s.pointer_visible;
      if (shape) {
        s.read_shape(forced_shape);
        s.shape_changed = false;
        frame.info.pointer_shape_buffer_size = static_cast<std::uint32_t>(s.shape.size());
      } else {
        s.shape.clear();
      }
      DesktopResource resource;
      resource.texture_ = s.texture;
      frame.resource = std::move(resource);
      s.held = true;
      return frame;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0ns) return fail(hresult::kDxgiWaitTimeout);
    // The pointer is looked at every 10 ms; damage wakes the wait at once.
    pollfd p{ConnectionNumber(s.x()), POLLIN, 0};
    const auto slice = std::min<std::chrono::nanoseconds>(left, 10ms);
    (void)::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
  }
}

HResult OutputDuplication::release_frame() {
  if (auto hr = injected("IDXGIOutputDuplication::ReleaseFrame")) return *hr;
  if (!state_->held) return hresult::kDxgiInvalidCall;
  state_->held = false;
  return hresult::kOk;
}

HResult OutputDuplication::get_frame_pointer_shape(std::span<std::uint8_t> buffer, std::uint32_t* required,
                                                   PointerShapeInfo* info) {
  if (auto hr = injected("IDXGIOutputDuplication::GetFramePointerShape")) return *hr;
  detail::DuplicationState& s = *state_;
  if (!s.held || required == nullptr || info == nullptr) return hresult::kDxgiInvalidCall;
  *required = static_cast<std::uint32_t>(s.shape.size());
  if (buffer.size() < s.shape.size()) return hresult::kDxgiMoreData;
  std::copy(s.shape.begin(), s.shape.end(), buffer.begin());
  *info = s.shape_info;
  return hresult::kOk;
}

Result<OutputDuplication, HResult> Output1::duplicate_output(const d3d11::Device& device) const {
  if (auto hr = injected("IDXGIOutput1::DuplicateOutput")) return fail(*hr);
  auto adapter = device.get_adapter();
  if (!adapter) return fail(adapter.error());
  auto adapter_desc = adapter->get_desc1();
  if (!adapter_desc || adapter_desc->adapter_luid != state_->adapter) return fail(hresult::kInvalidArg);

  auto desktop = session_input_desktop();
  const std::string name = x11::process_session_display();
  if (!desktop || name.empty()) return fail(hresult::kAccessDenied);
  auto display = std::make_shared<x11::DisplayPtr>(x11::open_display(name));
  if (!*display) return fail(hresult::kAccessDenied);
  Display* d = display->get();

  const monitors::Rect& r = state_->desc.desktop_coordinates;
  const std::int64_t w = std::int64_t{r.right} - r.left;
  const std::int64_t h = std::int64_t{r.bottom} - r.top;
  const int scr = DefaultScreen(d);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  Bool pixmaps = False;
  if (w <= 0 || h <= 0 || r.left < 0 || r.top < 0 || r.right > DisplayWidth(d, scr) ||
      r.bottom > DisplayHeight(d, scr) || !XShmQueryVersion(d, &major, &minor, &pixmaps) ||
      !XFixesQueryExtension(d, &event_base, &error_base)) {
    return fail(hresult::kDxgiUnsupported);
  }
  auto state = std::make_shared<detail::DuplicationState>();
  state->display = display;
  state->fixes_event = event_base;
  if (!XDamageQueryExtension(d, &state->damage_event, &error_base)) return fail(hresult::kDxgiUnsupported);
  Visual* visual = DefaultVisual(d, scr);
  const int depth = DefaultDepth(d, scr);
  if (depth != 24 && depth != 32) return fail(hresult::kDxgiUnsupported);

  auto shm = std::make_shared<ShmImage>();
  shm->display = display;
  shm->image = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm->info,
                               static_cast<unsigned>(w), static_cast<unsigned>(h));
  if (shm->image == nullptr || shm->image->bits_per_pixel != 32 || shm->image->byte_order != LSBFirst ||
      shm->image->bytes_per_line != 4 * w) {
    return fail(hresult::kDxgiUnsupported);
  }
  shm->info.shmid = ::shmget(IPC_PRIVATE, static_cast<std::size_t>(shm->image->bytes_per_line) * h, IPC_CREAT | 0600);
  if (shm->info.shmid < 0) return fail(hresult::kOutOfMemory);
  shm->info.shmaddr = static_cast<char*>(::shmat(shm->info.shmid, nullptr, 0));
  if (shm->info.shmaddr == reinterpret_cast<char*>(-1)) {
    ::shmctl(shm->info.shmid, IPC_RMID, nullptr);
    return fail(hresult::kOutOfMemory);
  }
  shm->image->data = shm->info.shmaddr;
  shm->info.readOnly = False;
  shm->attached = XShmAttach(d, &shm->info) != 0;
  XSync(d, False);
  // Freed once both sides have detached.
  ::shmctl(shm->info.shmid, IPC_RMID, nullptr);
  if (!shm->attached || x11::connection_lost(d)) return fail(hresult::kDxgiUnsupported);

  const Window root = DefaultRootWindow(d);
  state->shm = shm;
  state->rect = r;
  state->width = static_cast<std::uint32_t>(w);
  state->height = static_cast<std::uint32_t>(h);
  state->screen_width = DisplayWidth(d, scr);
  state->screen_height = DisplayHeight(d, scr);
  state->desktop = std::move(desktop);
  state->damage = XDamageCreate(d, root, XDamageReportNonEmpty);
  state->parts = XFixesCreateRegion(d, nullptr, 0);
  XFixesSelectCursorInput(d, root, XFixesDisplayCursorNotifyMask);
  XSelectInput(d, root, StructureNotifyMask);
  XSync(d, False);
  state->desktop_checked = std::chrono::steady_clock::now();

  d3d11::Texture2DDesc desc;
  desc.width = state->width;
  desc.height = state->height;
  desc.format = d3d11::kFormatB8G8R8A8Unorm;
  desc.usage = d3d11::kUsageDefault;
  desc.bind_flags = d3d11::kBindShaderResource | d3d11::kBindRenderTarget;
  state->texture = d3d11::detail::StandinAccess::wrap_external(
      device, desc, reinterpret_cast<std::uint8_t*>(shm->info.shmaddr), shm);
  OutputDuplication duplication;
  duplication.state_ = std::move(state);
  return duplication;
}

Result<OutputDesc, HResult> Output::get_desc() const {
  if (auto hr = injected("IDXGIOutput::GetDesc")) return fail(*hr);
  return state_->desc;
}

Result<Output1, HResult> Output::query_output1() const {
  if (auto hr = injected("QueryInterface(IDXGIOutput1)")) return fail(*hr);
  Output1 o;
  o.state_ = state_;
  return o;
}

Result<Output, HResult> enum_outputs(const Adapter& adapter, std::uint32_t index) {
  if (auto hr = injected("IDXGIAdapter1::EnumOutputs")) return fail(*hr);
  const auto drives = display_standin::display_adapter();
  if (!drives || drives->adapter_luid != adapter.desc_->adapter_luid) return fail(hresult::kDxgiNotFound);
  const auto list = display_standin::session_monitors();
  if (!list || index >= list->size()) return fail(hresult::kDxgiNotFound);
  auto state = std::make_shared<detail::OutputState>();
  state->index = index;
  state->adapter = drives->adapter_luid;
  const std::u16string device = display_standin::device_name(index);
  std::copy_n(device.begin(), std::min<std::size_t>(device.size(), 31), state->desc.device_name.begin());
  state->desc.desktop_coordinates = (*list)[index].monitor;
  state->desc.attached_to_desktop = true;
  Output output;
  output.state_ = std::move(state);
  return output;
}

void set_next_pointer_shape_size(std::uint32_t bytes) { next_pointer_shape_size().store(bytes); }

}  // namespace ostrel::platform::dxgi
