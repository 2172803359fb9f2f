#include "netbridge/startup.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <plist/plist.h>
#include <sys/socket.h>
#include <vector>

namespace orq {
namespace {

bool receiveExactly(int fd, std::uint8_t* into, size_t size) {
  while (size) {
    ssize_t rc = recv(fd, into, size, 0);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    into += rc;
    size -= static_cast<size_t>(rc);
  }
  return true;
}

}  // namespace

bool parseOwnerId(const char* text, std::uint32_t minimum, std::uint32_t* value) {
  // Whole decimal digits only: strtoul alone would take an empty string as 0
  // and a leading minus sign as a wrapped large number.
  if (!text || *text == '\0') return false;
  for (const char* p = text; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = strtoull(text, &end, 10);
  if (errno || *end != '\0' || parsed > UINT32_MAX || parsed < minimum) return false;
  *value = static_cast<std::uint32_t>(parsed);
  return true;
}

xpc_object_t parseNetwork(const std::uint8_t* bytes, size_t length) {
  if (!bytes || length == 0 || length > kMaxDescription) return nullptr;
  plist_t parsed = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(bytes), static_cast<std::uint32_t>(length), &parsed);
  if (!parsed) return nullptr;
  std::unique_ptr<void, decltype(&plist_free)> parsedOwner(parsed, plist_free);
  if (plist_get_node_type(parsed) != PLIST_DICT || plist_dict_get_size(parsed) == 0) return nullptr;
  // The reader aborts the process when it is asked for a dictionary key that
  // holds a NUL byte, which a binary property list can encode. Written out as
  // XML and read back, every key ends at its first NUL, as a C-string key of
  // an XPC dictionary would anyway.
  char* xml = nullptr;
  std::uint32_t xmlLength = 0;
  plist_to_xml(parsed, &xml, &xmlLength);
  if (!xml) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(xml, xmlLength, &root);
  free(xml);
  if (!root) return nullptr;
  std::unique_ptr<void, decltype(&plist_free)> owner(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT || plist_dict_get_size(root) == 0) return nullptr;
  xpc_object_t network = xpc_dictionary_create(nullptr, nullptr, 0);
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root, &it);
  bool ok = it != nullptr;
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    if (!ok) break;
    plist_dict_next_item(root, it, &key, &value);
    if (!key || !value) {
      free(key);
      break;
    }
    if (plist_get_node_type(value) != PLIST_DATA) {
      free(key);
      ok = false;
      break;
    }
    std::uint64_t size = 0;
    const char* data = plist_get_data_ptr(value, &size);
    xpc_dictionary_set_data(network, key, data, size);
    free(key);
  }
  free(it);
  if (!ok) {
    xpc_release(network);
    return nullptr;
  }
  return network;
}

xpc_object_t readNetwork(int fd) {
  std::uint8_t prefix[4];
  if (!receiveExactly(fd, prefix, sizeof prefix)) return nullptr;
  std::uint32_t length = std::uint32_t(prefix[0]) << 24 | std::uint32_t(prefix[1]) << 16 |
                         std::uint32_t(prefix[2]) << 8 | prefix[3];
  if (length < 1 || length > kMaxDescription) return nullptr;
  std::vector<std::uint8_t> bytes(length);
  if (!receiveExactly(fd, bytes.data(), length)) return nullptr;
  return parseNetwork(bytes.data(), length);
}

}  // namespace orq
