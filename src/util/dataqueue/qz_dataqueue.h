// Bounded, thread-safe queue of fixed-size messages between an IPC receive
// thread and a worker.
#pragma once

#include "util/qz_types.h"

// 0, or -1 for bad arguments, a lock that cannot be set up or no memory.
int qz_dataqueue_create(QZ_U32 u32MsgSize, QZ_U32 u32MaxMsgNum, QZ_HANDLE* phandle);
// Both move exactly one element of the queue's size (u32MsgSize is not
// used; the buffer must hold one element). The element size, or -1 when the
// queue is full/empty without blocking, stopped, or the handle is unknown.
int qz_dataqueue_send(QZ_HANDLE handle, const void* pMsgBuf, QZ_U32 u32MsgSize, QZ_U8 u8Block);
int qz_dataqueue_receive(QZ_HANDLE handle, void* pMsgBuf, QZ_U32 u32MsgSize, QZ_U8 u8Block);
// Discards everything stored and wakes every waiter; the bytes discarded.
int qz_dataqueue_flush(QZ_HANDLE handle);
// Wakes every blocked sender and receiver (they return -1), waits until all
// have left, then frees the queue. Later calls on the handle return -1.
int qz_dataqueue_destroy(QZ_HANDLE handle);
