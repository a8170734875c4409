// Attachments of an e-mail message: files read through the e-mail area of
// the media mailbox, one request in flight at a time, sent as base64 parts.
#pragma once

#include <cstdint>

// Sends data of the message; 1 sent, 0 try again, -1 failed.
using EmailAttachSend = int (*)(const char* data, uint32_t length);

// Starts the attachments of a message (step 0, file index 0, result 0).
void EmailAttach_Start();
// One step for attachment mode (1 the file, 2 every file of the folder, 3 the
// oldest, 4 the newest) and the path; 0 going on, 1 done, -1 a send failed.
int EmailAttach_Step(uint8_t mode, const char* path, EmailAttachSend send);
// The attachment result written into the message (0, 1000, or the media's).
int16_t EmailAttach_Result();
// Ends what a session that stopped part-way left with the media side: waits
// for a request still in flight, then closes the file it had open. 1 when
// nothing is left, 0 while the media side has still to answer.
int EmailAttach_Release();
void EmailAttach_Reset();
