// Open modes of the buffer channels, shared by every build of them.
#pragma once

#define QZ_BUFCHAN_READ_LIVE 2            // from the newest point; overrun -> newest point
#define QZ_BUFCHAN_READ_LIVE_CACHED 3     // from the newest point; overrun -> oldest frame
#define QZ_BUFCHAN_WRITE 4
#define QZ_BUFCHAN_READ_OLDEST 10         // from the oldest frame; overrun -> newest point
#define QZ_BUFCHAN_READ_OLDEST_CACHED 11  // from the oldest frame; overrun -> oldest frame
