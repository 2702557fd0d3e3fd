#include "config/config_parser.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <streambuf>
#include <utility>

#include "config/publish_frequency.h"
#include "config/regular_file.h"
#include "config/secure_buffer.h"
#include "config/yaml_reading.h"

namespace vopa_core {

namespace fs = std::filesystem;

// While this is null, rl paths are read from disk like other files.
std::shared_ptr<RlBundleProvider> ConfigParser::bundle_provider_;
std::string ConfigParser::bundle_path_;

namespace {

constexpr char kManifestKey[] = "bundle_manifest";
constexpr float kDefaultPublishFrequency = kDefaultPublishFrequencyHz;

// Read-only stream over text that is parsed where it lies, so the plaintext is not copied into a
// string stream that would be freed unwiped.
class TextViewBuf : public std::streambuf {
 public:
  // The buffer borrows the text, which must stay alive and unmodified while the stream reads. setg
  // demands a non-const pointer, hence the cast; no put area is set, so nothing writes through it.
  // Since underflow is not overridden, reaching the end of the text reads as end of file.
  explicit TextViewBuf(const std::string& text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

std::size_t TopLevelKeys(const YAML::Node& node) { return node.IsMap() ? node.size() : 0; }

// Slots of one action: a value that is not a sequence gives none.
std::vector<ActionSlotConfig> ParseActionSlots(const YAML::Node& node) {
  std::vector<ActionSlotConfig> slots;
  if (!node.IsDefined() || !node.IsSequence()) return slots;
  for (const auto& element : node) {
    ActionSlotConfig slot;
    slot.period_ms = ReadScalar<int32_t>(element, "period_ms", 2);
    slot.priority = ReadScalar<int32_t>(element, "priority", 0);
    slot.pre_action = ReadString(element, "pre_action", "");
    slot.next_action = ReadString(element, "next_action", "");
    // An absent key gives an undefined node, so it is tested before the loop; such a slot is kept
    // with an empty runner list.
    const YAML::Node runners = element["runners"];
    if (runners.IsDefined()) {
      for (const auto& runner : runners) {
        ActionRunnerEntry entry;
        entry.name = ReadString(runner, "name", "");
        entry.cfg_path = ReadString(runner, "cfg_path", "");
        slot.runners.push_back(std::move(entry));
      }
    }
    slots.push_back(std::move(slot));
  }
  return slots;
}

void ParseActionSection(const YAML::Node& doc, const char* section,
                        std::map<std::string, std::vector<ActionSlotConfig>>& out) {
  const YAML::Node actions = doc[section];
  if (!actions.IsDefined() || !actions.IsMap()) return;
  for (const auto& entry : actions) {
    std::string name = entry.first.as<std::string>();
    // The name is registered even when its value is not a sequence, so consumers can meet an
    // action with no slots and must check before taking the first. Assignment means a repeated
    // name keeps its last definition.
    out[std::move(name)] = ParseActionSlots(entry.second);
  }
}

}  // namespace

// Compares text only and does not touch the file system. Searching backwards from position 0 can
// match only at the start, so "rl/walk.yaml" and "cfg/rl/walk.yaml" are in scope while
// "url/walk.yaml" is not.
bool IsRlScope(const std::string& path) {
  const bool in_scope = path.rfind("rl/", 0) == 0 || path.find("/rl/") != std::string::npos;
  spdlog::debug("[Coffer] IsRlScope('{}') -> {}", path, in_scope ? "true" : "false");
  return in_scope;
}

// Maps a path to its bundle entry name, or to an empty string when the name is unusable:
// "cfg/rl/walk_2.yaml" gives "walk_2". The directory plays no part, so "rl/a/walk.yaml" and
// "rl/b/walk.yaml" share one key and file names must be unique within a bundle.
std::string DeriveKey(const std::string& path) {
  static const std::string kYamlSuffix = ".yaml";
  const std::size_t slash = path.rfind('/');
  const std::string basename = slash == std::string::npos ? path : path.substr(slash + 1);
  spdlog::debug("[Coffer] DeriveKey('{}'): basename='{}'", path, basename);
  // Requiring more than the five suffix characters refuses a bare ".yaml" and guarantees a
  // non-empty key, which key.front() below depends on.
  if (basename.size() <= kYamlSuffix.size()) {
    spdlog::warn("[Coffer] DeriveKey('{}'): basename too short, returning empty", path);
    return "";
  }
  const std::size_t suffix = basename.rfind(kYamlSuffix);
  // The suffix must end the name: in "walk.yaml.bak" it is found at 4, and 4 + 5 is 9, not the
  // length 13, so the path is refused.
  if (suffix == std::string::npos || suffix + kYamlSuffix.size() != basename.size()) {
    spdlog::warn("[Coffer] DeriveKey('{}'): no .yaml suffix, returning empty", path);
    return "";
  }
  const std::string key = basename.substr(0, suffix);
  spdlog::debug("[Coffer] DeriveKey('{}'): raw key='{}'", path, key);
  const char first = key.front();
  // A leading digit is refused here although the loop below accepts digits in later positions, so
  // "2walk" fails and "walk2" passes.
  if (!((first >= 'a' && first <= 'z') || first == '_')) {
    spdlog::warn("[Coffer] DeriveKey('{}'): key '{}' starts with invalid char '{}'", path, key, first);
    return "";
  }
  for (const char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      spdlog::warn("[Coffer] DeriveKey('{}'): key '{}' contains invalid char '{}'", path, key, c);
      return "";
    }
  }
  spdlog::debug("[Coffer] DeriveKey('{}') -> '{}'", path, key);
  return key;
}

void ConfigParser::SetBundleProvider(std::shared_ptr<RlBundleProvider> provider) {
  spdlog::info("[Coffer] SetBundleProvider called, provider={}", provider ? "non-null" : "null");
  bundle_provider_ = std::move(provider);
}

void ConfigParser::SetBundlePath(const std::string& path) {
  spdlog::info("[Coffer] SetBundlePath: path={}", path);
  bundle_path_ = path;
}

// Fetches the manifest to prove that the provider can deliver from the configured bundle before
// any configuration depends on it. The text is not kept, so later loads make their own requests.
// Having no provider counts as success, because loads then use plain files.
bool ConfigParser::WarmupBundle() {
  spdlog::info("[Coffer] WarmupBundle: bundle_provider_={}, bundle_path_={}",
               bundle_provider_ ? "set" : "null", bundle_path_);
  if (!bundle_provider_) {
    spdlog::info("[Coffer] No bundle provider, skip warmup");
    return true;
  }
  spdlog::debug("[Coffer] WarmupBundle: calling GetSecret(bundle_manifest)...");
  std::string error;
  const std::optional<std::string> manifest = bundle_provider_->GetSecret(bundle_path_, kManifestKey, error);
  if (manifest) {
    spdlog::info("[Coffer] Bundle warmup OK (manifest loaded, size={} bytes)", manifest->size());
    spdlog::debug("[Coffer] Bundle manifest content: {}", *manifest);
    return true;
  }
  spdlog::error("[Coffer] Warmup failed: {}", error);
  return false;
}

// Anchors a path at a base directory. An absolute path is returned exactly as given;
// "../rl/a.yaml" with base "cfg" becomes "rl/a.yaml". Normalisation is purely textual, so the
// result need not exist and symbolic links are not followed.
std::string ConfigParser::ResolvePath(const std::string& base_dir, const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  if (path.empty()) {
    // Nothing to anchor at: a runner file given by bare name keeps its unset paths empty rather than
    // pointing them at the file-system root.
    if (base_dir.empty()) return "";
    std::string dir = fs::path(base_dir).lexically_normal().string();
    // An empty path yields the directory itself with one trailing slash, so "cfg/rl" and "cfg/rl/"
    // both give "cfg/rl/" and callers can append a file name directly.
    if (dir.empty() || dir.back() != '/') dir.push_back('/');
    return dir;
  }
  return (fs::path(base_dir) / path).lexically_normal().string();
}

YAML::Node ConfigParser::LoadYamlNode(const std::string& path, const std::string& base_dir) {
  spdlog::debug("[Coffer] LoadYamlNode: path={}, base_dir={}", path, base_dir);
  if (bundle_provider_ && IsRlScope(path)) {
    spdlog::info("[Coffer] LoadYamlNode: path={} is in rl/ scope, using bundle provider", path);
    const std::string key = DeriveKey(path);
    spdlog::debug("[Coffer] LoadYamlNode: DeriveKey({}) -> '{}'", path, key);
    if (key.empty()) {
      spdlog::error("[Coffer] LoadYamlNode: Cannot derive bundle key from path: {}", path);
      throw std::runtime_error("Cannot derive bundle key from path: " + path);
    }
    if (key == kManifestKey) {
      // The manifest key names the bundle's table of contents, never a configuration file.
      spdlog::error("[Coffer] LoadYamlNode: Cannot derive bundle key from path: {} (key '{}' is reserved)",
                    path, key);
      throw std::runtime_error("Cannot derive bundle key from path: " + path +
                               " (bundle_manifest is the reserved manifest key)");
    }
    spdlog::debug("[Coffer] LoadYamlNode: calling GetSecret(bundle_path_={}, key={})", bundle_path_, key);
    std::string error;
    std::optional<std::string> secret = bundle_provider_->GetSecret(bundle_path_, key, error);
    if (!secret) {
      spdlog::error("[Coffer] LoadYamlNode: GetSecret failed for key={}: {}", key, error);
      throw std::runtime_error("Bundle GetSecret failed: " + error);
    }
    spdlog::info("[Coffer] LoadYamlNode: GetSecret OK, key={}, plaintext_size={} bytes", key, secret->size());
    YAML::Node doc;
    {
      spdlog::debug("[Coffer] LoadYamlNode: wrapping plaintext in SecureBuffer ({} bytes)", secret->size());
      SecureBuffer buffer(std::move(*secret));
      SecureBuffer::WipeString(*secret);
      spdlog::debug("[Coffer] LoadYamlNode: SecureBuffer created, parsing YAML...");
      TextViewBuf view(buffer.Text());
      std::istream in(&view);
      doc = YAML::Load(in);
      spdlog::debug("[Coffer] LoadYamlNode: YAML::Load succeeded, node has {} top-level keys",
                    TopLevelKeys(doc));
    }
    spdlog::debug("[Coffer] LoadYamlNode: SecureBuffer scope exited (plaintext zeroed)");
    return doc;
  }

  spdlog::debug("[Coffer] LoadYamlNode: path={} is NOT in rl/ scope (or no provider), reading from file",
                path);
  const std::string full_path = ResolvePath(base_dir, path);
  spdlog::debug("[Coffer] LoadYamlNode: opening file: {}", full_path);
  // Only a regular file counts as a config file: a directory would read as an empty text, a FIFO would
  // block the start-up.
  struct stat info {};
  std::string reason;
  const FileDescriptor fd = OpenRegularFile(full_path, /*follow_links=*/true, info, reason);
  // The reason tells a missing file from one that is there but is no regular file, or too large.
  if (!fd.Valid()) {
    spdlog::error("[Coffer] LoadYamlNode: Cannot open config file: {} ({})", full_path, reason);
    throw std::runtime_error("Cannot open config file: " + full_path + " (" + reason + ")");
  }
  std::string text;
  if (!ReadAll(fd.Get(), kMaxTextFileBytes, static_cast<std::size_t>(info.st_size), text, reason)) {
    spdlog::error("[Coffer] LoadYamlNode: Cannot read config file: {} ({})", full_path, reason);
    throw std::runtime_error("Cannot read config file: " + full_path + " (" + reason + ")");
  }
  spdlog::debug("[Coffer] LoadYamlNode: file read, size={} bytes, parsing YAML...", text.size());
  return YAML::Load(text);
}

// The tables' paths are complete already (absolute, or relative to the working directory): anchoring a
// relative one at its own directory as well would read cfg/cfg/robot.yaml for cfg/robot.yaml.
RobotConfig ConfigParser::ParseRobotConfig(const std::string& path) {
  const YAML::Node doc = LoadYamlNode(path, "");
  RobotConfig config;
  config.robot_name = ReadString(doc, "robot_name", config.robot_name);
  config.joint_command_topic = ReadString(doc, "joint_command_topic", config.joint_command_topic);
  config.joint_state_topic = ReadString(doc, "joint_state_topic", config.joint_state_topic);
  config.imu_topic = ReadString(doc, "imu_topic", config.imu_topic);
  const float frequency = ReadScalar<float>(doc, "joint_command_publish_frequency", kDefaultPublishFrequency);
  if (IsUsablePublishFrequency(frequency)) {
    config.joint_command_publish_frequency = frequency;
  } else {
    // The control loop and publisher periods are derived from it: a rate outside the usable range would
    // stall or spin them.
    spdlog::error(
        "[Config] joint_command_publish_frequency {} must be a finite value from {} to {} Hz; using {}",
        frequency, kMinPublishFrequencyHz, kMaxPublishFrequencyHz, kDefaultPublishFrequency);
    config.joint_command_publish_frequency = kDefaultPublishFrequency;
  }
  const YAML::Node joint_order = doc["joint_order"];
  config.joint_order = AsStringVec(joint_order);
  spdlog::info("[Config] Robot: {} with {} joints", config.robot_name, config.joint_order.size());
  return config;
}

ActionSetting ConfigParser::ParseActionSetting(const std::string& path) {
  const YAML::Node doc = LoadYamlNode(path, "");
  ActionSetting setting;
  // A section that is missing or is not a map leaves its table empty without an error; the counts
  // logged below are the only sign of it.
  ParseActionSection(doc, "resident_actions", setting.resident_actions);
  ParseActionSection(doc, "transition_actions", setting.transition_actions);
  spdlog::info("[Config] ActionSetting: {} resident, {} transition actions", setting.resident_actions.size(),
               setting.transition_actions.size());
  return setting;
}

}  // namespace vopa_core
