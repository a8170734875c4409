// Login pop-up helpers other screens use.
#pragma once

struct FldDesc;

// 1 for digits, letters and the keyboard's control keys, else 0.
int check_alphanum(int key);
// Copies the editing fields of one field descriptor into another.
void LoadFCB(FldDesc* destination, const FldDesc* source);
// Empties the typed name and password (a fresh start of the panel).
void LOGIN_ResetState();
