// System and user menus (screen-object type 3): the page the built-in system
// menu shows, for the screen loop.
#pragma once

// Chooses system menu page n for the built-in menu: 1 when the page exists
// (1-27 with a table entry), 0 otherwise (the loop then shows the bad page).
int MENU_SetPage(int n);
// The page the built-in menu shows; 1 when no built-in menu is up.
int MENU_GetPage();
// The basic page tables again and no built-in menu (start-up, tests).
void MENU_ResetState();
