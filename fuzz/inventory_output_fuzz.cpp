// The inventory helper's standard output as the collection reads it: the
// document reader, the merge of Windows Installer products (one product and
// a failed enumeration) and the size cut, on any bytes.
#include "fuzz_support.hpp"
#include "reports/device_inventory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace di = ostrel::core::device_inventory;
  namespace json = ostrel::core::json;
  auto document = di::read_inventory_output(ostrel::fuzz::as_text(data, size));
  if (!document) return 0;
  json::Value failed = *document;
  di::merge_msi_products(failed, ostrel::Result<di::MsiProducts, std::string>(ostrel::fail(std::string("cancelled"))));
  di::MsiProducts products;
  products.items.push_back(json::Object{{"category", "msi"}, {"product_code", "{ABC}"}});
  di::merge_msi_products(*document, products);
  (void)di::bound_inventory_items(*document);
  (void)di::bound_inventory_items(failed);
  return 0;
}
