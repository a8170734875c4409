// System dialog kinds (the pop-up argument of a dialog) and answers.
#pragma once

constexpr int DLG_POWER_UP = 1;
constexpr int DLG_STATUS_CHANGE = 2;
constexpr int DLG_LOAD_DONE = 3;
constexpr int DLG_LOAD_DONE_STARTUP = 4;
constexpr int DLG_EXCEPTION = 5;
constexpr int DLG_LOGIC_WATCHDOG = 6;
constexpr int DLG_SYSTEM_WATCHDOG = 7;
constexpr int DLG_RESET = 8;
constexpr int DLG_ERASE = 9;
constexpr int DLG_LOAD_BACKUP = 10;
constexpr int DLG_BACKUP_AUTORUN = 11;
constexpr int DLG_BACKUP_NO_AUTORUN = 12;

// Answer of the run question of kinds 3 and 4.
constexpr int DLG_ANSWER_RUN = 4;
