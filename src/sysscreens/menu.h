// System menu: the page shown on the system page.
#pragma once

// Chooses system page p for the menu object; 0 when there is no such page.
int MENU_SetPage(int p);
// The system page the menu shows.
int MENU_GetPage();
