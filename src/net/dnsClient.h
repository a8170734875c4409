// Non-blocking resolver of IPv4 addresses: one step per call, so a caller
// polled from the main loop can go on until the result is final.
#pragma once

#include <cstddef>
#include <cstdint>

// Results of dnsResolve.
constexpr int DNS_STEP_DONE = 2;       // call again
constexpr int DNS_WAITING = 1;
constexpr int DNS_RESOLVED = 0;        // the text holds "%d.%d.%d.%d"
constexpr int DNS_NO_ADDRESS = -1;
constexpr int DNS_NO_RESOLV_CONF = -2;
constexpr int DNS_NO_SOCKET = -3;
constexpr int DNS_SEND_FAILED = -5;
constexpr int DNS_TIMEOUT = -6;
constexpr int DNS_RECEIVE_ERROR = -7;

constexpr uint32_t DNS_TIMEOUT_TICKS = 100000;  // 10 s of 100-microsecond counts
constexpr int DNS_TEXT_SIZE = 256;
constexpr size_t DNS_NAME_MAX = 255;  // octets of a name as labels, its zero included

// One step of the query for name; outText receives the address (at least 16 bytes).
int dnsResolve(const char* name, char* outText);
// Reads the name servers of /etc/resolv.conf; 0 when it cannot be opened.
int dnsReadNameservers();
// Non-zero starts a time-out of that many ticks (returns 0); zero: 1 once it passed.
int dnsTimer(uint32_t ticks);
// Closes the socket and starts again at step 0.
void dnsReset();

// Wire helpers shared with the e-mail client's own query.
// Writes the name as labels followed by a zero byte; returns the length or 0
// when it does not fit, a label is empty or longer than 63, or the whole
// is longer than 255 bytes.
size_t DNS_EncodeName(const char* name, uint8_t* out, size_t room);
// Finds the first A/IN record of an answer to the query with the given id;
// the answers are walked within the bytes received. 1 with the address (host
// order), 0 when the answer is not for that id, not a response, or has no address.
int DNS_ParseAnswer(const uint8_t* data, size_t length, uint16_t id, bool idLowFirst, uint32_t* address);
