#include "sys/netcomm/netcomm_tx.h"

#if QZ_BUILD_TX

QZ_S32 qz_nettx_callback(qz_net_session_t*, QZ_U8, QZ_U8*, QZ_U32, void*) { return 0; }

#endif
