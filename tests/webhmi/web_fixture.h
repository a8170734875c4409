// Helpers of the web server tests: a server context on a temporary device
// root with the web project's folders, and answers read back as text.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "webhmi/server/dravo_buffer.h"
#include "webhmi/server/dravo_comm.h"
#include "webhmi/server/dravo_conn.h"
#include "webhmi/server/dravo_engine.h"
#include "webhmi/server/dravo_options.h"
#include "webhmi/server/dravo_server.h"

// Writes a file of the device, making its folders first.
// Sends all of `bytes` in one call; false when the connection took less.
inline bool SendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// What the server sends until it closes (or nothing comes for the hung
// bound), and whether it closed.
inline std::string ReadAll(int fd, bool* closed = nullptr) {
  std::string out;
  char buf[16384];
  if (closed) *closed = false;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, kHungMs) <= 0) return out;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

inline void Put(const DevRoot& root, const std::string& devicePath, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(root.host(devicePath)).parent_path());
  root.writeText(devicePath, text);
}
inline void Put(const DevRoot& root, const std::string& devicePath, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(std::filesystem::path(root.host(devicePath)).parent_path());
  root.writeFile(devicePath, bytes);
}

// Certificate and key of the HTTPS listener (/mnt/USB0/server.pem), made by
// openssl: "" when done, else what openssl said.
inline std::string MakeCertificate(const DevRoot& root) {
  std::string out, key = root.host("/k.pem"), crt = root.host("/c.pem");
  if (RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt, "-days", "2",
                  "-subj", "/CN=panel"}, &out) != 0)
    return out.empty() ? "openssl failed" : out;
  Put(root, "/mnt/USB0/server.pem", root.readText("/c.pem") + root.readText("/k.pem"));
  return "";
}

// Everything a buffer chain would send, files included.
inline std::string Drain(DravoBuffer* b) {
  std::string out;
  uint8_t scratch[DRAVO_SEND_SCRATCH];
  const uint8_t* chunk;
  int n;
  while ((n = dravo_buffer_get_data(b, &chunk, scratch, sizeof scratch, nullptr, 0)) > 0) {
    out.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
    dravo_buffer_get_advance(b, static_cast<uint32_t>(n));
  }
  return out;
}

// Collects the error log of the server.
inline std::vector<std::string>& ErrorLog() {
  static std::vector<std::string> log;
  return log;
}
inline void CollectError(const char* text) { ErrorLog().push_back(text); }
inline bool Logged(const std::string& text) {
  for (const std::string& l : ErrorLog())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ErrorLog().clear();
    ASSERT_EQ(dravo_server_initialize(), 0);
    dravo_server_set_error_logging_cb(CollectError);
    dravo_options_set_web_root("/mnt/USB0/Dravo/wwwroot", "index.htm;index.html");
    dravo_options_set_server_name("Dravo_server");
  }
  void TearDown() override {
    dravo_comm_mainloop_exit();
    dravo_server_free();
  }
  DevRoot root_;
};
