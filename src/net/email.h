// E-mail client: messages of the messaging table's e-mail section, sent over
// SMTP (optionally upgraded with STARTTLS on port 587) when their trigger bit
// is set, with register values in the body and files as attachments.
#pragma once

#include <cstdint>

#include "net/nx_api.h"

// EmailStatus bits.
constexpr uint32_t EMAIL_ST_SECTION = 1u << 0;
constexpr uint32_t EMAIL_ST_NO_SERVER = 1u << 1;
constexpr uint32_t EMAIL_ST_SOCKET = 1u << 2;
constexpr uint32_t EMAIL_ST_NOT_CONNECTED = 1u << 3;
constexpr uint32_t EMAIL_ST_CONNECT_TIMEOUT = 1u << 4;
constexpr uint32_t EMAIL_ST_NO_PACKET = 1u << 5;
constexpr uint32_t EMAIL_ST_SEND = 1u << 6;
constexpr uint32_t EMAIL_ST_DNS_SOCKET = 1u << 7;
constexpr uint32_t EMAIL_ST_DNS_NO_ADDRESS = 1u << 8;
constexpr uint32_t EMAIL_ST_DNS_TIMEOUT = 1u << 9;
constexpr uint32_t EMAIL_ST_REPLY_TIMEOUT = 1u << 10;
constexpr uint32_t EMAIL_ST_REFUSED = 1u << 11;
constexpr int EMAIL_ST_STEP_SHIFT = 12;
constexpr int EMAIL_ST_CODE_SHIFT = 20;
constexpr uint32_t EMAIL_STEP_NO_RECIPIENT = 0x14;

// SMTP states.
enum SmtpStateCode : uint8_t {
  SMTP_START = 7, SMTP_DNS_QUERY = 8, SMTP_DNS_WAIT = 9, SMTP_CONNECT = 10, SMTP_GREETING = 11,
  SMTP_TLS_DONE = 13, SMTP_TLS_HANDSHAKE = 15, SMTP_EHLO = 16, SMTP_AUTH = 17, SMTP_USER = 18,
  SMTP_PASSWORD = 19, SMTP_MAIL_FROM = 20, SMTP_RCPT_TO = 21, SMTP_DATA = 22, SMTP_TEXT = 23,
  SMTP_ATTACH = 24, SMTP_END_DATA = 25, SMTP_QUIT = 26, SMTP_WAIT_REPLY = 27, SMTP_CLOSE = 28,
  SMTP_CLOSED = 29, SMTP_STARTTLS = 30,
};

// Main states of the client.
constexpr uint8_t EMAIL_ACTIVE = 1, EMAIL_CLOSING = 3, EMAIL_IDLE = 4;
constexpr uint8_t EMAIL_SUB_WAIT_TRIGGER = 5, EMAIL_SUB_SENDING = 6;

constexpr uint32_t EMAIL_TIMEOUT_TICKS = 600000;  // 60 s of 100-microsecond counts
constexpr uint16_t EMAIL_TLS_PORT = 587;
constexpr uint32_t EMAIL_BUFFER = 1380;

unsigned EtnEmailInit(NxIpInstance* ip, NxPacketPool* pool);
int EtnEmailConnCnt(int interface);
int EtnEmailDiscnt();
// One pass of the e-mail client (1 from the supervisor, 0 from the scan).
void EtnEmailScan(int caller);
// One step of the SMTP session of the current message.
void SmtpClientStep();
// With clear 0: makes the next triggered message current (1) or returns 0;
// with clear 1: writes 0 to the trigger bit of message index.
int EmailTriggerScan(int index, int clear);
// Base64 of at most EMAIL_BUFFER bytes; with breaks a CR LF follows each group
// that completes 76 or more characters since the previous break.
int EtnEmailBase64Encd(const uint8_t* in, char* out, uint32_t* length, int breaks);
// Takes whole reply lines from the front of rx (length bytes, updated): the
// code of the first final line (a multi-line reply's last), or 0 while none.
int EmailReplyParse(char* rx, uint32_t* length);
// libssl loaded at run time: 0 when every function resolved, else -1.
int email_openssl_initialize();
// Drops libssl (as when it is absent on the unit).
void email_openssl_release();

// The client's EmailStatus, reported status, main state and SMTP state.
uint32_t EtnEmailStatus();
uint32_t EtnEmailReported();
uint8_t EtnEmailMainState();
uint8_t EtnEmailSmtpState();
// Closes everything and forgets the client (start-up state).
void EtnEmail_Reset();
