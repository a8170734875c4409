// The namespace's TCP sockets made while a SmallSendBuffers lives get send
// buffers of at most 8 KiB, so the controller's connections fill within a
// few answers; the setting before is put back at the end. Only for a
// network namespace of the test's own.
#pragma once

#include <cstdio>
#include <string>

class SmallSendBuffers {
 public:
  SmallSendBuffers() {
    before_ = read();
    ok_ = !before_.empty() && write("4096 8192 8192");
  }
  ~SmallSendBuffers() {
    if (!before_.empty()) write(before_);
  }
  SmallSendBuffers(const SmallSendBuffers&) = delete;
  SmallSendBuffers& operator=(const SmallSendBuffers&) = delete;
  bool ok() const { return ok_; }

 private:
  static constexpr const char* kPath = "/proc/sys/net/ipv4/tcp_wmem";
  static std::string read() {
    char b[128] = {};
    FILE* f = std::fopen(kPath, "r");
    if (!f) return "";
    size_t n = std::fread(b, 1, sizeof b - 1, f);
    std::fclose(f);
    return std::string(b, n);
  }
  static bool write(const std::string& v) {
    FILE* f = std::fopen(kPath, "w");
    if (!f) return false;
    bool ok = std::fputs(v.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
  }
  std::string before_;
  bool ok_ = false;
};
