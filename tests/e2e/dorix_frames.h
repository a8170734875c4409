// Requests of the controller-network link on TCP 18501 as a tool that
// misbehaves sends them: the link's 28-byte header built field by field,
// and the reply read back on the connection.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "support/proto_client.h"
#include "support/sock_wait.h"

namespace dorixlink {

using Msg = std::vector<uint8_t>;
using Reply = pclient::DorixTransport::Reply;
constexpr uint16_t kDorix = 18501;
constexpr uint16_t kKindData = 0, kKindRejected = 1, kKindBusy = 8, kKindChallenge = 32, kKindAnswer = 64,
                   kKindLogout = 128;

// A request in the link's 28-byte header.
inline Msg Frame(const Msg& data, uint16_t kind = kKindData, uint16_t transferMode = 0, uint32_t id = 0) {
  Msg m(28, 0);
  for (int k = 0; k < 4; ++k) m[k] = static_cast<uint8_t>(id >> (8 * k));
  m[4] = static_cast<uint8_t>(transferMode);
  m[10] = static_cast<uint8_t>(kind);
  m[11] = static_cast<uint8_t>(kind >> 8);
  m[26] = static_cast<uint8_t>(data.size());
  m[27] = static_cast<uint8_t>(data.size() >> 8);
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

// The link's reply to a request; while another tool's transaction holds the
// channel (kind 8) the request is sent again, as the programming tool does.
inline std::optional<Reply> Ask(int fd, const Msg& request) {
  Reply r;
  for (int tries = 0; tries < 1000; ++tries) {
    pclient::DorixTransport reader(::dup(fd));
    if (!sockwait::SendAll(fd, request) || !reader.readReply(&r, sockwait::kBoundMs)) return std::nullopt;
    if (r.kind != kKindBusy) return r;
  }
  return std::nullopt;
}

}  // namespace dorixlink
