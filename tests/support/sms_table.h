// Builder of the messaging table (retained table 21) from a readable
// description: contacts, send and receive messages, value fields, the SMS
// centre and PIN, and the "GSME" cellular section that ends the messaging part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace smstable {

struct Contact {
  std::string number;  // empty: the number is in register `reg` (21 characters)
  uint8_t group = 1;
  uint32_t reg = 0;
};
struct Send {
  std::string text;
  uint8_t group = 1;
  uint32_t trigger = 0;   // register bit address
  std::string fields;     // "position:field:" pairs
};
struct Receive {
  std::string text;       // template
  uint8_t ack = 0;
  uint8_t group = 1;
  uint32_t received = 0;  // register bit address
  std::string fields;
};
struct Field {
  uint32_t reg = 0;
  uint8_t bits = 16, type = 4, width = 4, flags = 0, decimal = 0;
};

struct Gsme {
  uint32_t length = 96;   // 96, 48 or 36
  uint8_t flagsA = 0x04;  // bit 1 GPRS, 2 SMS, 3 PAD command mode, 5 IP destination, 6 idle release
  uint8_t idle = 10;
  uint8_t flagsB = 0;     // bit 0 destination in a register, 1 texts in registers, 2 operator, 3 operator in a register, 4 release registers
  std::string padBlock, padTimeout, apn, user, password, padForward, port, operatorName;
  uint32_t destination = 0, statusReg = 0, signalReg = 0, releaseReg = 0, holdReg = 0, debugReg = 0;
  // Register addresses of the APN, user and password when flagsB bit 1 is set.
  uint32_t apnReg = 0, userReg = 0, passwordReg = 0;
};

struct Table {
  std::vector<Contact> contacts;
  std::vector<Send> sends;
  std::vector<Receive> receives;
  std::vector<Field> fields;
  std::string centre, pin;
  uint8_t interval = 1;
  uint32_t statusReg = 0, storageReg = 0;
  uint8_t startMode = 0;
  uint8_t externalPort = 0;  // serial port + 1 of an external modem, 0 none
  uint8_t externalMode[6] = {9, 0, 3, 0, 0, 0x01};
  bool withGsme = true;
  Gsme gsme;
  uint32_t magic = 0x534D5631;
};

// The messaging part's bytes (its size word first).
std::vector<uint8_t> Build(const Table& t);
// Puts a built table into the retained messaging table with its CRC, as a
// download would, and marks the application as using it.
void Install(const std::vector<uint8_t>& bytes);

}  // namespace smstable
