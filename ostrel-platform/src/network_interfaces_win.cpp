#include "ostrel/platform/network_interfaces.hpp"

// The interface rows are declared only after the IP helper's socket types.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>

#include <iphlpapi.h>

#include <memory>

#include "win32.hpp"

namespace ostrel::platform {
namespace {

InterfaceTableError table_error(DWORD code, std::string_view call) {
  return InterfaceTableError{code, std::string(call) + ": " + IoError::from_win32(code).message};
}

struct MibTableFree {
  void operator()(MIB_IF_TABLE2* table) const { ::FreeMibTable(table); }
};

// The NUL-terminated text of a fixed field (a full field has no NUL).
template <std::size_t N>
std::u16string field_text(const WCHAR (&field)[N]) {
  std::size_t n = 0;
  while (n < N && field[n] != L'\0') ++n;
  return win32::units(std::wstring_view(field, n));
}

}  // namespace

Result<std::vector<InterfaceRow>, InterfaceTableError> read_interface_table() {
  MIB_IF_TABLE2* raw = nullptr;
  if (const DWORD rc = ::GetIfTable2(&raw); rc != NO_ERROR) return fail(table_error(rc, "GetIfTable2"));
  const std::unique_ptr<MIB_IF_TABLE2, MibTableFree> table(raw);
  if (table == nullptr) return fail(table_error(ERROR_GEN_FAILURE, "GetIfTable2"));
  std::vector<InterfaceRow> rows;
  rows.reserve(table->NumEntries);
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& mib = table->Table[i];
    InterfaceRow row;
    row.index = mib.InterfaceIndex;
    wchar_t name[NDIS_IF_MAX_STRING_SIZE + 1] = {};
    if (const DWORD rc = ::ConvertInterfaceLuidToNameW(&mib.InterfaceLuid, name, std::size(name)); rc != NO_ERROR) {
      return fail(table_error(rc, "ConvertInterfaceLuidToNameW"));
    }
    row.name = field_text(name);
    row.alias = field_text(mib.Alias);
    row.type = mib.Type;
    row.oper_status = static_cast<InterfaceOperStatus>(mib.OperStatus);
    row.receive_link_speed = mib.ReceiveLinkSpeed;
    row.transmit_link_speed = mib.TransmitLinkSpeed;
    row.in_octets = mib.InOctets;
    row.in_ucast_packets = mib.InUcastPkts;
    row.in_errors = mib.InErrors;
    row.in_discards = mib.InDiscards;
    row.out_octets = mib.OutOctets;
    row.out_ucast_packets = mib.OutUcastPkts;
    row.out_errors = mib.OutErrors;
    row.out_discards = mib.OutDiscards;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace ostrel::platform
