// Web HMI alarm history: what the alarm manager tells the web side.
#pragma once

struct AlarmAcb;

// Called when a history-log entry is deleted while the web server runs; the
// entry is still whole during the call. Web alarm-history subscriptions are
// not served yet, so there is nobody to notify.
void dravo_delete_alarm_history_func(const AlarmAcb* entry);
