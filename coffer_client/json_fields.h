#pragma once

// JSON helpers shared by the transport and the request methods of the client library. Internal: nothing
// here is exported, and the public header does not depend on the JSON library.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace coffer {

using Json = nlohmann::json;

// Compact text with UTF-8 kept as UTF-8; invalid UTF-8 fails instead of being replaced. Sets `ok`.
std::string SafeDump(const Json& value, bool& ok);

// Parses one reply body without raising; a body that is not JSON comes back as a discarded value.
Json ParseReply(const std::string& body);

// Member readers that never raise. An integer that does not fit 32 signed bits gives the default: a
// truncated value could turn an unknown reply into a valid code.
int32_t SafeIntField(const Json& reply, const char* name, int32_t fallback);
std::string SafeStrField(const Json& reply, const char* name, const std::string& fallback);
bool SafeBoolField(const Json& reply, const char* name);

// Overwrites the bytes of a string with OPENSSL_cleanse (when not empty) and empties it.
void WipeString(std::string& text);

// Wipes every listed member of an object that is a non-empty string.
void CleanseJsonSecrets(Json& object, const char* const* names, std::size_t count);

}  // namespace coffer
