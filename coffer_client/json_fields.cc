/*
 * Converts between JSON and plain values without letting malformed data raise. A body that fails
 * to parse becomes a discarded value, which is no object, so the field readers then answer with
 * their fallback. The wiping helpers overwrite secret text in strings and in parsed members once
 * the caller has finished with it.
 */
#include "json_fields.h"

#include <openssl/crypto.h>

#include <limits>

namespace coffer {

std::string SafeDump(const Json& value, bool& ok) {
  try {
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
    ok = true;
    return text;
  } catch (const std::exception&) {
    ok = false;
    return std::string();
  }
}

Json ParseReply(const std::string& body) {
  return Json::parse(body, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
}

int32_t SafeIntField(const Json& reply, const char* name, int32_t fallback) {
  if (!reply.is_object()) return fallback;
  const auto it = reply.find(name);
  if (it == reply.end() || !it->is_number_integer()) return fallback;
  // The library stores non-negative parsed integers as unsigned, so each signedness gets its own
  // range check before narrowing. For example, 4294967296 cut to 32 bits would be 0, which is kOk;
  // here it yields the fallback.
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return fallback;
    return static_cast<int32_t>(v);
  }
  const int64_t v = it->get<int64_t>();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return fallback;
  return static_cast<int32_t>(v);
}

std::string SafeStrField(const Json& reply, const char* name, const std::string& fallback) {
  if (!reply.is_object()) return fallback;
  const auto it = reply.find(name);
  if (it == reply.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

bool SafeBoolField(const Json& reply, const char* name) {
  if (!reply.is_object()) return false;
  const auto it = reply.find(name);
  if (it == reply.end() || !it->is_boolean()) return false;
  return it->get<bool>();
}

void WipeString(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
  text.clear();
}

void CleanseJsonSecrets(Json& object, const char* const* names, std::size_t count) {
  if (!object.is_object()) return;
  for (std::size_t i = 0; i < count; ++i) {
    const auto it = object.find(names[i]);
    if (it == object.end() || !it->is_string()) continue;
    // The reference reaches the member's own buffer; wiping a copy would leave the original bytes
    // in the object.
    auto& text = it->get_ref<std::string&>();
    if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
  }
}

}  // namespace coffer
