// Who may talk to an IPC endpoint: only the three endpoint sockets of the
// unit, and only processes of this user. Kept apart so the check can be
// driven with arbitrary addresses and control data.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <string>

// The sender's address and the control data of one recvmsg; true when the
// address is one of `peers` and the credentials name user `self`. `pid`, when
// given, gets the sender's process id from the credentials (0 without them).
bool qz_ipc_sender_allowed(const std::array<std::string, 3>& peers, const void* name, socklen_t nameLen,
                           const msghdr& msg, uid_t self, pid_t* pid = nullptr);
