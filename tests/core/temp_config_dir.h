// TempConfigDir: a unique configuration directory for one test, with helpers
// that write runner files for FakeRunner (see fake_runner.h) and an
// action_setting.yaml. Removed with everything in it on destruction.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vopa_core::testing {

class TempConfigDir {
 public:
  TempConfigDir() {
    static std::atomic<int> counter{0};
    std::string tmpl =
        (std::filesystem::temp_directory_path() /
         ("vopa_runtime_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_XXXXXX"))
            .string();
    char* made = mkdtemp(tmpl.data());
    if (made != nullptr) path_ = made;
  }
  ~TempConfigDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempConfigDir(const TempConfigDir&) = delete;
  TempConfigDir& operator=(const TempConfigDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }

  void Write(const std::string& rel, const std::string& text) const {
    const std::filesystem::path p = Join(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  // A runner file for FakeRunner: its model type, its Name(), the number of
  // Runs after which it exits (0: never) and its own next action.
  void WriteRunner(const std::string& rel, const std::string& model_type, const std::string& name,
                   int exit_after = 0, const std::string& next_action = "",
                   bool throw_in_configure = false) const {
    std::string text =
        "BaseConfig:\n  model_type: " + model_type + "\n  obs_nums: " + std::to_string(exit_after) +
        "\n  use_debug: " + (throw_in_configure ? "true" : "false") + "\n  policy:\n    type: " + name + "\n";
    text += "    device: " + (next_action.empty() ? std::string("cpu") : next_action) + "\n";
    Write(rel, text);
  }

 private:
  std::string path_;
};

}  // namespace vopa_core::testing
