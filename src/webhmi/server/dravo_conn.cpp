// Connection records and the dispatcher's lists.
#include "webhmi/server/dravo_conn.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "webhmi/server/dravo_buffer.h"

// Hands out connection records and threads each through up to four doubly linked lists: one of all
// connections and three for polling. A record is taken from the pool, activated into the full
// list, selected in and out of the poll lists, and finally returned, which unlinks it and releases
// its buffers. The links live inside the record, so list changes allocate nothing. No function
// here takes a lock or closes the socket.
DravoConnList dravo_conn_all, dravo_conn_read, dravo_conn_write, dravo_conn_except;

namespace {

DravoConnection* g_free;
int g_inUse;

DravoLink& linkOf(DravoConnection* c, int which) {
  switch (which) {
    case DRAVO_LIST_READ: return c->read;
    case DRAVO_LIST_WRITE: return c->write;
    case DRAVO_LIST_EXCEPT: return c->except;
    default: return c->all;
  }
}

DravoConnList& listOf(int which) {
  switch (which) {
    case DRAVO_LIST_READ: return dravo_conn_read;
    case DRAVO_LIST_WRITE: return dravo_conn_write;
    case DRAVO_LIST_EXCEPT: return dravo_conn_except;
    default: return dravo_conn_all;
  }
}

void append(int which, DravoConnection* c) {
  DravoLink& l = linkOf(c, which);
  // The flag makes a repeated append harmless: the record keeps its place instead of being linked
  // twice.
  if (l.linked) return;
  DravoConnList& list = listOf(which);
  l.prev = list.tail;
  l.next = nullptr;
  if (list.tail) linkOf(list.tail, which).next = c;
  else list.head = c;
  list.tail = c;
  l.linked = 1;
}

void unlink(int which, DravoConnection* c) {
  DravoLink& l = linkOf(c, which);
  if (!l.linked) return;
  DravoConnList& list = listOf(which);
  if (l.prev) linkOf(l.prev, which).next = l.next;
  else list.head = l.next;
  if (l.next) linkOf(l.next, which).prev = l.prev;
  else list.tail = l.prev;
  l.prev = l.next = nullptr;
  l.linked = 0;
}

void resetRecord(DravoConnection* c) {
  std::memset(c, 0, sizeof *c);
  // Zero is a valid descriptor and poll index, so absence needs -1.
  c->socket = -1;
  c->remoteServer = -1;
  c->pollIndex = -1;
}

}  // namespace

void dravo_init_global_context_conn() {
  // Only the list ends are cleared; a record still linked would keep its flag and be refused by a
  // later append.
  dravo_conn_all = dravo_conn_read = dravo_conn_write = dravo_conn_except = DravoConnList{};
}

DravoConnection* dravo_connection_info_get() {
  if (g_inUse >= DRAVO_MAX_CONNECTIONS) return nullptr;
  DravoConnection* c = g_free;
  if (c) g_free = c->freeNext;
  else c = static_cast<DravoConnection*>(std::malloc(sizeof(DravoConnection)));
  if (!c) return nullptr;
  resetRecord(c);
  ++g_inUse;
  return c;
}

void dravo_connection_info_return(DravoConnection* c) {
  // Unlinking comes first, because the reset below wipes the links its neighbours depend on.
  dravo_connection_info_activate(c, 0);
  dravo_buffer_return(c->receive);
  dravo_buffer_return(c->pending);
  for (DravoBuffer* b = c->sendHead; b;) {
    DravoBuffer* n = b->next;
    b->next = nullptr;
    // A shared buffer is only marked free for reuse; the others go back through the buffer module.
    if (b->shared) b->inUse = 0;
    else dravo_buffer_return(b);
    b = n;
  }
  if (c->releaseCb) c->releaseCb(c->user);
  resetRecord(c);
  c->freeNext = g_free;
  g_free = c;
  --g_inUse;
}

void dravo_connection_info_activate(DravoConnection* c, int on) {
  if (on) {
    append(0, c);
    return;
  }
  unlink(DRAVO_LIST_READ, c);
  unlink(DRAVO_LIST_WRITE, c);
  unlink(DRAVO_LIST_EXCEPT, c);
  unlink(0, c);
}

void dravo_connection_info_select(DravoConnection* c, int mask, int add) {
  // Mask bits combine: 3 changes the read and write lists and leaves except alone.
  for (int which : {DRAVO_LIST_READ, DRAVO_LIST_WRITE, DRAVO_LIST_EXCEPT}) {
    if (!(mask & which)) continue;
    if (add) append(which, c);
    else unlink(which, c);
  }
}

void dravo_connection_rotate_to_head(int which, DravoConnection* c) {
  DravoConnList& list = listOf(which);
  // Heads move to the tail until c leads: A B C D with c = C becomes C D A B. c must already be in
  // this list, or the loop has no end.
  while (list.head && list.head != c) {
    DravoConnection* h = list.head;
    unlink(which, h);
    append(which, h);
  }
}

// Every connection, not only those in the read list: none may keep a
// session that is gone.
void dravo_connection_reset_session(DravoSession* s) {
  for (DravoConnection* c = dravo_conn_all.head; c; c = c->all.next)
    if (c->session == s) c->session = nullptr;
}

void dravo_connection_reset_session_from_conn(DravoConnection* c) {
  // The session pointer is passed by value, so the walk can clear c's own field and still match
  // the rest.
  if (c && c->session) dravo_connection_reset_session(c->session);
}

void dravo_connection_info_free_all() {
  while (dravo_conn_all.head) {
    DravoConnection* c = dravo_conn_all.head;
    // Unlinking advances the head, which lets the loop end and keeps freed memory out of the
    // lists.
    dravo_connection_info_activate(c, 0);
    std::free(c);
    --g_inUse;
  }
  while (g_free) {
    DravoConnection* n = g_free->freeNext;
    std::free(g_free);
    g_free = n;
  }
  g_inUse = 0;
  dravo_init_global_context_conn();
}

int dravo_connection_count() { return g_inUse; }
