// ROS 2 naming rules: validation of node names and namespaces, and expansion
// of topic and service names to fully qualified names ("~/x" becomes
// "/<namespace>/<node>/x", a relative name is put under the namespace). Every
// function throws InvalidNameError on a name that breaks the rules. Pure
// functions, callable from any thread.
#pragma once

#include <string>

namespace vopa_ros2 {

void ValidateNodeName(const std::string& name);

// Returns the namespace in its canonical form: "" becomes "/", a missing
// leading slash is added.
std::string NormalizeNamespace(const std::string& ns);

// Expands and validates a topic or service name for the node `node_name` in
// the canonical namespace `ns`. Substitutions ("{node}") are not supported and
// rejected.
std::string ExpandTopicName(const std::string& name, const std::string& node_name, const std::string& ns);

}  // namespace vopa_ros2
