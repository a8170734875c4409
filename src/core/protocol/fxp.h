// File transfer over the programming protocol: command lines (command 28),
// file data to the controller (29) and file or listing data from it (30).
// The handlers hand text and data to a shared interface; FxpMain, once per
// main-loop pass, runs posted commands and moves data between the drive and
// a 2,048-byte ring.
#pragma once

#include <cstdint>

// Result codes.
constexpr int FXP_OPENED = 150;        // file created: send its data
constexpr int FXP_DONE_200 = 200;      // renamed, or up one level
constexpr int FXP_DONE_250 = 250;      // directory changed, deleted, removed
constexpr int FXP_CREATED = 257;       // directory created
constexpr int FXP_UNAVAILABLE = 450;
constexpr int FXP_NO_ROOM = 452;
constexpr int FXP_BAD_VERB = 500;
constexpr int FXP_BAD_ARGUMENT = 501;
constexpr int FXP_NOT_FOUND = 550;
constexpr int FXP_FAILED = 611;
constexpr int FXP_OVERWRITTEN = 612;   // an earlier command's answer was lost
constexpr int FXP_EXISTS = 614;
constexpr int FXP_NOTHING_POSTED = 615;
constexpr int FXP_NO_RESTORE = 616;
constexpr int FXP_NOT_EMPTY = 617;
constexpr int FXP_AT_ROOT = 618;
constexpr int FXP_READY = 619;         // the answer carries the 32-bit size
constexpr int FXP_ACCEPTED = 651;
constexpr int FXP_NO_TRANSFER = 653;
constexpr int FXP_WAIT = -1;

constexpr int FXP_RING_SIZE = 2048;
constexpr int FXP_TEXT_SIZE = 512;
constexpr int FXP_WORDS = 3;
constexpr int FXP_WORD_SIZE = 257;  // 256 characters and the terminator
// System register 175 holds this while the media manager accepts transfers
// on a drive without statistics.
constexpr uint16_t FXP_MEDIA_READY = 652;

// Transfer states.
constexpr uint8_t FXP_IDLE = 0;
constexpr uint8_t FXP_SENDING = 1;
constexpr uint8_t FXP_SENT = 2;
constexpr uint8_t FXP_RECEIVING = 3;
constexpr uint8_t FXP_RECEIVED = 4;
constexpr uint8_t FXP_LISTING = 5;
constexpr uint8_t FXP_LISTED = 6;

// Start-up: no transfer, drive A: current. Fxp_ResetState closes a transfer
// file left open and puts every state back as a fresh start finds it.
void Fxp_Initialise();
void Fxp_ResetState();
void FxpMain(int argument);
// Posts a command text (returns -1, or 612 when an earlier answer was lost),
// or with text null polls: -1 while it runs, 615 when nothing is posted,
// else its result (and the transfer size for 619).
int Fxp_DoParseCommand(const char* text, uint32_t* size);
// Data of a "stor": 651 taken, -1 retry later, 611 refused. Length 0 ends it.
int Fxp_DoWriteData(const uint8_t* data, uint32_t length);
// Data of a "retr" or "list": 651 with the bytes given in *count (0 = end),
// -1 retry later, 611 after a read failure, 653 no transfer. (Codes and
// counts are kept apart: a count may be any number up to the maximum.)
int Fxp_DoReadData(uint8_t* buffer, uint32_t maximum, uint32_t* count);
// Splits a command line into up to three words; the number found. *cut is
// set when a word was longer than a word holds (kept cut short).
int Fxp_SplitCommand(const char* text, char words[FXP_WORDS][FXP_WORD_SIZE], bool* cut = nullptr);
// The transfer state (FXP_IDLE ...).
uint8_t Fxp_State();

// Command handlers of the programming protocol (commands 28, 29, 30).
void parse_fxp_cmd();
void write_fxp_data();
void read_fxp_data();
