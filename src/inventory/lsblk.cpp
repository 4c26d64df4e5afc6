/*
 * Decodes JSON text into a tree of LsblkDevice values, or into a single error text.
 * parseLsblkOutput parses the document and passes its device list to decodeDevices, which calls
 * decodeDevice for each element, which calls decodeDevices again for the children, so the two walk
 * the tree depth first. A member of the wrong kind throws DecodeError from any level.
 * parseLsblkOutput catches that and the JSON library's exceptions and returns a failure, so
 * devices decoded before the fault are dropped.
 */
#include "inventory/lsblk.h"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace inventory {
namespace {

// The JSON number grammar (RFC 8259, section 6), nothing around it.
bool isJsonNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading 0 is the whole integer part: "0.5" goes on to the fraction, while "007" stops at
  // index 1 and fails the length check at the end.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

struct DecodeError {
  std::string message;
};

std::string textMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    throw DecodeError{std::string("lsblk: member \"") + key + "\" is a " + it->type_name() +
                      ", not a string"};
  }
  return it->get<std::string>();
}

std::string sizeMember(const nlohmann::json& obj) {
  auto it = obj.find("size");
  if (it == obj.end() || it->is_null()) return {};
  // Reading by signedness keeps the digits exact over both 64-bit ranges; a signed read would
  // garble sizes above the int64 maximum.
  if (it->is_number_integer()) {
    return it->is_number_unsigned() ? std::to_string(it->get<std::uint64_t>())
                                    : std::to_string(it->get<std::int64_t>());
  }
  if (it->is_number()) return it->dump();
  // A string is checked but kept as written, so "1e3" stays "1e3"; an empty string is no number
  // and throws.
  if (it->is_string() && isJsonNumber(it->get_ref<const std::string&>())) {
    return it->get<std::string>();
  }
  throw DecodeError{"lsblk: member \"size\" is not a number: " + it->dump()};
}

// Device stacks (disk, partition, crypt, LVM, ...) are a few levels deep; the decoder recurses
// once per level, so a document nested beyond this is refused before the stack runs out.
constexpr int kMaxDepth = 64;

std::vector<LsblkDevice> decodeDevices(const nlohmann::json& list, const char* key, int depth);

LsblkDevice decodeDevice(const nlohmann::json& node, int depth) {
  LsblkDevice d;
  // A null element still takes a place in the list, as a device with all members empty.
  if (node.is_null()) return d;
  if (!node.is_object()) {
    throw DecodeError{std::string("lsblk: device is a ") + node.type_name() + ", not an object"};
  }
  d.name = textMember(node, "name");
  d.type = textMember(node, "type");
  d.tran = textMember(node, "tran");
  d.vendor = textMember(node, "vendor");
  d.model = textMember(node, "model");
  d.serial = textMember(node, "serial");
  d.size = sizeMember(node);
  if (auto it = node.find("children"); it != node.end())
    d.children = decodeDevices(*it, "children", depth + 1);
  return d;
}

std::vector<LsblkDevice> decodeDevices(const nlohmann::json& list, const char* key, int depth) {
  std::vector<LsblkDevice> out;
  // Null passes before the depth check, so it is accepted at any level. "blockdevices" is level 1;
  // a list at level 64 decodes, and one at level 65 throws even when empty.
  if (list.is_null()) return out;
  if (depth > kMaxDepth) {
    throw DecodeError{"lsblk: devices nested more than " + std::to_string(kMaxDepth) +
                      " levels deep"};
  }
  if (!list.is_array()) {
    throw DecodeError{std::string("lsblk: member \"") + key + "\" is a " + list.type_name() +
                      ", not an array"};
  }
  for (const auto& node : list) out.push_back(decodeDevice(node, depth));
  return out;
}

}  // namespace

exec::Result<std::vector<LsblkDevice>> parseLsblkOutput(std::string_view text) {
  using R = exec::Result<std::vector<LsblkDevice>>;
  try {
    nlohmann::json doc = nlohmann::json::parse(text);
    // A bare null document, like one without "blockdevices", means no devices; empty text is a
    // parse error and fails.
    if (doc.is_null()) return R::success({});
    if (!doc.is_object()) {
      return R::failure(std::string("lsblk: document is a ") + doc.type_name() + ", not an object");
    }
    auto it = doc.find("blockdevices");
    if (it == doc.end()) return R::success({});
    return R::success(decodeDevices(*it, "blockdevices", 1));
  } catch (const nlohmann::json::exception& e) {
    return R::failure(e.what());
  } catch (const DecodeError& e) {
    return R::failure(e.message);
  }
}

}  // namespace inventory
