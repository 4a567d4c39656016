// Feeds arbitrary bytes to the JSON parser and checks what must always hold:
// validate agrees with decode, a decoded tree keeps its invariants, and both
// encoded forms parse back to the same document.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/json.h"

namespace {

void _require(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // adds the terminator

  JsonTree root(zv_json_decode(text.c_str()));
  _require(zv_json_validate(text.c_str()) == (root ? 1 : 0));

  if (root) {
    char message[256];
    _require(zv_json_check(root.get(), message) == 1);
    JsonText compact(zv_json_encode(root.get()));
    JsonText indented(zv_json_stringify(root.get(), "  "));
    _require(compact && indented);
    // Numbers are written with 16 digits, so compare the re-read forms with
    // each other rather than with the input.
    JsonTree from_compact(zv_json_decode(compact.get()));
    JsonTree from_indented(zv_json_decode(indented.get()));
    _require(from_compact && from_indented);
    JsonText again_compact(zv_json_encode(from_compact.get()));
    JsonText again_indented(zv_json_encode(from_indented.get()));
    _require(strcmp(again_compact.get(), again_indented.get()) == 0);
  }

  // Any bytes escape into a string literal that parses back to one string.
  JsonText literal(zv_json_encode_string(text.data(), static_cast<unsigned long>(size)));
  _require(literal != nullptr);
  JsonTree string_node(zv_json_decode(literal.get()));
  _require(string_node && string_node->tag == JSON_STRING);
  return 0;
}
