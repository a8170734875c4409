// The kernel build, read from the kernel revision text that the system
// services put into the register file at start-up.
#pragma once

// Kernel build number from the revision text's digits 4, 5, 7 and 8; 0 when
// any of them is not a digit.
int KernelBuildNumber();
