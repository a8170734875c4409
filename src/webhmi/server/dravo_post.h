// POST protocol of the web server (the entry the request engine calls).
#pragma once

struct DravoBuffer;
struct DravoConnection;

// Answers a POST of url; releases the request buffer. The answer or null.
DravoBuffer* dravo_engine_handle_post_request(DravoConnection* c, const char* url, DravoBuffer* request);
