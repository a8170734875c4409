// I/O module driver. No module is identified until the module models exist:
// every slot answers "no module".
#include "devices/io_driver.h"

void io_driver(IoMessage* msg) {
  if (!msg) return;
  switch (msg->type) {
    case 0:
    case 1:
    case 3:
    case 14:
      msg->status = 0;
      return;
    case 7:
      msg->status = 0x20;
      return;
    default:
      break;
  }
  if (msg->type > 14) {
    msg->status = 0x20;
    return;
  }
  msg->status = msg->slot > 2 ? 0xC0 : 0x80;
}
