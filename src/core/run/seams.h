// Hooks through which lower layers reach higher ones. A lower module declares
// a small table of function pointers with a setter; the module that owns the
// work fills it once, here, before anything else starts. Calling
// Seams_Install again changes nothing.
#pragma once

void Seams_Install();

// One per group of lower modules; each fills the hook tables of its group.
void Seams_InstallCore();     // core base: tables, registers, services, files
void Seams_InstallDevices();  // devices and graphics
void Seams_InstallData();     // data, ladder, IEC and the screens
void Seams_InstallComm();     // serial and network protocols
