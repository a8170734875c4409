// MQTT client. Without an MQTT configuration there is nothing to connect.
#include "net/mqtt.h"

void mqttStateLoop() {}
