/*
 * Implements a reference-counted dictionary from text keys to a bool, an unsigned integer or a
 * byte string. A new dictionary starts with one reference, and the release that drops the last one
 * deletes it. Getters answer a missing key or a value of another type with false, 0 or null. Only
 * the count is atomic: threads that share a dictionary must order their access to its entries
 * themselves.
 */
#include "xpc/xpc.h"

#include <atomic>
#include <map>
#include <string>
#include <variant>
#include <vector>

struct xpc_object_s {
  std::atomic<int> references{1};
  // The transparent std::less<> lets find compare a C string directly, without building a
  // std::string.
  std::map<std::string, std::variant<bool, std::uint64_t, std::vector<std::uint8_t>>, std::less<>> entries;
};

xpc_object_t xpc_dictionary_create(const char* const* keys, const xpc_object_t* values, size_t count) {
  auto* dictionary = new xpc_object_s;
  // Nested objects are not part of the subset; only empty dictionaries are made.
  (void)keys;
  (void)values;
  (void)count;
  return dictionary;
}

xpc_object_t xpc_retain(xpc_object_t object) {
  if (object) object->references.fetch_add(1, std::memory_order_relaxed);
  return object;
}

void xpc_release(xpc_object_t object) {
  // fetch_sub returns the count before the decrement, so 1 marks the last owner. Acquire-release
  // ordering makes other owners' earlier writes visible before the delete.
  if (object && object->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

void xpc_dictionary_set_bool(xpc_object_t dictionary, const char* key, bool value) {
  // Setting a key again replaces its value and its type: after a uint64 is stored under the same
  // key, xpc_dictionary_get_bool returns false.
  dictionary->entries.insert_or_assign(key, value);
}

void xpc_dictionary_set_uint64(xpc_object_t dictionary, const char* key, std::uint64_t value) {
  dictionary->entries.insert_or_assign(key, value);
}

void xpc_dictionary_set_data(xpc_object_t dictionary, const char* key, const void* bytes, size_t length) {
  const auto* begin = static_cast<const std::uint8_t*>(bytes);
  dictionary->entries.insert_or_assign(key, std::vector<std::uint8_t>(begin, begin + length));
}

bool xpc_dictionary_get_bool(xpc_object_t dictionary, const char* key) {
  auto it = dictionary->entries.find(key);
  return it != dictionary->entries.end() && std::holds_alternative<bool>(it->second) &&
         std::get<bool>(it->second);
}

std::uint64_t xpc_dictionary_get_uint64(xpc_object_t dictionary, const char* key) {
  auto it = dictionary->entries.find(key);
  if (it == dictionary->entries.end() || !std::holds_alternative<std::uint64_t>(it->second)) return 0;
  return std::get<std::uint64_t>(it->second);
}

const void* xpc_dictionary_get_data(xpc_object_t dictionary, const char* key, size_t* length) {
  auto it = dictionary->entries.find(key);
  if (it == dictionary->entries.end() || !std::holds_alternative<std::vector<std::uint8_t>>(it->second)) {
    if (length) *length = 0;
    return nullptr;
  }
  const auto& bytes = std::get<std::vector<std::uint8_t>>(it->second);
  if (length) *length = bytes.size();
  // Points into the entry itself: valid until this key is set again or the dictionary is freed.
  // Setting other keys does not move it.
  return bytes.data();
}

size_t xpc_dictionary_get_count(xpc_object_t dictionary) {
  // Counts entries of every type, so it can exceed the number that xpc_dictionary_apply_data
  // visits.
  return dictionary->entries.size();
}

bool xpc_dictionary_apply_data(xpc_object_t dictionary,
                               bool (*visit)(void*, const char*, const void*, size_t), void* context) {
  // Visits byte strings in key order and skips other types; the visitor must not change the
  // dictionary.
  for (const auto& [key, value] : dictionary->entries) {
    if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value))
      if (!visit(context, key.c_str(), bytes->data(), bytes->size())) return false;
  }
  return true;
}
