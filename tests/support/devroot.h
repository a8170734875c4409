// A temporary device root per test: PANEL_ROOT points at a fresh folder that is
// removed afterwards, and the platform layer is re-initialised on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/bytes.h"

class DevRoot {
 public:
  DevRoot();
  ~DevRoot();
  DevRoot(const DevRoot&) = delete;
  DevRoot& operator=(const DevRoot&) = delete;

  const std::string& path() const { return root_; }
  // Host path of a device path ("/mnt/cfg/x" -> "<root>/mnt/cfg/x").
  std::string host(const std::string& devicePath) const { return root_ + devicePath; }
  void writeFile(const std::string& devicePath, const std::vector<uint8_t>& bytes) const;
  void writeText(const std::string& devicePath, const std::string& text) const;
  bool exists(const std::string& devicePath) const;
  std::vector<uint8_t> readFile(const std::string& devicePath) const;
  std::string readText(const std::string& devicePath) const;
  // Lines the simulated device recorded (sim/host.log, sim/shell.log).
  std::vector<std::string> hostLog() const;
  std::vector<std::string> shellLog() const;
  // Sets the text that "uname -a" prints on the simulated device.
  void setUname(const std::string& text) const;
  // mkdir -p of a device path; a file written with its folders made.
  void mkdirs(const std::string& devicePath) const;
  void put(const std::string& devicePath, const std::string& text) const;
  // The simulated card (A:) and stick (B:) put in and pulled (docs/media.md).
  void insertCard() const;
  void pullCard() const;
  void insertStick() const;
  void pullStick() const;

 private:
  std::string root_;
  std::string oldRoot_;
  bool hadOldRoot_ = false;
};

// A root that lives as long as the program (never destroyed: threads the
// program started may still use it while it exits); its folder is removed
// when the program exits.
DevRoot* NewProgramRoot();


// Test fixture with a device root, a manual clock at 1 s, a cleared register file,
// the empty ladder program (END) in the ladder table, and the battery-backed
// area, identity record and register backup block of a unit that has none.
class PanelTest : public ::testing::Test {
 protected:
  // Stops a web server thread the test started, before its root goes.
  ~PanelTest() override;
  void SetUp() override;
  void TearDown() override;
  // Moves the manual clock by the given 100-microsecond counts.
  void advanceCounts(uint64_t counts);
  DevRoot root_;
};
