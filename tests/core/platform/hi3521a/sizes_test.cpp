// Buffer-pool, scaler and block sizes per picture, payload and build.
#include <gtest/gtest.h>

#include "core/platform/common/qz_codec_media.h"
#include "core/platform/hi3521a/qz_sys.h"
#include "core/platform/hi3521a/qz_video_capture.h"

namespace {

// Checks the sizes that the media code computes for buffer pools, the scaler and single blocks,
// then the conversions and record layouts around them. Most tests walk a table: they fill a
// structure from a picture size and compare it with values worked out by hand, without starting a
// pipeline. The build switch selects the expected values, since transmitter and receiver size
// their buffers differently. The tests share no state and can run in any order.
TEST(MediaSizes, CommonPools) {
    struct Case {
        QZ_U32 w, h;
    } cases[] = {{1920, 1080}, {1280, 720}, {640, 480}, {1366, 768}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        VB_CONF_S conf;
        qz_sys_fill_vbconf(c.w, c.h, &conf);
#if QZ_BUILD_TX
        // Both sides are rounded up to a multiple of 16: 1080 becomes 1088 and 1366 becomes 1376.
        // The first pool takes 2 bytes a pixel, the second one and a half, so 1920x1080 needs
        // blocks of 4,177,920 and 3,133,440 bytes.
        QZ_U32 w = (c.w + 15) / 16 * 16, h = (c.h + 15) / 16 * 16;
        EXPECT_EQ(conf.u32MaxPoolCnt, 128u);
        EXPECT_EQ(conf.astCommPool[0].u32BlkCnt, 10u);
        EXPECT_EQ(conf.astCommPool[0].u32BlkSize, w * h * 2);
        EXPECT_EQ(conf.astCommPool[1].u32BlkCnt, 20u);
        EXPECT_EQ(conf.astCommPool[1].u32BlkSize, w * h * 3 / 2);
#else
        EXPECT_EQ(conf.u32MaxPoolCnt, 1u);
        EXPECT_EQ(conf.astCommPool[0].u32BlkCnt, 5u);
        // The receiver build uses the picture size without rounding: 1920x1080 gives 4,147,200
        // bytes. The second pool stays empty.
        EXPECT_EQ(conf.astCommPool[0].u32BlkSize, c.w * c.h * 2);
        EXPECT_EQ(conf.astCommPool[1].u32BlkCnt, 0u);
#endif
    }
}

TEST(MediaSizes, DecoderPool) {
    // The H.265 rows round both sides up to 64: 1366 becomes 1408 and 720 becomes 768. The H.264
    // rows fit a width in steps of 16 and a height in steps of 32, so 1280x720 gives 1280x736.
    struct Case {
        QZ_U32 w, h, payload, blk;
    } cases[] = {
        {1920, 1080, EM_VID_H264, 1920 * 1088 * 3 / 2},
        {1920, 1080, EM_VID_H265, 1920 * 1088 * 3 / 2},
        {1280, 720, EM_VID_H265, 1280 * 768 * 3 / 2},
        {1280, 720, EM_VID_H264, 1280 * 736 * 3 / 2},
        {1366, 768, EM_VID_H265, 1408 * 768 * 3 / 2},
        {720, 576, EM_VID_MJPEG, 720 * 576 * 3 / 2},  // any other payload aligns as H.264
    };
    for (const auto& c : cases) {
        VB_CONF_S conf;
        qz_sys_fill_vdec_vbconf(c.w, c.h, c.payload, &conf);
        EXPECT_EQ(conf.u32MaxPoolCnt, 2u);
        EXPECT_EQ(conf.astCommPool[0].u32BlkCnt, 5u);
        EXPECT_EQ(conf.astCommPool[0].u32BlkSize, c.blk) << c.w << "x" << c.h << " payload " << c.payload;
    }
}

TEST(MediaSizes, ScalerGroup) {
    // The transmitter passes the size on unchanged. The receiver build sets both limits to the
    // width rounded up to 16, so 1366x768 gives 1376 by 1376.
    struct Case {
        QZ_U32 w, h, maxW, maxH;
    } cases[] = {
#if QZ_BUILD_TX
        {1920, 1080, 1920, 1080}, {1280, 720, 1280, 720}, {1366, 768, 1366, 768},
#else
        {1920, 1080, 1920, 1920}, {1280, 720, 1280, 1280}, {1366, 768, 1376, 1376},
#endif
    };
    for (const auto& c : cases) {
        SIZE_S size{c.w, c.h};
        VPSS_GRP_ATTR_S attr;
        qz_vpss_fill_grp_attr(&size, &attr);
        EXPECT_EQ(attr.u32MaxW, c.maxW);
        EXPECT_EQ(attr.u32MaxH, c.maxH);
#if QZ_BUILD_TX
        // Noise reduction is on in the transmitter build only, and the de-interlace mode differs
        // with it.
        EXPECT_EQ(attr.bNrEn, 1);
        EXPECT_EQ(attr.enDieMode, VPSS_DIE_MODE_NODIE);
#else
        EXPECT_EQ(attr.bNrEn, 0);
        EXPECT_EQ(attr.enDieMode, VPSS_DIE_MODE_AUTO);
#endif
    }
}

TEST(MediaSizes, NoiseStrengthsFromRecordOrDefaults) {
    VPSS_GRP_PARAM_S p{};
    VPSS_NR_ADV_PARAM_S a{};
    // Without a record the defaults apply. Both structures start out zeroed, so each value below
    // must have been written by the call.
    qz_vpss_apply_noise(nullptr, &p, &a);
    EXPECT_EQ(p.s32ChromaStrength, 4);
    EXPECT_EQ(p.s32ChromaTfStrength, 6);
    EXPECT_EQ(p.s32TfStrength, 4);
    EXPECT_EQ(p.s32SfStrength, 8);
    EXPECT_EQ(a.s32MotionDeadZone, 20);
    EXPECT_EQ(a.s32TfRelaStrengthWeak, 15);
    EXPECT_EQ(a.s32TfRelaStrengthStrong, 30);
    EXPECT_EQ(a.s32EdgeDeadZone, 63);
    qz_noise_info_t n{};
    // The values all differ, so a field copied to the wrong place shows up in the checks.
    n.nrcfstrength = 1;
    n.nrctfstrength = 2;
    n.nrtfstrength = 3;
    n.nrsfstrength = 5;
    n.nrmdz = 7;
    n.nrwtfrelastrength = 11;
    n.nrhtfrelastrength = 13;
    n.nredz = 17;
    // Applied on top of the defaults from the first call, which the record's values must replace.
    qz_vpss_apply_noise(&n, &p, &a);
    EXPECT_EQ(p.s32ChromaStrength, 1);
    EXPECT_EQ(p.s32SfStrength, 5);
    EXPECT_EQ(a.s32MotionDeadZone, 7);
    EXPECT_EQ(a.s32EdgeDeadZone, 17);
}

#if QZ_BUILD_TX
TEST(MediaSizes, BlockSizeTable) {
    // Width 704 is a special case: it becomes 720 although it is already a multiple of 16, and the
    // new width is written back to the caller's size. Other rounding stays internal, as with 1366,
    // which is counted as 1408 but left unchanged. Segment compression adds 32 bytes a row for
    // 4:2:2 and 24 for 4:2:0. An alignment of 8 or pixel format 7 yields 0xFFFFFFFF, which must
    // not be used as a size.
    struct Case {
        QZ_U32 w, h;
        QZ_S32 fmt;
        QZ_U32 align;
        QZ_S32 comp;
        QZ_U32 expect, wAfter;
    } cases[] = {
        {704, 576, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 16, COMPRESS_MODE_NONE, 720 * 576 * 3 / 2, 720},
        {1920, 1080, PIXEL_FORMAT_YUV_SEMIPLANAR_422, 16, COMPRESS_MODE_NONE, 1920 * 1088 * 2, 1920},
        {1920, 1080, PIXEL_FORMAT_YUV_SEMIPLANAR_422, 16, COMPRESS_MODE_SEG, 1920 * 1088 * 2 + 1088 * 32, 1920},
        {1920, 1080, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 16, COMPRESS_MODE_SEG, 1920 * 1088 * 3 / 2 + 1088 * 24, 1920},
        {1366, 768, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 64, COMPRESS_MODE_NONE, 1408 * 768 * 3 / 2, 1366},
        {1920, 1080, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 8, COMPRESS_MODE_NONE, 0xFFFFFFFFu, 1920},
        {1920, 1080, 7, 16, COMPRESS_MODE_NONE, 0xFFFFFFFFu, 1920},
    };
    for (const auto& c : cases) {
        SIZE_S size{c.w, c.h};
        EXPECT_EQ(qz_sys_calc_vb_blksize(&size, c.fmt, c.align, c.comp), c.expect) << c.w << "x" << c.h;
        EXPECT_EQ(size.u32Width, c.wAfter);
    }
}
#endif

TEST(MediaSizes, PictureSizeConversions) {
    for (int e = 0; e < QZ_PIC_BUTT; e++) {
        QZ_U32 w = 0, h = 0;
        ASSERT_EQ(qz_interface_codec_resolution2size((QZ_PIC_SIZE_E)e, &w, &h), 0);
        // Preset to the end marker, so the SXGA branch can tell that a failed lookup leaves the
        // output alone.
        QZ_PIC_SIZE_E back = QZ_PIC_BUTT;
        if (e == QZ_PIC_SXGA) {
            EXPECT_EQ(qz_interface_codec_size2resolution(w, h, &back), -1) << "1400x1050 is not an input size";
            EXPECT_EQ(back, QZ_PIC_BUTT);
        } else {
            EXPECT_EQ(qz_interface_codec_size2resolution(w, h, &back), 0);
            EXPECT_EQ(back, e);
        }
    }
    // Preset to values that are no picture size, to show that a refused conversion does not write
    // them.
    QZ_U32 w = 1, h = 2;
    EXPECT_EQ(qz_interface_codec_resolution2size(QZ_PIC_BUTT, &w, &h), -1);
    EXPECT_EQ(w, 1u);
    EXPECT_EQ(qz_interface_codec_resolution2size((QZ_PIC_SIZE_E)-1, &w, &h), -1);
    QZ_PIC_SIZE_E e;
    // The lookup wants an exact match: one pixel more than 1920 is refused, not rounded to the
    // nearest size.
    EXPECT_EQ(qz_interface_codec_size2resolution(1921, 1080, &e), -1);
}

TEST(MediaSizes, StreamTypeMappings) {
    EXPECT_EQ(qz_vstreamtype_mapping_chn(EM_STREAM_VIDEO_1), 0);
    EXPECT_EQ(qz_vstreamtype_mapping_chn(EM_STREAM_VIDEO_2), 1);
    // The general mapping sends audio to channel 0 as well, so its result alone does not tell
    // audio from the main video stream.
    EXPECT_EQ(qz_vstreamtype_mapping_chn(EM_STREAM_AUDIO), 0);
    EXPECT_EQ(qz_vstreamtype_mapping_chn(EM_STREAM_BULT), -1);
    EXPECT_EQ(qz_videostreamtype_mapping_chn(EM_STREAM_VIDEO_2), 1);
    EXPECT_EQ(qz_videostreamtype_mapping_chn((EM_STREAM_TYPE_T)9), -1);
    EXPECT_EQ(qz_chn_mapping_vstreamtype(1), EM_STREAM_VIDEO_2);
    EXPECT_EQ(qz_chn_mapping_vstreamtype(0), EM_STREAM_VIDEO_1);
    // An unknown channel falls back to the main video stream instead of reporting an error, so
    // callers must check the channel number themselves. The audio mapping below does the same for
    // channel 1.
    EXPECT_EQ(qz_chn_mapping_vstreamtype(3), EM_STREAM_VIDEO_1);
    EXPECT_EQ(qz_astreamtype_mapping_chn(EM_STREAM_AUDIO), 0);
    EXPECT_EQ(qz_astreamtype_mapping_chn(EM_STREAM_BULT), -1);
    EXPECT_EQ(qz_chn_mapping_astreamtype(0), EM_STREAM_AUDIO);
    EXPECT_EQ(qz_chn_mapping_astreamtype(1), EM_STREAM_VIDEO_1);
}

TEST(MediaSizes, RecordLayouts) {
    // Pointer-free records have the same sizes everywhere.
    EXPECT_EQ(sizeof(qz_codec_video_info_t), 190u);
    // An odd size such as 67 is possible only without padding, so these checks fail if a record
    // loses its packing or gains a field.
    EXPECT_EQ(sizeof(qz_codec_audio_info_t), 67u);
    EXPECT_EQ(sizeof(qz_noise_info_t), 68u);
    // Records with pointers: 860 and 469 bytes with 4-byte pointers.
    const size_t p = sizeof(void*);
    EXPECT_EQ(sizeof(qz_ai_attr_t), 47u + 2 * p);
    EXPECT_EQ(sizeof(qz_codec_info_t), 852u + 2 * p);
    // With 4-byte pointers this is 85 + 48 * 8 = 469 bytes, with 8-byte pointers 85 + 48 * 12 =
    // 661. The 48 entries each hold an address and a 4-byte length.
    EXPECT_EQ(sizeof(qz_frame_info_t), 85u + 48 * (4 + p));
    EXPECT_EQ(offsetof(qz_frame_info_t, u32FrameLen), 3u);
    // The pack table follows 51 bytes of header, which leaves 34 of the 85 fixed bytes behind it.
    EXPECT_EQ(offsetof(qz_frame_info_t, stPackInfo), 51u);
}

}  // namespace
