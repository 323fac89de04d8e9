// Media system and video-buffer pools: reset, configure for the picture,
// tear down.
#include "core/platform/hi3521a/qz_sys.h"

#include <cstring>

#include "util/log/qz_log.h"

namespace {

// Brings the media system up for one picture size and takes it down again. qz_sys_init works out
// the pool layout, clears what an earlier run left, then configures and initialises the buffer
// pools before the system itself. The decoder's module pool is set separately by
// qz_sys_vdec_initvbpool. No state is kept here; what lasts between calls lives in the SDK.
constexpr const char* kLog = "codec.sys";

// Rounds up to a multiple of a, which must not be zero: 1080 with 16 gives 1095 / 16 * 16 = 1088.
QZ_U32 align_up(QZ_U32 v, QZ_U32 a) { return (v + a - 1) / a * a; }

// Whatever an earlier run left behind goes first; results do not matter.
void sys_reset() {
    // The system is shut down first, then the module pools, the single pools and finally the pool
    // manager, so that nothing still uses a buffer when its pool goes.
    HI_MPI_SYS_Exit();
    for (QZ_U32 i = 0; i < VB_MAX_USER; i++) HI_MPI_VB_ExitModCommPool(i);
    for (QZ_U32 i = 0; i < VB_MAX_POOLS; i++) HI_MPI_VB_DestroyPool(i);
    HI_MPI_VB_Exit();
}

}  // namespace

#if QZ_BUILD_TX
QZ_U32 qz_sys_calc_vb_blksize(SIZE_S* pstSize, QZ_S32 enPixFmt, QZ_U32 u32AlignWidth, QZ_S32 enCompMode) {
    if (pstSize == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter");
        return (QZ_U32)-1;
    }
    if (enPixFmt != PIXEL_FORMAT_YUV_SEMIPLANAR_422 && enPixFmt != PIXEL_FORMAT_YUV_SEMIPLANAR_420) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "pixel format[%d] input failed!", (int)enPixFmt);
        return (QZ_U32)-1;
    }
    if (u32AlignWidth != 16 && u32AlignWidth != 32 && u32AlignWidth != 64) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "system align width[%d] input failed!", (int)u32AlignWidth);
        return (QZ_U32)-1;
    }
    if (pstSize->u32Width == 704) pstSize->u32Width = 720;
    QZ_U32 w = align_up(pstSize->u32Width, u32AlignWidth);
    QZ_U32 h = align_up(pstSize->u32Height, u32AlignWidth);
    bool is422 = enPixFmt == PIXEL_FORMAT_YUV_SEMIPLANAR_422;
    // 4:2:2 takes two bytes a pixel and 4:2:0 one and a half. 1920x1080 at alignment 16 becomes
    // 1920x1088, that is 4177920 or 3133440 bytes.
    QZ_U32 bytes = is422 ? w * h * 2 : w * h * 3 / 2;
    QZ_U32 header = 0;
    // Segment compression adds a header for each aligned line: 32 bytes in 4:2:2, 24 in 4:2:0.
    if (enCompMode == COMPRESS_MODE_SEG) header = is422 ? h * 32 : h * 24;
    return bytes + header;
}
#endif

void qz_sys_fill_vbconf(QZ_U32 u32Width, QZ_U32 u32Height, VB_CONF_S* pstConf) {
    memset(pstConf, 0, sizeof(*pstConf));
#if QZ_BUILD_TX
    // A local copy, because the size calculation may rewrite the width from 704 to 720.
    SIZE_S size{u32Width, u32Height};
    pstConf->u32MaxPoolCnt = 128;
    pstConf->astCommPool[0].u32BlkSize =
        qz_sys_calc_vb_blksize(&size, PIXEL_FORMAT_YUV_SEMIPLANAR_422, 16, COMPRESS_MODE_NONE);
    pstConf->astCommPool[0].u32BlkCnt = 10;
    pstConf->astCommPool[1].u32BlkSize =
        qz_sys_calc_vb_blksize(&size, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 16, COMPRESS_MODE_NONE);
    pstConf->astCommPool[1].u32BlkCnt = 20;
#else
    pstConf->u32MaxPoolCnt = 1;
    pstConf->astCommPool[0].u32BlkSize = u32Width * u32Height * 2;
    pstConf->astCommPool[0].u32BlkCnt = 5;
#endif
}

void qz_sys_fill_vdec_vbconf(QZ_U32 u32Width, QZ_U32 u32Height, QZ_U32 u32Payload, VB_CONF_S* pstConf) {
    memset(pstConf, 0, sizeof(*pstConf));
    bool h265 = u32Payload == EM_VID_H265;
    // H.265 rounds both sides to 64, H.264 the width to 16 and the height to 32. 1280x720 is thus
    // sized as 1280x768 (1474560 bytes) for H.265 and 1280x736 (1413120 bytes) for H.264.
    QZ_U32 w = align_up(u32Width, h265 ? 64 : 16);
    QZ_U32 h = align_up(u32Height, h265 ? 64 : 32);
    pstConf->u32MaxPoolCnt = 2;
    pstConf->astCommPool[0].u32BlkSize = w * h * 3 / 2;
    pstConf->astCommPool[0].u32BlkCnt = 5;
}

int qz_sys_init(QZ_U32 u32Width, QZ_U32 u32Height) {
    VB_CONF_S conf;
    qz_sys_fill_vbconf(u32Width, u32Height, &conf);
#if QZ_BUILD_TX
    QZ_U32 traced = conf.astCommPool[1].u32BlkSize;
#else
    QZ_U32 traced = conf.astCommPool[0].u32BlkSize;
#endif
    QZ_LOG(kLog, QZ_LOG_TRACE, "=====u32Height:%d u32Width:%d======= u32BlkSize:%d", (int)u32Height, (int)u32Width,
           (int)traced);
    // Must come before the new configuration is set, since pools still alive from an earlier run
    // would stand in its way.
    sys_reset();
    QZ_S32 ret = HI_MPI_VB_SetConf(&conf);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VB_SetConf failed s32Ret  %#x", (unsigned)ret);
        return -1;
    }
    ret = HI_MPI_VB_Init();
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VB_Init failed %#x!", (unsigned)ret);
        return -1;
    }
    MPP_SYS_CONF_S sysConf{16};
    ret = HI_MPI_SYS_SetConf(&sysConf);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_SYS_SetConf failed %#x", (unsigned)ret);
        sys_reset();  // no pools stay behind a failed set-up
        return -1;
    }
    ret = HI_MPI_SYS_Init();
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_SYS_Init failed!");
        sys_reset();
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed");
    return 0;
}

int qz_sys_uninit(void) {
    QZ_S32 ret = HI_MPI_SYS_Exit();
    // Only a warning: the pools are still released, and the return value depends on HI_MPI_VB_Exit
    // alone.
    if (ret != 0) QZ_LOG(kLog, QZ_LOG_WARN, "HI_MPI_SYS_Exit failed: %#x", (unsigned)ret);
    for (QZ_U32 i = 0; i < VB_MAX_USER; i++) HI_MPI_VB_ExitModCommPool(i);
    for (QZ_U32 i = 0; i < VB_MAX_POOLS; i++) HI_MPI_VB_DestroyPool(i);
    ret = HI_MPI_VB_Exit();
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_WARN, "HI_MPI_VB_Exit failed: %#x", (unsigned)ret);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "successed");
    return 0;
}

int qz_sys_vdec_initvbpool(QZ_U32 u32Width, QZ_U32 u32Height, QZ_U32 u32Payload) {
    VB_CONF_S conf;
    qz_sys_fill_vdec_vbconf(u32Width, u32Height, u32Payload, &conf);
    // The old module pool has to go before a new configuration can take its place. The result is
    // ignored because there may be none yet.
    HI_MPI_VB_ExitModCommPool(VB_UID_VDEC);
    QZ_S32 ret = HI_MPI_VB_SetModPoolConf(VB_UID_VDEC, &conf);
    if (ret == 0) ret = HI_MPI_VB_InitModCommPool(VB_UID_VDEC);
    if (ret != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "HI_MPI_VB_SetConf failed! s32Ret  %#x", (unsigned)ret);
        return -1;
    }
    return 0;
}
