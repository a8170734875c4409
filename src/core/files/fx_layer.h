// FileX-style file layer and media mounting.
#pragma once

// 3 when the drive (0 A:, 1 B:, 2 Z:) is usable, else 0.
int Cf_Check(int drive);
// Body of the drive-statistics process; never returns.
[[noreturn]] void BackTsk();
