// Port 80 between the controller's HTTP server and the web HMI server: the
// web HMI server's run state, which the network supervisor, the HTTP server,
// the FTP server (while it rewrites the web project) and the main loop step,
// and the stop request they all use. The web HMI server (webhmi/dravo) runs
// by this state; nothing here calls it.
#pragma once

#include <atomic>
#include <cstdint>

// Run states.
enum : uint8_t {
  DRAVO_STATE_STOP_REQUESTED = 0, DRAVO_STATE_STOPPED = 1, DRAVO_STATE_START_REQUESTED = 2,
  DRAVO_STATE_THREAD_CREATED = 3, DRAVO_STATE_RUNNING = 4
};

extern std::atomic<uint8_t> DravoServerState;
// A new address (restart the server), an FTP transfer of the web project,
// the server thread exists, the web HMI may take port 80.
extern std::atomic<uint8_t> DravoUpdateNewIp, DravoFtping, DravoThreadCreated, DravoHttp;
// The web HMI's upload watcher waits for the upload's end marker: the
// marker is then the watcher's to take (it starts the server again).
extern std::atomic<uint8_t> DravoUploadWatched;

// Asks the server to stop: state 0 while a server thread exists, else the
// stop is complete at once (state 1). Every writer of a stop goes through it
// (async-signal-safe).
void dravo_request_stop();
// The server thread's last act: the server is stopped and its thread gone.
void dravo_server_thread_ended();
