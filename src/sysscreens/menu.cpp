// System menu. Until its pages exist every page is refused, so a system-screen
// request shows the display-error page.
#include "sysscreens/menu.h"

namespace {
int g_page;
}  // namespace

int MENU_SetPage(int) { return 0; }
int MENU_GetPage() { return g_page; }
