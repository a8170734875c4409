// Files of the internal flash (/mnt/cfg) that the controller replaces whole.
#pragma once

// Start-up, before anything writes them: removes the temporary files that
// replacements cut short by a power loss left beside them (the files
// themselves are whole: the old or the new one). Returns how many went.
int CfgFiles_RemoveLeftovers();
