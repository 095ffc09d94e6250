#include "ostrel/platform/dxgi.hpp"

#include <cstdio>
#include <sstream>

#include "fault_points.hpp"
#include "ostrel/platform/host_root.hpp"
#include "standin_text_file.hpp"

namespace ostrel::platform::dxgi {

// One adapter per line: "<luid low, hex> <luid high> <vendor, hex> <device,
// hex> <flags> <description to the end of the line>".

std::filesystem::path adapters_file() { return host_root() / "dxgi" / "adapters"; }

std::vector<AdapterDesc> adapters() {
  std::vector<AdapterDesc> list;
  // An adapter list that cannot be read lists no adapter.
  const auto text = standin::read_text_or_nothing(adapters_file());
  if (!text) return list;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    unsigned low = 0, vendor = 0, device = 0, flags = 0;
    int high = 0, used = 0;
    if (std::sscanf(line.c_str(), "%x %d %x %x %u %n", &low, &high, &vendor, &device, &flags, &used) < 5) continue;
    AdapterDesc d;
    d.adapter_luid = Luid{low, high};
    d.vendor_id = vendor;
    d.device_id = device;
    d.flags = flags;
    d.description = line.substr(static_cast<std::size_t>(used));
    list.push_back(std::move(d));
  }
  return list;
}

Status<IoError> set_adapters(const std::vector<AdapterDesc>& list) {
  std::string text;
  for (const AdapterDesc& d : list) {
    char head[96];
    std::snprintf(head, sizeof head, "%x %d %x %x %u ", d.adapter_luid.low_part, d.adapter_luid.high_part,
                  d.vendor_id, d.device_id, d.flags);
    text += head;
    text += d.description.substr(0, d.description.find('\n'));
    text += '\n';
  }
  return standin::write_text(adapters_file(), text);
}

Adapter::Adapter(AdapterDesc desc) : desc_(std::make_shared<const AdapterDesc>(std::move(desc))) {}

Result<AdapterDesc, HResult> Adapter::get_desc1() const {
  if (auto code = faults::take("IDXGIAdapter1::GetDesc1")) return fail(static_cast<HResult>(*code));
  return *desc_;
}

Result<Factory, HResult> Factory::create() {
  if (auto code = faults::take("CreateDXGIFactory1")) return fail(static_cast<HResult>(*code));
  Factory f;
  f.adapters_ = std::make_shared<const std::vector<AdapterDesc>>(adapters());
  return f;
}

Result<Adapter, HResult> Factory::enum_adapters1(std::uint32_t index) const {
  if (auto code = faults::take("IDXGIFactory1::EnumAdapters1")) return fail(static_cast<HResult>(*code));
  if (index >= adapters_->size()) return fail(hresult::kDxgiNotFound);
  return Adapter((*adapters_)[index]);
}

}  // namespace ostrel::platform::dxgi
