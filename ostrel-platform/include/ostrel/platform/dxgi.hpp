// Graphics adapters (CreateDXGIFactory1, IDXGIFactory1::EnumAdapters1,
// IDXGIAdapter1::GetDesc1). Values are plain handles that share one adapter
// record; any thread.
//
// Linux stand-in: the adapters are a list in "<host root>/dxgi/adapters",
// empty by default (set_adapters writes it). A factory reads the list once
// when it is created, as a DXGI factory keeps the adapters it saw then.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/platform/hresult.hpp"
#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform::dxgi {

// LUID: the adapter's identifier for this boot.
struct Luid {
  std::uint32_t low_part = 0;
  std::int32_t high_part = 0;
  friend bool operator==(const Luid&, const Luid&) = default;
};

// DXGI_ADAPTER_FLAG_SOFTWARE.
inline constexpr std::uint32_t kAdapterFlagSoftware = 2;

// DXGI_ADAPTER_DESC1 (the description as UTF-8).
struct AdapterDesc {
  std::string description;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  Luid adapter_luid;
  std::uint32_t flags = 0;
  friend bool operator==(const AdapterDesc&, const AdapterDesc&) = default;
};

class Adapter;
class Output;
// IDXGIAdapter1::EnumOutputs (dxgi_duplication.hpp).
Result<Output, HResult> enum_outputs(const Adapter& adapter, std::uint32_t index);

class Adapter {
 public:
  explicit Adapter(AdapterDesc desc);
  // GetDesc1 (and GetDesc, which answers the same here).
  Result<AdapterDesc, HResult> get_desc1() const;

 private:
  friend Result<Output, HResult> enum_outputs(const Adapter& adapter, std::uint32_t index);
  std::shared_ptr<const AdapterDesc> desc_;
};

class Factory {
 public:
  // CreateDXGIFactory1.
  static Result<Factory, HResult> create();
  // EnumAdapters1: kDxgiNotFound past the last adapter.
  Result<Adapter, HResult> enum_adapters1(std::uint32_t index) const;

 private:
  std::shared_ptr<const std::vector<AdapterDesc>> adapters_;
};

// The stand-in's list (tests and set-up scripts).
std::filesystem::path adapters_file();
std::vector<AdapterDesc> adapters();
Status<IoError> set_adapters(const std::vector<AdapterDesc>& list);

}  // namespace ostrel::platform::dxgi
