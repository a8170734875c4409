// The tests' user block library (tests/t5blocks) placed in the runtime's
// folder of the device root, and its journal of handler calls.
#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "support/devroot.h"

namespace blocklib {

// Copies the built library ("valid" or "invalid") to <root>/libt5blocks.so.
inline void Install(const DevRoot& root, const char* variant = "valid") {
  std::filesystem::copy_file(std::string(PANEL_BINARY_DIR) + "/t5blocks/" + variant + "/libt5blocks.so",
                             root.host("/libt5blocks.so"), std::filesystem::copy_options::overwrite_existing);
}

// A symbol of the library the runtime loaded (null when it is not loaded).
inline void* Symbol(const DevRoot& root, const char* name) {
  void* h = dlopen(root.host("/libt5blocks.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  void* s = dlsym(h, name);
  dlclose(h);
  return s;
}

inline std::string Journal(const DevRoot& root) {
  auto f = reinterpret_cast<const char* (*)()>(Symbol(root, "T5Test_Journal"));
  return f ? f() : std::string("<not loaded>");
}

inline void ClearJournal(const DevRoot& root) {
  if (auto f = reinterpret_cast<void (*)()>(Symbol(root, "T5Test_ClearJournal"))) f();
}

}  // namespace blocklib
