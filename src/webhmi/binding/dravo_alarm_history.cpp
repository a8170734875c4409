// Web HMI alarm history.
#include "webhmi/binding/dravo_alarm_history.h"

void dravo_delete_alarm_history_func(const AlarmAcb*) {}
