// MQTT client state machine.
#pragma once

void mqttStateLoop();
