// Intrusive circular lists: records embed a list_head and are found from it
// by the link's offset in the record.
#pragma once

#include <cstddef>

struct list_head {
    list_head* next;
    list_head* prev;
};

static inline void INIT_LIST_HEAD(list_head* l) {
    l->next = l;
    l->prev = l;
}

static inline void _list_link(list_head* e, list_head* prev, list_head* next) {
    next->prev = e;
    e->next = next;
    e->prev = prev;
    prev->next = e;
}

static inline void list_add(list_head* e, list_head* head) { _list_link(e, head, head->next); }
static inline void list_add_tail(list_head* e, list_head* head) { _list_link(e, head->prev, head); }

static inline void _list_unlink(list_head* e) {
    e->next->prev = e->prev;
    e->prev->next = e->next;
}

static inline void list_del(list_head* e) {
    _list_unlink(e);
    e->next = nullptr;
    e->prev = nullptr;
}

static inline void list_del_init(list_head* e) {
    _list_unlink(e);
    INIT_LIST_HEAD(e);
}

static inline bool list_empty(const list_head* head) { return head->next == head; }

#define list_entry(ptr, type, member) \
    reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member))

// Safe against removal of the current entry.
#define list_for_each_safe(pos, n, head) \
    for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
