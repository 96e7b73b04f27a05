// The one intrusive, newest-first, doubly linked list used for every list of
// the registry. The links live in the records; the list is named by its two
// link fields, e.g. list_insert_head<&User::list_next, &User::list_prev>.
#pragma once

template <auto Next, auto Prev, typename T>
void list_insert_head(T*& head, T* item) {
    item->*Prev = nullptr;
    item->*Next = head;
    if (head) head->*Prev = item;
    head = item;
}

template <auto Next, auto Prev, typename T>
void list_unlink(T*& head, T* item) {
    if (item->*Prev)
        (item->*Prev)->*Next = item->*Next;
    else
        head = item->*Next;
    if (item->*Next) (item->*Next)->*Prev = item->*Prev;
    item->*Next = nullptr;
    item->*Prev = nullptr;
}

// The last element: for a group's members, the one that has been there longest.
template <auto Next, typename T>
T* list_tail(T* head) {
    if (!head) return nullptr;
    while (head->*Next) head = head->*Next;
    return head;
}

// Walks a list whose current element the body may remove: the next element
// is noted before the body runs.
template <auto Next, typename T, typename Body>
void list_for_each_safe(T* head, Body body) {
    for (T* item = head; item;) {
        T* next = item->*Next;
        body(item);
        item = next;
    }
}
