// Static files of the web project: GET and HEAD.
#pragma once

struct DravoBuffer;
struct DravoConnection;

constexpr int DRAVO_PATH_ROOM = 256;

// Answers a GET (head 0) or HEAD (head 1) of url from the web root (a device
// path); releases the request buffer.
void dravo_engine_handle_head_get_request(const char* url, int urlLength, int head, const char* webRoot,
                                          DravoConnection* c, DravoBuffer* request, DravoBuffer** answer);
