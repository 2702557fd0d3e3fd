/*
 * Checks ROS names and builds fully qualified ones by string work alone. AbsoluteNameProblem is
 * the shared grammar check: it returns the reason as text, and NormalizeNamespace and
 * ExpandTopicName add the caller's original spelling and throw. ExpandTopicName expects a
 * namespace that has been through NormalizeNamespace, because it joins the parts first and checks
 * the result.
 */
#include "ros2/names.h"

#include <cctype>

#include "ros2/errors.h"

namespace vopa_ros2 {
namespace {

// DDS topic names are limited to 256 characters and the longest prefix or
// suffix the layer adds ("rq" ... "Request") takes 9 of them.
constexpr size_t kMaxFullyQualifiedLength = 247;
constexpr size_t kMaxNodeNameLength = 255;

// The cast matters: isalnum and isdigit are undefined for negative values other than EOF, which a
// plain char can hold.
bool IsTokenChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Checks an absolute name: "/" or "/tok(/tok)*" with tokens of [A-Za-z0-9_]
// not starting with a digit. Returns the reason it is invalid, or empty.
std::string AbsoluteNameProblem(const std::string& name) {
  if (name.empty() || name[0] != '/') {
    return "must be absolute";
  }
  // The bare root is valid here, as a namespace; ExpandTopicName rejects it for topics.
  if (name.size() == 1) {
    return "";
  }
  if (name.back() == '/') {
    return "must not end with '/'";
  }
  // True while the next character would open a part. In "/a//b" the second of the paired slashes
  // finds it still true and is reported; "/a1" passes, "/1a" does not.
  bool token_start = true;
  for (size_t i = 1; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '/') {
      if (token_start) {
        return "must not contain repeated '/'";
      }
      token_start = true;
      continue;
    }
    if (!IsTokenChar(c)) {
      return std::string("contains the character '") + c + "' (allowed: letters, digits, '_' and '/')";
    }
    if (token_start && IsDigit(c)) {
      return "has a part that starts with a digit";
    }
    token_start = false;
  }
  return "";
}

}  // namespace

void ValidateNodeName(const std::string& name) {
  if (name.empty()) {
    throw InvalidNameError("node name must not be empty");
  }
  if (name.size() > kMaxNodeNameLength) {
    throw InvalidNameError("node name '" + name + "' is too long");
  }
  if (IsDigit(name[0])) {
    throw InvalidNameError("node name '" + name + "' must not start with a digit");
  }
  for (const char c : name) {
    if (!IsTokenChar(c)) {
      throw InvalidNameError("node name '" + name +
                             "' contains a character other than letters, digits and '_'");
    }
  }
}

std::string NormalizeNamespace(const std::string& ns) {
  // "robot" becomes "/robot"; "robot/" becomes "/robot/" and is refused.
  std::string canonical = ns.empty() ? "/" : ns;
  if (canonical[0] != '/') {
    canonical.insert(canonical.begin(), '/');
  }
  const std::string problem = AbsoluteNameProblem(canonical);
  if (!problem.empty()) {
    throw InvalidNameError("namespace '" + ns + "' " + problem);
  }
  return canonical;
}

std::string ExpandTopicName(const std::string& name, const std::string& node_name, const std::string& ns) {
  if (name.empty()) {
    throw InvalidNameError("topic or service name must not be empty");
  }
  // The root contributes nothing, or "odom" would become "//odom".
  const std::string prefix = ns == "/" ? std::string() : ns;
  std::string expanded;
  if (name[0] == '~') {
    if (name.size() > 1 && name[1] != '/') {
      throw InvalidNameError("name '" + name + "': '~' must be followed by '/'");
    }
    // With ns "/r1" and node "walk", "~/cmd" gives "/r1/walk/cmd" and "~" alone gives "/r1/walk".
    expanded = prefix + "/" + node_name + name.substr(1);
  } else if (name[0] == '/') {
    expanded = name;
  } else {
    expanded = prefix + "/" + name;
  }
  const std::string problem = AbsoluteNameProblem(expanded);
  if (!problem.empty() || expanded.size() == 1) {
    throw InvalidNameError("name '" + name +
                           "' is invalid: " + (problem.empty() ? "names no topic" : problem));
  }
  // Measured after expansion, since the namespace counts too: 247 characters pass, 248 do not.
  if (expanded.size() > kMaxFullyQualifiedLength) {
    throw InvalidNameError("name '" + name + "' is too long");
  }
  return expanded;
}

}  // namespace vopa_ros2
