// CAN talk-through of the programming tool: raw frames on CAN port 0 while
// the CANopen node stands still (programming commands 36 and 37).
#pragma once

#include <cstdint>

// 1 while the talk-through is open.
int CAN_Talkthrough();
// Command 37: 1 done, 0 refused. `count` is the number of parameter bytes the
// request carries: fewer than the sub-command's fields is a refusal.
int CAN_TalkthruCMD(int subCommand, const uint8_t* parameters, uint32_t count);
// Command 36: count byte and up to 4 14-byte frame records into output;
// returns the bytes to send, 0 for no answer in this pass.
int CAN_TalkthruRX(int receiveMode, uint8_t* output);
void Talkthru_ResetState();
