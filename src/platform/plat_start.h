// What the process settles before the controller starts: which device it is
// (the real one only where asked for or where it truly runs), one controller
// per device root, and the start-up line that says where it runs.
#pragma once

// True when this machine is the device itself: a build for the device's
// 32-bit ARM with the maker's master script in place.
bool PLAT_HostIsDevice();
// Changes whenever PLAT_Init runs (the only time the device root can change):
// a cache of something under the root compares it instead of the path.
unsigned PLAT_RootGeneration();
// Whether the process may change the machine it runs on (clock, RTC, reboot,
// shell commands, mounts, watchdog, interfaces). Never on a simulated root; at
// root / only on the device itself, or when PANEL_ROOT=/ takes this machine
// for the device. A process that merely left PANEL_ROOT unset elsewhere (a
// test after its device root, a tool) gets the calls refused with EPERM.
bool PLAT_HostActsAllowed();
// Refuses a host-changing call that PLAT_HostActsAllowed() does not allow:
// logs it (rate-limited), sets errno to EPERM and returns -1.
int PLAT_RefuseHostAct(const char* what);
// Settles the device root before anything else runs. Refuses (prints why and
// how to start on a simulated root, returns false) to take this machine for
// the device when PANEL_ROOT is unset and the machine is not the device
// (PANEL_ROOT=/ asks for it explicitly). On a simulated root takes the lock
// <root>/sim/panel.lock for the life of the process; when another process
// holds it, prints which and returns false. Before the lock names this
// process, the simulated lines an earlier run left are taken away; from then
// on a signal that ends the process takes this run's lines away too.
bool PLAT_ClaimDevice();
// The start-up line: the device root, the simulated interfaces' addresses,
// where the listening ports go (each port is named as it opens) and the mode
// the arguments choose: none normal operation, one the boot installer, two
// or more normal operation without the hardware watchdog.
void PLAT_StartupLine(int argc);
