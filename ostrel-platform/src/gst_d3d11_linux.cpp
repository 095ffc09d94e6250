#include "ostrel/platform/gst_d3d11.hpp"

#include <mutex>
#include <new>

#include "fault_points.hpp"

namespace ostrel::platform::gst_d3d11 {
namespace {

bool injected(const char* call) { return faults::take(call).has_value(); }

std::int64_t luid_value(const dxgi::Luid& luid) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(luid.high_part)) << 32) |
                                   luid.low_part);
}

// --- GstD3D11Device ---

struct StandinDevice {
  GstObject parent;
  d3d11::Device* device;
};
struct StandinDeviceClass {
  GstObjectClass parent_class;
};

void device_finalize(GObject* object) {
  auto* self = reinterpret_cast<StandinDevice*>(object);
  delete self->device;
  self->device = nullptr;
  GObjectClass* parent = G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)));
  parent->finalize(object);
}

void device_class_init(gpointer klass, gpointer) { G_OBJECT_CLASS(klass)->finalize = device_finalize; }

void device_instance_init(GTypeInstance* instance, gpointer) {
  reinterpret_cast<StandinDevice*>(instance)->device = nullptr;
}

GType device_type() {
  static GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(StandinDeviceClass);
    info.class_init = device_class_init;
    info.instance_size = sizeof(StandinDevice);
    info.instance_init = device_instance_init;
    return g_type_register_static(GST_TYPE_OBJECT, "GstD3D11Device", &info, GTypeFlags(0));
  }();
  return type;
}

// --- D3D11Memory and its allocator ---

struct StandinMemory {
  GstMemory mem;
  d3d11::Texture2D* texture;
  GstObject* device;
  gpointer user_data;
  GDestroyNotify notify;
};

struct StandinAllocator {
  GstAllocator parent;
};
struct StandinAllocatorClass {
  GstAllocatorClass parent_class;
};

GstMemory* allocator_alloc(GstAllocator*, gsize, GstAllocationParams*) { return nullptr; }

void allocator_free(GstAllocator*, GstMemory* memory) {
  auto* m = reinterpret_cast<StandinMemory*>(memory);
  if (m->notify != nullptr) m->notify(m->user_data);
  delete m->texture;
  if (m->device != nullptr) gst_object_unref(m->device);
  g_free(m);
}

gpointer memory_map(GstMemory*, gsize, GstMapFlags) { return nullptr; }
void memory_unmap(GstMemory*) {}
GstMemory* memory_share(GstMemory*, gssize, gssize) { return nullptr; }

void allocator_class_init(gpointer klass, gpointer) {
  auto* allocator_class = GST_ALLOCATOR_CLASS(klass);
  allocator_class->alloc = allocator_alloc;
  allocator_class->free = allocator_free;
}

void allocator_instance_init(GTypeInstance* instance, gpointer) {
  auto* allocator = reinterpret_cast<GstAllocator*>(instance);
  allocator->mem_type = kMemoryName;
  allocator->mem_map = memory_map;
  allocator->mem_unmap = memory_unmap;
  allocator->mem_share = memory_share;
  GST_OBJECT_FLAG_SET(allocator, GST_ALLOCATOR_FLAG_CUSTOM_ALLOC);
}

GType allocator_type() {
  static GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(StandinAllocatorClass);
    info.class_init = allocator_class_init;
    info.instance_size = sizeof(StandinAllocator);
    info.instance_init = allocator_instance_init;
    return g_type_register_static(GST_TYPE_ALLOCATOR, "GstD3D11Allocator", &info, GTypeFlags(0));
  }();
  return type;
}

// The default allocator, made once and kept for the process.
GstAllocator* default_allocator() {
  static GstAllocator* allocator = [] {
    auto* a = static_cast<GstAllocator*>(g_object_new(allocator_type(), nullptr));
    gst_object_ref_sink(a);
    return a;
  }();
  return allocator;
}

}  // namespace

GstObject* device_new_wrapped(const d3d11::Device& device) {
  if (injected("gst_d3d11_device_new_wrapped")) return nullptr;
  auto* self = static_cast<StandinDevice*>(g_object_new(device_type(), nullptr));
  self->device = new d3d11::Device(device);
  gst_object_ref_sink(self);
  return GST_OBJECT(self);
}

bool is_device(GstObject* object) {
  return object != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(object, device_type());
}

std::optional<d3d11::Device> device_handle(GstObject* device) {
  if (!is_device(device)) return std::nullopt;
  const auto* self = reinterpret_cast<StandinDevice*>(device);
  if (self->device == nullptr) return std::nullopt;
  return *self->device;
}

GstContext* context_new(GstObject* device) {
  if (injected("gst_d3d11_context_new")) return nullptr;
  auto handle = device_handle(device);
  if (!handle) return nullptr;
  std::int64_t luid = 0;
  if (auto adapter = handle->get_adapter()) {
    if (auto desc = adapter->get_desc1()) luid = luid_value(desc->adapter_luid);
  }
  GstContext* context = gst_context_new(kDeviceHandleContextType, TRUE);
  GstStructure* s = gst_context_writable_structure(context);
  gst_structure_set(s, "device", device_type(), device, "adapter-luid", G_TYPE_INT64, static_cast<gint64>(luid),
                    nullptr);
  return context;
}

GstObject* context_device(GstContext* context) {
  if (context == nullptr || g_strcmp0(gst_context_get_context_type(context), kDeviceHandleContextType) != 0) {
    return nullptr;
  }
  GstObject* device = nullptr;
  const GstStructure* s = gst_context_get_structure(context);
  if (!gst_structure_get(s, "device", device_type(), &device, nullptr)) return nullptr;
  return device;
}

GstMemory* allocator_alloc_wrapped(GstObject* device, const d3d11::Texture2D& texture, std::size_t size,
                                   gpointer user_data, GDestroyNotify notify) {
  if (injected("gst_d3d11_allocator_alloc_wrapped")) return nullptr;
  if (!is_device(device) || size == 0) return nullptr;
  auto* m = static_cast<StandinMemory*>(g_malloc0(sizeof(StandinMemory)));
  gst_memory_init(&m->mem, GstMemoryFlags(GST_MEMORY_FLAG_NO_SHARE | GST_MEMORY_FLAG_NOT_MAPPABLE),
                  default_allocator(), nullptr, size, 0, 0, size);
  m->texture = new d3d11::Texture2D(texture);
  m->device = GST_OBJECT(gst_object_ref(device));
  m->user_data = user_data;
  m->notify = notify;
  return &m->mem;
}

bool is_d3d11_memory(GstMemory* memory) {
  return memory != nullptr && memory->allocator != nullptr &&
         G_TYPE_CHECK_INSTANCE_TYPE(memory->allocator, allocator_type());
}

std::optional<d3d11::Texture2D> memory_texture(GstMemory* memory) {
  if (!is_d3d11_memory(memory)) return std::nullopt;
  return *reinterpret_cast<StandinMemory*>(memory)->texture;
}

GstObject* memory_device(GstMemory* memory) {
  if (!is_d3d11_memory(memory)) return nullptr;
  return reinterpret_cast<StandinMemory*>(memory)->device;
}

}  // namespace ostrel::platform::gst_d3d11
