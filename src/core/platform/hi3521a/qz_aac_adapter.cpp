// AAC adapter: attribute and configuration checks, the encoder and decoder
// callbacks over the AAC library, and their registration with the SDK.
#include "core/platform/hi3521a/qz_aac_adapter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// Lets the SDK's audio modules run AAC through the vendor library: one table of callbacks per
// direction is registered, and the SDK then opens, feeds and closes codec instances through opaque
// handles. Opening checks the attributes, builds a library state and returns a heap object holding
// that state and a copy of the attributes; later callbacks cast the handle back to it. On the
// encoder side a second check compares the library configuration with per-profile bit-rate windows
// before the library opens it. A handle must come from an open call and is dead after its close.
#define AAC_INFO(text) printf("[Func]:%s [Line]:%d [Info]:%s\n", __func__, __LINE__, (text))
// A null pointer from the SDK is a programming error; carrying on would
// only move the crash somewhere harder to read.
#define AAC_ASSERT(cond)                                                                                       \
    do {                                                                                                       \
        if (!(cond)) {                                                                                         \
            printf("\nASSERT failed at:\n  >Function : %s\n  >Line No. : %d\n  >Condition: %s\n", __func__, \
                   __LINE__, #cond);                                                                           \
            fflush(stdout);                                                                                    \
            exit(-1);                                                                                          \
        }                                                                                                      \
    } while (0)

// Largest per-channel frame EncodeAACFrm accepts, needed for EAAC and EAACPLUS. It sizes the
// interleave buffer there, so a bigger frame size in that switch needs a bigger value here.
constexpr QZ_S32 kMaxSamplesPerChn = 2048;

// One row of the bit-rate windows: rates it covers, then minimum, maximum
// and recommended rate for mono and for stereo.
struct RateWindow {
    // Up to five rates share a row. Slots a row leaves out are zero-filled by the initialiser, and
    // check_window skips them.
    QZ_U32 rates[5];
    // The tables fill these by position, mono and stereo alternating: in the 16000 Hz AACLC row
    // the minima are 24000 and 24000, the maxima 96000 and 192000.
    QZ_S32 minMono, minStereo, maxMono, maxStereo, recMono, recStereo;
};

const RateWindow kAacLc[] = {
    {{32000}, 32000, 32000, 192000, 320000, 48000, 128000},
    {{44100}, 48000, 48000, 265000, 320000, 64000, 128000},
    {{48000}, 48000, 48000, 288000, 320000, 64000, 128000},
    {{16000}, 24000, 24000, 96000, 192000, 48000, 48000},
    {{8000}, 16000, 16000, 48000, 96000, 24000, 32000},
    {{24000}, 32000, 32000, 144000, 288000, 48000, 48000},
    {{22050}, 32000, 32000, 132000, 265000, 64000, 48000},
};
// Neither this table nor kEaacPlus lists 8000 Hz, so check_window refuses that rate for both
// profiles with its samplerate message.
const RateWindow kEaac[] = {
    {{32000, 44100, 48000, 22050, 24000}, 32000, 32000, 64000, 128000, 48000, 64000},
    {{16000}, 24000, 24000, 48000, 96000, 32000, 32000},
};
const RateWindow kEaacPlus[] = {
    {{32000}, 16000, 16000, 64000, 64000, 32000, 32000},
    {{44100, 48000}, 16000, 16000, 64000, 64000, 48000, 48000},
    {{16000}, 16000, 16000, 48000, 48000, 32000, 32000},
    {{22050, 24000}, 16000, 16000, 64000, 64000, 32000, 32000},
};
const RateWindow kAacLd[] = {
    {{32000}, 48000, 64000, 320000, 320000, 64000, 128000},
    {{44100}, 64000, 44000, 320000, 320000, 128000, 256000},
    {{48000}, 64000, 64000, 320000, 320000, 128000, 256000},
    {{16000}, 24000, 32000, 192000, 320000, 48000, 96000},
    {{8000}, 16000, 16000, 96000, 192000, 24000, 48000},
    {{24000}, 32000, 48000, 256000, 320000, 64000, 128000},
    {{22050}, 32000, 48000, 256000, 320000, 48000, 96000},
};
const RateWindow kAacEld[] = {
    {{32000}, 32000, 64000, 320000, 320000, 64000, 128000},
    {{44100, 48000}, 96000, 192000, 320000, 320000, 128000, 256000},
    {{16000}, 16000, 32000, 256000, 320000, 48000, 96000},
    {{8000}, 32000, 64000, 96000, 192000, 32000, 64000},
    {{24000}, 24000, 32000, 256000, 320000, 64000, 128000},
    {{22050}, 24000, 32000, 256000, 320000, 48000, 96000},
};

// Finds the row that lists the sample rate, then tests the bit rate against the mono or stereo
// bounds, both inclusive. For AACLC at 48000 Hz in stereo, 96000 lies within 48000 ~ 320000 and
// gives 0, while 32000 is refused and 128000 is printed as the recommendation. N is deduced from
// the array, so a new row needs no change here.
template <size_t N>
QZ_S32 check_window(const char* name, const RateWindow (&table)[N], const AACENC_CONFIG* c) {
    for (const auto& w : table) {
        for (QZ_U32 r : w.rates) {
            // Without the zero test a sampleRate of 0 would match an unused slot and be judged by
            // that row's limits.
            if (r == 0 || r != (QZ_U32)c->sampleRate) continue;
            bool stereo = c->nChannelsIn > 1;
            QZ_S32 lo = stereo ? w.minStereo : w.minMono, hi = stereo ? w.maxStereo : w.maxMono;
            QZ_S32 rec = stereo ? w.recStereo : w.recMono;
            if (c->bitRate < lo || c->bitRate > hi) {
                printf("%s %d Hz bitRate(%d) should be %d ~ %d, recommed %d\n", name, (int)c->sampleRate,
                       (int)c->bitRate, (int)lo, (int)hi, (int)rec);
                return QZ_AENC_ERR_ILLEGAL_PARAM;
            }
            // A rate occurs once per table, so the first match decides; a second row for the same
            // rate would not be reached.
            return 0;
        }
    }
    printf("%s invalid samplerate(%d)\n", name, (int)c->sampleRate);
    return QZ_AENC_ERR_ILLEGAL_PARAM;
}

// Both payloads share the same callbacks: the profile comes from enAACType in the attributes given
// to OpenAACEncoder, not from the payload number.
const AENC_ENCODER_S kEncoders[] = {
    {PT_AAC, QZ_AAC_MAX_FRAME_LEN, "Aac", OpenAACEncoder, EncodeAACFrm, CloseAACEncoder},
    {PT_AACLC, QZ_AAC_MAX_FRAME_LEN, "Aaclc", OpenAACEncoder, EncodeAACFrm, CloseAACEncoder},
};
const ADEC_DECODER_S kDecoders[] = {
    {PT_AAC, "Aac", OpenAACDecoder, DecodeAACFrm, GetAACFrmInfo, CloseAACDecoder, ResetAACDecoder},
    {PT_AACLC, "Aaclc", OpenAACDecoder, DecodeAACFrm, GetAACFrmInfo, CloseAACDecoder, ResetAACDecoder},
};

// SDK error codes carry the module's id, so mod has to be the module whose call returned r. With
// the other one, an existing registration would be taken for a failure.
bool is_exist(QZ_S32 r, QZ_S32 mod) { return r == QZ_MPP_ERR(mod, MPP_EN_EXIST); }

}  // namespace

// First of two encoder checks. It judges combinations visible in the attributes alone;
// AencAACCheckConfig later covers rates, bandwidth and the range of the type and transport values.
QZ_S32 AencCheckAACAttr(const AENC_ATTR_AAC_S* pstAttr) {
    AAC_ASSERT(pstAttr != NULL);
    if (pstAttr->enBitWidth != AUDIO_BIT_WIDTH_16) {
        AAC_INFO("invalid bitwidth for AAC encoder");
        return QZ_AENC_ERR_ILLEGAL_PARAM;
    }
    // The field is unsigned, so this one comparison leaves just 0 and 1.
    if (pstAttr->enSoundMode >= 2) {
        AAC_INFO("invalid sound mode for AAC encoder");
        return QZ_AENC_ERR_ILLEGAL_PARAM;
    }
    // OpenAACEncoder gives EAACPLUS two channels, but EncodeAACFrm fills in the second one only
    // when the attribute says stereo. With mono the library would expect twice the samples that
    // were prepared.
    if (pstAttr->enAACType == AAC_TYPE_EAACPLUS && pstAttr->enSoundMode == AUDIO_SOUND_MODE_MONO) {
        AAC_INFO("invalid sound mode for AAC encoder");
        return QZ_AENC_ERR_ILLEGAL_PARAM;
    }
    // The profile field of an ADTS header is two bits wide and cannot express these two object
    // types. The pairing is tested here and not repeated in AencAACCheckConfig.
    if ((pstAttr->enAACType == AAC_TYPE_AACLD || pstAttr->enAACType == AAC_TYPE_AACELD) &&
        pstAttr->enTransType == AAC_TRANS_TYPE_ADTS) {
        AAC_INFO("AACLD or AACELD not support AAC_TRANS_TYPE_ADTS");
        return QZ_AENC_ERR_ILLEGAL_PARAM;
    }
    return 0;
}

QZ_S32 AdecCheckAACAttr(const ADEC_ATTR_AAC_S* pstAttr) {
    AAC_ASSERT(pstAttr != NULL);
    // The cast turns a negative value into a large one, so a single comparison rejects everything
    // outside 0 to 2.
    if ((QZ_U32)pstAttr->enTransType >= 3) {
        AAC_INFO("invalid enTransType for AAC decoder");
        return QZ_ADEC_ERR_ILLEGAL_PARAM;
    }
    return 0;
}

// Tests the format again although AencAACCheckConfig has already dispatched on it, so a direct
// call with another profile is refused too, without a message. The other profile checks follow the
// same pattern, each with its own table.
QZ_S32 AencCheckAACLCConfig(const AACENC_CONFIG* c) {
    AAC_ASSERT(c != NULL);
    if (c->coderFormat != AACLC) return QZ_AENC_ERR_ILLEGAL_PARAM;
    if (c->nChannelsOut != c->nChannelsIn) {
        printf("AACLC nChannelsOut(%d) in not equal to nChannelsIn(%d)\n", c->nChannelsOut, c->nChannelsIn);
        return QZ_AENC_ERR_ILLEGAL_PARAM;
    }
    return check_window("AACLC", kAacLc, c);
}

QZ_S32 AencCheckEAACConfig(const AACENC_CONFIG* c) {
    AAC_ASSERT(c != NULL);
    if (c->coderFormat != EAAC) return QZ_AENC_ERR_ILLEGAL_PARAM;
    if (c->nChannelsOut != c->nChannelsIn) {
        printf("EAAC nChannelsOut(%d) is not equal to nChannelsIn(%d)\n", c->nChannelsOut, c->nChannelsIn);
        return QZ_AENC_ERR_ILLEGAL_PARAM;
    }
    return check_window("EAAC", kEaac, c);
}

// Equal channel counts are not enough here: both must be 2. A configuration with one channel in
// and out, which AencCheckEAACConfig would let through to its rate table, is refused before the
// rate is looked at.
QZ_S32 AencCheckEAACPLUSConfig(const AACENC_CONFIG* c) {
    AAC_ASSERT(c != NULL);
    if (c->coderFormat != EAACPLUS) return QZ_AENC_ERR_ILLEGAL_PARAM;
    if (c->nChannelsOut != 2 || c->nChannelsIn != 2) {
        printf("EAACPLUS nChannelsOut(%d) and nChannelsIn(%d) should be 2\n", c->nChannelsOut, c->nChannelsIn);
        return QZ_AENC_ERR_ILLEGAL_PARAM;
    }
    return check_window("EAACPLUS", kEaacPlus, c);
}

QZ_S32 AencCheckAACLDConfig(const AACENC_CONFIG* c) {
    AAC_ASSERT(c != NULL);
    if (c->coderFormat != AACLD) return QZ_AENC_ERR_ILLEGAL_PARAM;
    if (c->nChannelsOut != c->nChannelsIn) {
        printf("AACLD nChannelsOut(%d) in not equal to nChannelsIn(%d)\n", c->nChannelsOut, c->nChannelsIn);
        return QZ_AENC_ERR_ILLEGAL_PARAM;
    }
    return check_window("AACLD", kAacLd, c);
}

QZ_S32 AencCheckAACELDConfig(const AACENC_CONFIG* c) {
    AAC_ASSERT(c != NULL);
    if (c->coderFormat != AACELD) return QZ_AENC_ERR_ILLEGAL_PARAM;
    if (c->nChannelsOut != c->nChannelsIn) {
        printf("AACELD nChannelsOut(%d) in not equal to nChannelsIn(%d)\n", c->nChannelsOut, c->nChannelsIn);
        return QZ_AENC_ERR_ILLEGAL_PARAM;
    }
    return check_window("AACELD", kAacEld, c);
}

// Runs from general to profile-specific tests, so the table lookup sees a configuration whose
// other fields have passed. Null yields an error code here, whereas the profile checks end the
// process through AAC_ASSERT.
QZ_S32 AencAACCheckConfig(const AACENC_CONFIG* c) {
    if (c == nullptr) {
        AAC_INFO("pconfig is null");
        return QZ_AENC_ERR_NULL_PTR;
    }
    if ((QZ_U32)c->coderFormat > AACELD) {
        printf("aacenc coderFormat(%d) invalid\n", (int)c->coderFormat);
        return QZ_AENC_ERR_ILLEGAL_PARAM;
    }
    if ((QZ_U32)c->quality > AU_QualityLow) {
        printf("aacenc quality(%d) invalid\n", (int)c->quality);
        return QZ_AENC_ERR_ILLEGAL_PARAM;
    }
    if (c->bitsPerSample != 16) {
        printf("aacenc bitsPerSample(%d) should be 16\n", (int)c->bitsPerSample);
        return QZ_AENC_ERR_ILLEGAL_PARAM;
    }
    if ((QZ_U32)c->transtype >= 3) {
        printf("invalid transtype(%d), not in [0, 2]\n", (int)c->transtype);
        return QZ_AENC_ERR_ILLEGAL_PARAM;
    }
    // 0 skips the range test. Otherwise the upper limit is half the sample rate, the highest
    // frequency such a signal can carry: 1000 ~ 24000 at 48000 Hz, 1000 ~ 4000 at 8000 Hz.
    if (c->bandWidth != 0 && (c->bandWidth < 1000 || c->bandWidth > c->sampleRate / 2)) {
        printf("AAC bandWidth(%d) should be 0, or 1000 ~ %d\n", (int)c->bandWidth, (int)(c->sampleRate / 2));
        return QZ_AENC_ERR_ILLEGAL_PARAM;
    }
    switch (c->coderFormat) {
    case AACLC:
        return AencCheckAACLCConfig(c);
    case EAAC:
        return AencCheckEAACConfig(c);
    case EAACPLUS:
        return AencCheckEAACPLUSConfig(c);
    case AACLD:
        return AencCheckAACLDConfig(c);
    default:
        return AencCheckAACELDConfig(c);
    }
}

// *ppEncoder is written only once the library has opened, so it stays untouched on failure. Exits
// between the allocation and that point delete the object first.
QZ_S32 OpenAACEncoder(void* pEncoderAttr, void** ppEncoder) {
    AAC_ASSERT(pEncoderAttr != NULL);
    AAC_ASSERT(ppEncoder != NULL);
    const auto* attr = static_cast<const AENC_ATTR_AAC_S*>(pEncoderAttr);
    QZ_S32 ret = AencCheckAACAttr(attr);
    if (ret != 0) {
        printf("[Func]:%s [Line]:%d s32Ret:0x%x.#########\n", __func__, __LINE__, (unsigned)ret);
        return ret;
    }
    auto* enc = new (std::nothrow) AENC_AAC_ENCODER_S();
    if (enc == nullptr) {
        AAC_INFO("no memory");
        return QZ_AENC_ERR_NOMEM;
    }
    AACENC_CONFIG config;
    ret = AACInitDefaultConfig(&config);
    if (ret != 0) {
        delete enc;
        printf("[Func]:%s [Line]:%d s32Ret:0x%x.#########\n", __func__, __LINE__, (unsigned)ret);
        return ret;
    }
    config.quality = AU_QualityHigh;
    // The casts carry numbers over unchanged, so AAC_TYPE_* has to number the profiles as
    // AuEncoderFormat does; the same goes for the transport type below. Out-of-range values are
    // caught by AencAACCheckConfig.
    config.coderFormat = (AuEncoderFormat)attr->enAACType;
    // The width constant acts as a shift count: AUDIO_BIT_WIDTH_16 is 1, and 8 << 1 gives the 16
    // that AencAACCheckConfig insists on.
    config.bitsPerSample = (QZ_S16)(8 << attr->enBitWidth);
    config.sampleRate = (QZ_S32)attr->enSmpRate;
    // A rate too large for the signed type turns negative here and then fails the lower bound in
    // check_window.
    config.bitRate = (QZ_S32)attr->enBitRate;
    bool two = attr->enSoundMode == AUDIO_SOUND_MODE_STEREO || attr->enAACType == AAC_TYPE_EAACPLUS;
    config.nChannelsIn = config.nChannelsOut = two ? 2 : 1;
    config.bandWidth = attr->s16BandWidth;
    config.transtype = (AACENC_TRANS_TYPE)attr->enTransType;
    if (AencAACCheckConfig(&config) != 0) {
        delete enc;
        printf("[Func]:%s [Line]:%d #########\n", __func__, __LINE__);
        return QZ_AENC_ERR_ILLEGAL_PARAM;
    }
    ret = AACEncoderOpen(&enc->pstAACState, &config);
    if (ret != 0) {
        delete enc;
        printf("[Func]:%s [Line]:%d s32Ret:0x%x.#########\n", __func__, __LINE__, (unsigned)ret);
        return ret;
    }
    // EncodeAACFrm takes the profile and sound mode from this copy, so the caller's attributes
    // need not outlive the call.
    enc->stAACAttr = *attr;
    *ppEncoder = enc;
    return 0;
}

// Encodes one PCM frame, held as one plane per channel, per call. The frame must have exactly the
// profile's size, as nothing is padded or carried over here. *pu32OutLen is written on success
// only.
QZ_S32 EncodeAACFrm(void* pEncoder, const AUDIO_FRAME_S* pstData, QZ_U8* pu8Outbuf, QZ_U32* pu32OutLen) {
    AAC_ASSERT(pEncoder != NULL);
    AAC_ASSERT(pstData != NULL);
    AAC_ASSERT(pu8Outbuf != NULL);
    AAC_ASSERT(pu32OutLen != NULL);
    auto* enc = static_cast<AENC_AAC_ENCODER_S*>(pEncoder);
    const bool stereo = enc->stAACAttr.enSoundMode == AUDIO_SOUND_MODE_STEREO;
    // A stereo encoder needs both planes. The reverse passes: a mono encoder given a stereo frame
    // encodes the left plane.
    if (stereo && pstData->enSoundmode != AUDIO_SOUND_MODE_STEREO) {
        AAC_INFO("AAC encode receive a frame which not match its Soundmode");
        return QZ_AENC_ERR_ILLEGAL_PARAM;
    }
    QZ_U32 need;
    switch (enc->stAACAttr.enAACType) {
    case AAC_TYPE_AACLC:
        need = 1024;
        break;
    case AAC_TYPE_EAAC:
    case AAC_TYPE_EAACPLUS:
        need = 2048;
        break;
    case AAC_TYPE_AACLD:
    case AAC_TYPE_AACELD:
        need = 512;
        break;
    default:
        AAC_INFO("invalid AAC coder type");
        return QZ_AENC_ERR_ILLEGAL_PARAM;
    }
    if (pstData->enBitwidth != AUDIO_BIT_WIDTH_16) {
        AAC_INFO("invalid bitwidth for AAC encoder");
        return QZ_AENC_ERR_ILLEGAL_PARAM;
    }
    // u32Len is taken as one channel's bytes. For 16-bit samples the divisor is 2, so 2048 bytes
    // give the 1024 samples AACLC needs.
    const QZ_U32 count = pstData->u32Len / (pstData->enBitwidth + 1);
    if (count != need) {
        printf("[Func]:%s [Line]:%d [Info]:invalid u32PtNums%d for AACType:%d\n", __func__, __LINE__, (int)count,
               (int)enc->stAACAttr.enAACType);
        return QZ_AENC_ERR_ILLEGAL_PARAM;
    }
    AAC_ASSERT(pstData->pVirAddr[0] != NULL);
    // One buffer per thread, so encoders running on different SDK threads do not overwrite each
    // other and need no lock. A stereo frame of 2048 samples per channel fills its 4096 entries
    // exactly.
    static thread_local QZ_S16 data[kMaxSamplesPerChn * 2];
    const auto* left = static_cast<const QZ_S16*>(pstData->pVirAddr[0]);
    if (stereo) {
        AAC_ASSERT(pstData->pVirAddr[1] != NULL);
        const auto* right = static_cast<const QZ_S16*>(pstData->pVirAddr[1]);
        for (QZ_U32 i = 0; i < count; i++) {
            data[2 * i] = left[i];
            data[2 * i + 1] = right[i];
        }
    } else {
        memcpy(data, left, count * sizeof(QZ_S16));
    }
    QZ_S32 outLen = 0;
    QZ_S32 ret = AACEncoderFrame(enc->pstAACState, data, pu8Outbuf, &outLen);
    if (ret != 0) {
        AAC_INFO("AAC encode failed");
        return ret;
    }
    *pu32OutLen = (QZ_U32)outLen;
    return 0;
}

// The library state is closed before the object holding its pointer is deleted.
QZ_S32 CloseAACEncoder(void* pEncoder) {
    AAC_ASSERT(pEncoder != NULL);
    auto* enc = static_cast<AENC_AAC_ENCODER_S*>(pEncoder);
    AACEncoderClose(enc->pstAACState);
    delete enc;
    return 0;
}

// Staged like OpenAACEncoder, except that the library signals failure by a null state instead of a
// code; that becomes QZ_ADEC_ERR_DECODER.
QZ_S32 OpenAACDecoder(void* pDecoderAttr, void** ppDecoder) {
    AAC_ASSERT(pDecoderAttr != NULL);
    AAC_ASSERT(ppDecoder != NULL);
    const auto* attr = static_cast<const ADEC_ATTR_AAC_S*>(pDecoderAttr);
    QZ_S32 ret = AdecCheckAACAttr(attr);
    if (ret != 0) {
        printf("[Func]:%s [Line]:%d s32Ret:0x%x.#########\n", __func__, __LINE__, (unsigned)ret);
        return ret;
    }
    auto* dec = new (std::nothrow) ADEC_AAC_DECODER_S();
    if (dec == nullptr) {
        AAC_INFO("no memory");
        return QZ_ADEC_ERR_NOMEM;
    }
    dec->pstAACState = AACInitDecoder((AACENC_TRANS_TYPE)attr->enTransType);
    if (dec->pstAACState == nullptr) {
        delete dec;
        AAC_INFO("AACInitDecoder failed");
        return QZ_ADEC_ERR_DECODER;
    }
    // ResetAACDecoder takes the transport type from this copy when it builds a new state.
    dec->stAACAttr = *attr;
    *ppDecoder = dec;
    return 0;
}

// Works in two steps, sync search and decoding, both of which get the caller's read pointer and
// byte count by address. On failure *pu32OutLen still holds the size from entry and *pu32Chns is
// 1.
QZ_S32 DecodeAACFrm(void* pDecoder, QZ_U8** ppu8Inbuf, QZ_S32* ps32LeftByte, QZ_U16* pu16Outbuf, QZ_U32* pu32OutLen,
                    QZ_U32* pu32Chns) {
    AAC_ASSERT(pDecoder != NULL);
    AAC_ASSERT(ppu8Inbuf != NULL);
    AAC_ASSERT(ps32LeftByte != NULL);
    AAC_ASSERT(pu16Outbuf != NULL);
    AAC_ASSERT(pu32OutLen != NULL);
    AAC_ASSERT(pu32Chns != NULL);
    auto* dec = static_cast<ADEC_AAC_DECODER_S*>(pDecoder);
    // Saved first, because the same variable later carries the result back.
    const QZ_U32 capBytes = *pu32OutLen;
    *pu32Chns = 1;
    if (AACDecodeFindSyncHeader(dec->pstAACState, ppu8Inbuf, ps32LeftByte) < 0) {
        AAC_INFO("AAC decoder can't find sync header");
        return QZ_ADEC_ERR_NO_SYNC;
    }
    QZ_S32 ret = AACDecodeFrame(dec->pstAACState, ppu8Inbuf, ps32LeftByte, reinterpret_cast<QZ_S16*>(pu16Outbuf),
                                (QZ_S32)(capBytes / sizeof(QZ_S16)));
    if (ret != 0) {
        printf("aac decoder failed!, s32Ret:0x%x\n", (unsigned)ret);
        return ret;
    }
    AACFrameInfo info;
    AACGetLastFrameInfo(dec->pstAACState, &info);
    QZ_S32 chans = info.nChans == 0 ? 1 : info.nChans;
    // Data from the network decides the layout: more channels than the
    // output carries, or more samples than the buffer holds, are refused.
    if (chans < 1 || chans > 2) {
        printf("aac decoder failed!\n");
        return QZ_ADEC_ERR_DECODER;
    }
    // outputSamps counts the samples of both channels together: 2048 with two channels is 1024
    // each. The accepted sizes are the ones EncodeAACFrm uses for its profiles.
    QZ_S32 perChn = info.outputSamps / chans;
    if (perChn != 512 && perChn != 1024 && perChn != 2048) {
        printf("aac decoder failed!\n");
        return QZ_ADEC_ERR_DECODER;
    }
    // For 1024 samples in two channels this is 1024 * 2 * 2 = 4096 bytes, which capBytes must
    // cover, while the length returned below is one channel's 2048.
    if ((QZ_U64)perChn * (QZ_U64)chans * sizeof(QZ_S16) > capBytes) {
        printf("aac decoder failed!\n");
        return QZ_ADEC_ERR_DECODER;
    }
    *pu32Chns = (QZ_U32)chans;
    *pu32OutLen = (QZ_U32)perChn * sizeof(QZ_S16);
    return 0;
}

// Describes the frame decoded last, so it belongs after a DecodeAACFrm call. pInfo must point to
// an AAC_FRAME_INFO_S; the cast cannot verify that.
QZ_S32 GetAACFrmInfo(void* pDecoder, void* pInfo) {
    AAC_ASSERT(pDecoder != NULL);
    AAC_ASSERT(pInfo != NULL);
    auto* dec = static_cast<ADEC_AAC_DECODER_S*>(pDecoder);
    AACFrameInfo info;
    AACGetLastFrameInfo(dec->pstAACState, &info);
    auto* out = static_cast<AAC_FRAME_INFO_S*>(pInfo);
    out->s32Samplerate = info.sampRateOut;
    out->s32BitRate = info.bitRate;
    out->s32Profile = info.profile;
    out->s32TnsUsed = info.tnsUsed;
    out->s32PnsUsed = info.pnsUsed;
    return 0;
}

QZ_S32 CloseAACDecoder(void* pDecoder) {
    AAC_ASSERT(pDecoder != NULL);
    auto* dec = static_cast<ADEC_AAC_DECODER_S*>(pDecoder);
    AACFreeDecoder(dec->pstAACState);
    delete dec;
    return 0;
}

// Swaps the library state inside the existing object, so the handle the SDK holds stays the same
// while decoding starts afresh.
QZ_S32 ResetAACDecoder(void* pDecoder) {
    AAC_ASSERT(pDecoder != NULL);
    auto* dec = static_cast<ADEC_AAC_DECODER_S*>(pDecoder);
    AACFreeDecoder(dec->pstAACState);
    dec->pstAACState = AACInitDecoder((AACENC_TRANS_TYPE)dec->stAACAttr.enTransType);
    if (dec->pstAACState == nullptr) {
        AAC_INFO("AACResetDecoder failed");
        return QZ_ADEC_ERR_DECODER;
    }
    return 0;
}

QZ_S32 HI_MPI_AENC_AacInit(void) {
    // Registered once: a codec restart must not fail on the SDK's "exists".
    static std::mutex lock;
    static bool done = false;
    std::lock_guard<std::mutex> lk(lock);
    if (done) return 0;
    for (const auto& e : kEncoders) {
        QZ_S32 handle = 0;
        QZ_S32 ret = HI_MPI_AENC_RegeisterEncoder(&handle, &e);
        if (ret != 0 && !is_exist(ret, HI_ID_AENC)) return ret;
    }
    // Set after the whole table went through. If the second payload fails, the next call starts
    // over, and the first one then reports "exists", which is_exist lets pass.
    done = true;
    return 0;
}

// Same scheme as HI_MPI_AENC_AacInit, with its own lock and flag, so the two directions register
// independently.
QZ_S32 HI_MPI_ADEC_AacInit(void) {
    static std::mutex lock;
    static bool done = false;
    std::lock_guard<std::mutex> lk(lock);
    if (done) return 0;
    for (const auto& d : kDecoders) {
        QZ_S32 handle = 0;
        QZ_S32 ret = HI_MPI_ADEC_RegeisterDecoder(&handle, &d);
        if (ret != 0 && !is_exist(ret, HI_ID_ADEC)) return ret;
    }
    done = true;
    return 0;
}
