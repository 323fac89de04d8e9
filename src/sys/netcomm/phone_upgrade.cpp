/*
 * Receives a firmware image from a phone over the upgrade channel, stores it in RAM and hands it
 * to the owner of the control structure for installing. Session events enter through
 * qz_phoneupgrade_callback; received bytes collect in the session buffer, where parse cuts them
 * into frames and process_deal passes these to the start, data or complete handler. A start
 * request must come first, then packs in sequence, then the complete request, from the same
 * session. The upload's state lives in the shared control structure, so one upload exists at a
 * time, while parser state belongs to the session. The timer ends uploads and connections that
 * stall.
 */
#include "sys/netcomm/phone_upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "sys/netcomm/phone_log.h"
#include "upgrade/qz_upgrade_capacity.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_path.h"
#include "util/vxr/qz_vxr.h"

namespace {

const char* const kLog = "sys.netcomm";
// The parser searches for these bytes and qz_vxrupgrade_build writes them, so both directions
// change together.
const QZ_U8 kMagic[4] = {0x56, 0x58, 0x52, 0x2E};

// The paths built from this are not rooted: file calls here pass them through qz_path first, while
// the owner and qz_phoneupgrade_image_path get kImage as it stands.
#define QZ_FIRMWARE_DIR "/tmp/firmware"
#if QZ_BUILD_TX
const char* const kImage = QZ_FIRMWARE_DIR "/ZEZ_TX.img";
#else
const char* const kImage = QZ_FIRMWARE_DIR "/ZEZ_RX.img";
#endif

ssize_t sys_write(int fd, const void* buf, size_t len) { return write(fd, buf, len); }

// Space open to unprivileged users, in bytes: 1000 available blocks of 4096 give 4,096,000. A
// failed query counts as no room, which makes the start handler refuse the package.
QZ_U64 sys_free_bytes(const char* dir) {
    struct statvfs st;
    if (statvfs(dir, &st) != 0) return 0;
    // The cast comes before the product, so the multiplication is done in 64 bits even where the
    // block count is a 32-bit type.
    return static_cast<QZ_U64>(st.f_bavail) * st.f_frsize;
}

// A package larger than any the unit can install is refused before it holds
// the channel for the time its size would earn.
QZ_U64 sys_max_package() { return qz_upgrade_package_capacity(); }

// The three hooks are replaced through qz_phoneupgrade_set_io. They are atomic so that a swap from
// another thread is seen as a whole pointer.
std::atomic<ssize_t (*)(int, const void*, size_t)> s_pfnWrite{sys_write};
std::atomic<QZ_U64 (*)(const char*)> s_pfnFreeBytes{sys_free_bytes};
std::atomic<QZ_U64 (*)(void)> s_pfnMaxPackage{sys_max_package};

using Ctrl = qz_netcomm_ctrl_t;
using Session = qz_netphone_session_t;

// The meaning of status depends on cmd. For a start request 1 is accepted, 0 refused and 2 a
// damaged frame; for a complete request 2 is success and 0 failure.
int status_reply(const Ctrl* ctrl, void* h, QZ_U8 cmd, QZ_U8 status) {
    qz_upgrade_status_t rec{};
    rec.u8status = status;
    QZ_U8 out[sizeof(rec)];
    qz_upgrade_status_pack(&rec, out, sizeof(out));
    return qz_phoneupgrade_write_callback(ctrl, h, cmd, out, sizeof(out));
}

// The status decides whether the pack was taken. After a sequence error seq is the number the unit
// still waits for; a frame refused before the sequence is looked at gets 0 there.
int data_reply(const Ctrl* ctrl, void* h, QZ_S32 seq, QZ_S32 len, QZ_U8 status) {
    qz_upgrade_data_ack_t rec{};
    rec.s32packseq = seq;
    rec.s32recvlen = len;
    rec.u8packstatus = status;
    QZ_U8 out[sizeof(rec)];
    qz_upgrade_data_ack_pack(&rec, out, sizeof(out));
    return qz_phoneupgrade_write_callback(ctrl, h, VXR_APP_UPGRADE_FILE_SEND, out, sizeof(out));
}

// Only the session that started an upload may feed, finish or disturb it.
bool owns_upload(const Ctrl* ctrl, void* h) { return ctrl->pHandle != nullptr && ctrl->pHandle == h; }

// A refused frame of the uploading session lets the control channel resume.
void stop_muting(Ctrl* ctrl, void* h) {
    // Only the flag drops. File, counts and owner stay, so later packs of this session are still
    // taken, but a new start request is no longer turned away as already running and would replace
    // the upload.
    if (owns_upload(ctrl, h)) ctrl->u8UpgradeStatus = 0;
}

// Closes the file but leaves the image in place, which the successful end of an upload relies on.
// Paths that give the image up go through abandon_upload.
void reset_upload(Ctrl* ctrl) {
    if (ctrl->s32UpgradeHandle >= 0) close(ctrl->s32UpgradeHandle);
    // The closed state must be -1, since 0 is a valid descriptor and the test above would close
    // it.
    ctrl->s32UpgradeHandle = -1;
    ctrl->pHandle = nullptr;
    ctrl->u8UpgradeStatus = 0;
    ctrl->u32Seq = 0;
    ctrl->u32upgradefilelen = 0;
    ctrl->u32writefilelen = 0;
    ctrl->u32packnum = 0;
    ctrl->u64UpgradeDeadline = 0;
}

// An upload that ends without handing its package over: its image in RAM
// would count against the next upload's room.
void abandon_upload(Ctrl* ctrl) {
    // The file's memory is released once both its descriptor and its name are gone, so both steps
    // are needed.
    reset_upload(ctrl);
    unlink(qz_path(kImage).c_str());
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Writes all of it, retrying partial writes; false when a write fails.
bool write_all(int fd, const QZ_U8* p, size_t len, size_t* done) {
    // Loaded once, so one pack is written through one function even if the hook is swapped
    // meanwhile.
    auto fn = s_pfnWrite.load();
    *done = 0;
    // With len 1000 and a first write of 600, the second call gets p + 600 and 400 bytes. On
    // failure done tells how much already reached the file, and the caller has to remove that
    // part.
    while (*done < len) {
        ssize_t n = fn(fd, p + *done, len - *done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as a failure, otherwise the loop could spin without progress.
        if (n <= 0) return false;
        *done += static_cast<size_t>(n);
    }
    return true;
}

// Checks run from cheap to costly, and the running upload is left intact until the request has
// passed both the owner and the running test. Upload state is set only after the image file is
// open, so a refusal further down leaves the channel idle.
int startupgrade_proc(int check, Ctrl* ctrl, Session*, const qz_vxrupgrade_frame_t* hdr, const QZ_U8* payload,
                      qz_net_session_t* h) {
    // A damaged frame is answered whatever its (damaged) length fields say:
    // the phone waits for the reply to send again.
    if (!check) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "crc is error!!!");
        stop_muting(ctrl, h);
        return status_reply(ctrl, h, VXR_APP_UPGRADE_REQUEST, 2);
    }
    // Too short to hold the record: no reply is sent, unlike for a damaged frame.
    if (hdr->u16len < sizeof(qz_upgrade_start_info_t)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        stop_muting(ctrl, h);
        return -1;
    }
    QZ_U8 cmd = VXR_APP_UPGRADE_REQUEST;
    // The owner is asked even while an upload runs. Its refusal leaves that upload and its flag
    // untouched.
    if (qz_netcomm_ctrl(ctrl, h, EM_NETCOMM_CTRL_UPGRADE_REQUEST, &cmd, sizeof(cmd)) < 0) {
        QZ_LOG(kLog, QZ_LOG_WARN, "upgrade refused, handle:%p", static_cast<void*>(h));
        return status_reply(ctrl, h, VXR_APP_UPGRADE_REQUEST, 0);
    }
    const std::string image = qz_path(kImage);
    if (ctrl->u8UpgradeStatus == 1) {
        QZ_LOG(kLog, QZ_LOG_WARN, "upgrading!");
        // The flag says running but the image is gone. This request is still refused, but with the
        // flag cleared the next one can start afresh.
        if (!file_exists(image)) {
            QZ_LOG(kLog, QZ_LOG_WARN, "file is null !!!");
            ctrl->u8UpgradeStatus = 0;
        }
        return status_reply(ctrl, h, VXR_APP_UPGRADE_REQUEST, 0);
    }
    qz_upgrade_start_info_t req{};
    qz_upgrade_start_info_unpack(payload, hdr->u16len, &req);

    // A new upload starts from nothing: the image of an earlier, unfinished
    // one is closed and removed.
    reset_upload(ctrl);
    // Removal comes before the free space is read, so the memory of the old image counts as room
    // for the new one.
    if (file_exists(image)) {
        QZ_LOG(kLog, QZ_LOG_DEBUG, "rm previous upgrade file!!!");
        unlink(image.c_str());
    }
    // The directory must exist before the space query, because statvfs on a missing path fails and
    // would read as zero room. An existing directory is the normal case after the first upload.
    const std::string dir = qz_path(QZ_FIRMWARE_DIR);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        QZ_LOG(kLog, QZ_LOG_ERROR, "mkdir %s failure, errno = %d", dir.c_str(), errno);
    // The image lives in RAM (/tmp): a package that cannot fit is refused
    // before it fills the unit's memory.
    const QZ_U64 room = s_pfnFreeBytes.load()(dir.c_str());
    const QZ_U64 most = s_pfnMaxPackage.load()();
    // The package must satisfy both limits. With 30 MB free and a largest package of 20 MB, one of
    // 25 MB is refused although it would fit in memory.
    if (req.u32totallen == 0 || req.u32totallen > room || req.u32totallen > most) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "package of %u bytes refused, free:%llu, largest package:%llu", req.u32totallen,
               static_cast<unsigned long long>(room), static_cast<unsigned long long>(most));
        return status_reply(ctrl, h, VXR_APP_UPGRADE_REQUEST, 0);
    }
    // O_APPEND matters for the retry of a failed pack: after ftruncate the next write lands at the
    // new end, whatever the old file offset was. O_CLOEXEC keeps the descriptor out of programs
    // the unit executes.
    const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0700);
    QZ_U8 status = 0;
    if (fd < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "open file fail, errno = %d", errno);
        unlink(image.c_str());
    } else {
        QZ_LOG(kLog, QZ_LOG_DEBUG, "open file success");
        ctrl->pHandle = h;
        ctrl->u32upgradefilelen = req.u32totallen;
        ctrl->u32packnum = req.u32packnum;
        ctrl->s32UpgradeHandle = fd;
        // Fixed here from the announced size. Arriving packs do not extend it, so a slow sender
        // cannot stretch its upload.
        ctrl->u64UpgradeDeadline = qz_netcomm_now() + qz_phoneupgrade_deadline_ms(req.u32totallen);
        // Running is this channel's own flag, whatever the request carried.
        ctrl->u8UpgradeStatus = 1;
        status = 1;
    }
    QZ_LOG(kLog, QZ_LOG_DEBUG, "pstUpgradeinfo->upgradestatus:%d  u32upgradefilelen:%u u32packnum:%u",
           req.u8upgradestatus, req.u32totallen, req.u32packnum);
    return status_reply(ctrl, h, VXR_APP_UPGRADE_REQUEST, status);
}

// Takes one pack: checks the frame, the owner, the number and the announced size, in that order,
// then appends the bytes. Sequence number and byte count move only after a complete write, so a
// refused pack can be sent again.
int upgradefilesend_proc(int check, Ctrl* ctrl, Session*, const qz_vxrupgrade_frame_t* hdr, const QZ_U8* payload,
                         qz_net_session_t* h) {
    if (!check) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "crc is error!!!");
        stop_muting(ctrl, h);
        return data_reply(ctrl, h, 0, 0, 0);
    }
    qz_upgrade_data_info_t req{};
    // When the payload is too short the record stays zeroed, so the log line below prints a length
    // of 0 and not uninitialised memory.
    if (hdr->u16len >= sizeof(req)) qz_upgrade_data_info_unpack(payload, hdr->u16len, &req);
    // The pack must lie inside the frame that carries it.
    if (hdr->u16len < sizeof(req) || req.s32buflen <= 0 ||
        req.s32buflen > static_cast<QZ_S32>(hdr->u16len - sizeof(req))) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter! u16len:%u s32buflen:%d", hdr->u16len, req.s32buflen);
        stop_muting(ctrl, h);
        return -1;
    }
    // Another session's pack is answered with a refusal but changes neither the flag nor the
    // counts of the running upload.
    if (!owns_upload(ctrl, h)) {
        QZ_LOG(kLog, QZ_LOG_WARN, "no upload started by handle:%p", static_cast<void*>(h));
        return data_reply(ctrl, h, 0, 0, 0);
    }
    if (ctrl->s32UpgradeHandle < 0) return data_reply(ctrl, h, 0, 0, 0);
    // The first pack fixes the numbering.
    if (ctrl->u32Seq == 0) ctrl->u32Seq = static_cast<QZ_U32>(req.s32seq);
    const QZ_S32 expected = static_cast<QZ_S32>(ctrl->u32Seq);
    // Covers repeated and skipped packs alike. While 5 is expected, packs 4 and 6 both get the
    // reply 5 with length 0 and status 0, and the file is not touched.
    if (req.s32seq != expected) {
        QZ_LOG(kLog, QZ_LOG_DEBUG, "s32packseq is error, pstupgradedata->s32seq:%d pstNetCommCtrl->u32Seq:%u",
               req.s32seq, ctrl->u32Seq);
        ctrl->u8UpgradeStatus = 0;
        return data_reply(ctrl, h, expected, 0, 0);
    }
    const QZ_U32 len = static_cast<QZ_U32>(req.s32buflen);
    // The sum is taken in 64 bits so it cannot wrap past the limit. With 1000 bytes announced and
    // 900 written, a pack of 200 gives 1100 and is refused.
    if (QZ_U64{ctrl->u32writefilelen} + len > ctrl->u32upgradefilelen) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "pack of %u bytes beyond the announced %u (written %u)", len,
               ctrl->u32upgradefilelen, ctrl->u32writefilelen);
        ctrl->u8UpgradeStatus = 0;
        return data_reply(ctrl, h, expected, 0, 0);
    }
    size_t done = 0;
    if (!write_all(ctrl->s32UpgradeHandle, payload + sizeof(req), len, &done)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "write failure:writelen:%zu, readlen:%u!!!!", done, len);
        // A partial pack must not stay: its retry would be appended behind it.
        if (ftruncate(ctrl->s32UpgradeHandle, ctrl->u32writefilelen) != 0)
            QZ_LOG(kLog, QZ_LOG_ERROR, "ftruncate failure, errno = %d", errno);
        ctrl->u8UpgradeStatus = 0;
        // The length is that of the whole pack, not of the part written; status 0 marks it as not
        // taken. The expected number is unchanged, so the same pack is due again.
        return data_reply(ctrl, h, expected, req.s32buflen, 0);
    }
    // The counts advance even when the reply cannot be sent, because the file already holds the
    // pack.
    const int rc = data_reply(ctrl, h, expected, req.s32buflen, 1);
    ctrl->u32Seq++;
    ctrl->u32writefilelen += len;
    return rc;
}

// Ends the upload and reports the outcome twice: first to the owner, then to the phone. A damaged
// complete frame from the uploading session gives the whole image up, whereas a damaged pack can
// be repeated.
int upgradecomplete_proc(int check, Ctrl* ctrl, Session*, const qz_vxrupgrade_frame_t* hdr, const QZ_U8*,
                         qz_net_session_t* h) {
    if (!check) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "crc is error!!!");
        if (owns_upload(ctrl, h)) abandon_upload(ctrl);
        return status_reply(ctrl, h, VXR_APP_UPGRADE_COMPLETE, 0);
    }
    // The payload is not read here, but it must not be empty.
    if (hdr->u16len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        stop_muting(ctrl, h);
        return -1;
    }
    if (!owns_upload(ctrl, h)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "no upload started by handle:%p", static_cast<void*>(h));
        return status_reply(ctrl, h, VXR_APP_UPGRADE_COMPLETE, 0);
    }
    // What reaches the installer is what the file holds, not what was counted.
    QZ_S64 size = -1;
    struct stat st;
    if (ctrl->s32UpgradeHandle >= 0 && fstat(ctrl->s32UpgradeHandle, &st) == 0) size = st.st_size;
    QZ_U8 result = 0;
    // The sequence number has moved one past the last pack, so packs 0, 1 and 2 leave it at 3,
    // matching a count of 3. A failed fstat leaves size at -1, which no byte count equals.
    if (ctrl->u32packnum > 0 && ctrl->u32Seq == ctrl->u32packnum &&
               ctrl->u32writefilelen == ctrl->u32upgradefilelen && size == ctrl->u32writefilelen) {
        QZ_LOG(kLog, QZ_LOG_DEBUG, "u32Seq:%u  u32packnum:%u u32upgradefilelen:%u u32writefilelen:%u", ctrl->u32Seq,
               ctrl->u32packnum, ctrl->u32upgradefilelen, ctrl->u32writefilelen);
        result = 2;
    } else {
        QZ_LOG(kLog, QZ_LOG_ERROR, "u32Seq:%u  u32packnum:%u u32upgradefilelen:%u u32writefilelen:%u size:%lld",
               ctrl->u32Seq, ctrl->u32packnum, ctrl->u32upgradefilelen, ctrl->u32writefilelen,
               static_cast<long long>(size));
    }
    if (result == 2) {
        // The file is closed and the channel freed before the owner hears of the image, so it gets
        // a finished file. The image stays in place for it.
        reset_upload(ctrl);
        qz_netcomm_ctrl(ctrl, h, EM_NETCOMM_CTRL_UPGRADE_COMPLETE, const_cast<char*>(kImage),
                        static_cast<QZ_U32>(strlen(kImage)));
    } else {
        // The image is removed first, so the owner learns of the failure when its memory is
        // already given back.
        abandon_upload(ctrl);
        QZ_S32 fail = -1;
        qz_netcomm_ctrl(ctrl, h, EM_NETCOMM_CTRL_UPGRADE_FILERCV, &fail, sizeof(fail));
    }
    return status_reply(ctrl, h, VXR_APP_UPGRADE_COMPLETE, result);
}

// Handler results are dropped on purpose of the flow: a refused frame does not end parsing or
// close the session. With check 0 the command byte itself may be damaged, and an unknown one is
// just logged.
void process_deal(int check, Ctrl* ctrl, Session* s, const QZ_U8* frame, qz_net_session_t* h) {
    qz_vxrupgrade_frame_t hdr{};
    qz_vxrupgrade_unpack_hdr(frame, QZ_VXRUPGRADE_HDR_LEN, &hdr);
    const QZ_U8* payload = frame + QZ_VXRUPGRADE_HDR_LEN;
    switch (hdr.u8Cmd) {
    case VXR_APP_UPGRADE_REQUEST:
        startupgrade_proc(check, ctrl, s, &hdr, payload, h);
        break;
    case VXR_APP_UPGRADE_FILE_SEND:
        upgradefilesend_proc(check, ctrl, s, &hdr, payload, h);
        break;
    case VXR_APP_UPGRADE_COMPLETE:
        upgradecomplete_proc(check, ctrl, s, &hdr, payload, h);
        break;
    default:
        QZ_LOG(kLog, QZ_LOG_WARN, "--- unknown vxr commad(%#X)", hdr.u8Cmd);
        break;
    }
}

// Runs the parser over what is held; -1 for a frame that can never fit.
int parse(void* ctx, Session* s) {
    Ctrl* ctrl = static_cast<Ctrl*>(ctx);
    QZ_U8* buf = s->pu8Buffer.get();
    // Runs until it returns: 0 when the held bytes do not complete the next step, which then
    // resumes from u8status on the next read. Several frames arriving in one read are handled in
    // one call.
    for (;;) {
        // A log request is a phone frame, told apart at a frame boundary by
        // its command byte (an upgrade frame has 'X' there). One split over
        // reads waits for its rest.
        if ((s->u8status == PHONE_READ_STATUS_INIT || s->u8status == PHONE_READ_STATUS_TAG) && s->u32RealLen >= 2 &&
            buf[1] == VXR_APP_GET_LOG) {
            QZ_U32 frame = 0;
            const QZ_VXRNET_CHECK_T r = qz_vxrnet_check(buf, s->u32RealLen, s->u32BufferLen, &frame);
            // A length no log request can have: these are stray bytes,
            // left to the search for the magic below.
            if (r == QZ_VXRNET_MORE) return 0;
            if (r == QZ_VXRNET_WHOLE) {
                s->u64LastTime = qz_netcomm_now();
                // Must run before the consume below, since the handler reads the frame straight
                // from the session buffer.
                qz_phone_getlog_proc(ctrl, s, buf, frame);
                qz_phone_session_consume(s, frame);
                s->u8status = PHONE_READ_STATUS_INIT;
                continue;
            }
        }
        switch (s->u8status) {
        case PHONE_READ_STATUS_INIT:
            s->u16ParseOffset = 0;
            s->u16MsgLen = 0;
            s->u8MsgData = nullptr;
            s->u8status = PHONE_READ_STATUS_TAG;
            break;
        case PHONE_READ_STATUS_TAG:
            if (s->u32RealLen < 5) {
                // Going back to INIT is harmless: it just clears the parse fields again when more
                // bytes arrive.
                s->u8status = PHONE_READ_STATUS_INIT;
                return 0;
            }
            if (qz_upgrade_data_checktag(buf, s->u32RealLen) == 1) {
                s->u8status = PHONE_READ_STATUS_HDR;
                s->u16ParseOffset = 4;
            } else {
                // Bytes before a magic are dropped one by one.
                qz_phone_session_consume(s, 1);
            }
            break;
        case PHONE_READ_STATUS_HDR: {
            // A header-only frame is whole at exactly 60 bytes.
            if (s->u32RealLen < QZ_VXRUPGRADE_HDR_LEN) return 0;
            qz_vxrupgrade_frame_t hdr{};
            qz_vxrupgrade_unpack_hdr(buf, s->u32RealLen, &hdr);
            // Waiting for such a frame would never end, as the buffer cannot hold it; the parser
            // gives up on the stream.
            if (hdr.u16len > QZ_VXRUPGRADE_LEN_MAX) {
                QZ_LOG(kLog, QZ_LOG_ERROR, "upgrade frame length %u never fits the buffer", hdr.u16len);
                return -1;
            }
            s->u16MsgLen = hdr.u16len;
            s->u8MsgData = buf + QZ_VXRUPGRADE_HDR_LEN;
            // 4 + 55 = 59, the index of the check byte that ends the header.
            s->u16ParseOffset = static_cast<QZ_U16>(s->u16ParseOffset + 55);
            s->u8status = PHONE_READ_STATUS_DATA;
            break;
        }
        case PHONE_READ_STATUS_DATA:
            // A payload of 100 bytes needs 160 held bytes before the check can be computed.
            if (s->u32RealLen < QZ_U32{QZ_VXRUPGRADE_HDR_LEN} + s->u16MsgLen) return 0;
            s->u16ParseOffset = static_cast<QZ_U16>(QZ_VXRUPGRADE_HDR_LEN + s->u16MsgLen);
            s->u8status = PHONE_READ_STATUS_CRC;
            break;
        case PHONE_READ_STATUS_CRC: {
            const QZ_U8 calc = qz_upgrade_data_crc(buf, s->u16MsgLen);
            if (calc == buf[QZ_VXRUPGRADE_HDR_LEN - 1]) {
                s->u8status = PHONE_READ_STATUS_FINISH;
                break;
            }
            QZ_LOG(kLog, QZ_LOG_ERROR, "two crc (calc:(%#X)  !=  recv:(%#X) value is not the same!!", calc,
                   buf[QZ_VXRUPGRADE_HDR_LEN - 1]);
            // The handler still runs, to answer the phone. The session's last time is not
            // refreshed, so damaged frames alone do not keep a connection from going idle.
            process_deal(0, ctrl, s, buf, s->pHandle);
            qz_phone_session_consume(s, QZ_VXRUPGRADE_HDR_LEN + s->u16MsgLen);
            s->u8status = PHONE_READ_STATUS_INIT;
            break;
        }
        case PHONE_READ_STATUS_FINISH:
        default:
            // Only a whole frame that passed its check is a sign of life:
            // stray bytes would hold the session as long as they trickle.
            s->u64LastTime = qz_netcomm_now();
            // The payload pointer leads into the session buffer, so the frame is consumed only
            // after the handler has returned.
            process_deal(1, ctrl, s, buf, s->pHandle);
            qz_phone_session_consume(s, QZ_VXRUPGRADE_HDR_LEN + s->u16MsgLen);
            s->u8status = PHONE_READ_STATUS_INIT;
            break;
        }
    }
}

// A session whose upload or log transfer runs keeps its place at a full
// listener; the layer is told when that changes.
void tell_established(Ctrl* ctrl, Session* s) {
    const bool running = owns_upload(ctrl, s->pHandle) || qz_phone_getlog_running(s->pHandle);
    // The last reported value is kept in the session, so repeated calls with the same state do not
    // reach the layer.
    if (running == s->bEstablished) return;
    s->bEstablished = running;
    qz_netcomm_set_established(ctrl, s->pHandle, running);
}

// Periodic check of one session; -1 gives the session up, and the timer is then not set again.
// Deadline and admission are tested before idleness, since they apply even to an upload that keeps
// sending.
int on_timer(Ctrl* ctrl, qz_net_session_t* h) {
    Session* s = qz_phone_get_session(qz_phone_mng_get(QZ_PHONE_LIST_UPGRADE), h);
    if (s == nullptr) return -1;
    // A silent connection would hold a descriptor, and a stalled upload
    // would mute the control channel for every phone; a log upload in
    // progress is the unit's own traffic.
    const QZ_U64 now = qz_netcomm_now();
    // An upload that trickles on past its deadline, or whose phone is no
    // longer admitted, would hold the control channel as long as it liked.
    if (owns_upload(ctrl, h)) {
        const bool late = now >= ctrl->u64UpgradeDeadline;
        // The owner is not asked once the deadline has passed, because the first test already
        // decides.
        if (late || qz_netcomm_ctrl(ctrl, h, EM_NETCOMM_CTRL_UPGRADE_ADMITTED, nullptr, 0) < 0) {
            QZ_LOG(kLog, QZ_LOG_WARN, "upload of %u bytes ended (%s), handle:%p, written:%u", ctrl->u32upgradefilelen,
                   late ? "past its deadline" : "its phone is no longer admitted", static_cast<void*>(h),
                   ctrl->u32writefilelen);
            abandon_upload(ctrl);
            return -1;
        }
    }
    if (!qz_phone_getlog_running(h) && now - s->u64LastTime >= QZ_PHONE_IDLE_MS) {
        QZ_LOG(kLog, QZ_LOG_WARN, "session:%p, handle:%p, idle, last time:%llu, curtime:%llu!", static_cast<void*>(s),
               static_cast<void*>(h), static_cast<unsigned long long>(s->u64LastTime),
               static_cast<unsigned long long>(now));
        // The control channel resumes now, not when the session layer frees
        // the session a moment later.
        if (owns_upload(ctrl, h)) abandon_upload(ctrl);
        return -1;
    }
    // A log upload can end on its own thread without any byte being received, so the change is
    // picked up here.
    tell_established(ctrl, s);
    qz_phone_set_timer(ctrl, h, QZ_PHONE_TIMER_MS);
    return 0;
}

}  // namespace

// Header layout: magic at 0, device ID at 4, command at 20, version at 21, length at 25, reserved
// at 27, check byte at 59. The check byte is copied as given, not computed; qz_vxrupgrade_build
// overwrites it afterwards.
int qz_vxrupgrade_pack_hdr(const qz_vxrupgrade_frame_t* pstHdr, QZ_U8* pu8Out, QZ_U32 u32OutLen) {
    if (pstHdr == nullptr || pu8Out == nullptr || u32OutLen < QZ_VXRUPGRADE_HDR_LEN) return -1;
    memcpy(pu8Out, pstHdr->u8Magic, 4);
    memcpy(pu8Out + 4, pstHdr->u8DevID, QZ_VXRUPGRADE_DEVID_LEN);
    pu8Out[20] = pstHdr->u8Cmd;
    qz_put_le32(pu8Out + 21, static_cast<QZ_U32>(pstHdr->S32CmdVer));
    qz_put_le16(pu8Out + 25, pstHdr->u16len);
    memcpy(pu8Out + 27, pstHdr->u8Rsv, sizeof(pstHdr->u8Rsv));
    pu8Out[59] = pstHdr->u8Crc;
    return QZ_VXRUPGRADE_HDR_LEN;
}

// Reads fields without judging them: magic, length and check byte are left to the caller. Extra
// bytes after the header are allowed.
int qz_vxrupgrade_unpack_hdr(const QZ_U8* pu8In, QZ_U32 u32Len, qz_vxrupgrade_frame_t* pstHdr) {
    if (pu8In == nullptr || pstHdr == nullptr || u32Len < QZ_VXRUPGRADE_HDR_LEN) return -1;
    memcpy(pstHdr->u8Magic, pu8In, 4);
    memcpy(pstHdr->u8DevID, pu8In + 4, QZ_VXRUPGRADE_DEVID_LEN);
    pstHdr->u8Cmd = pu8In[20];
    pstHdr->S32CmdVer = static_cast<QZ_S32>(qz_get_le32(pu8In + 21));
    pstHdr->u16len = qz_get_le16(pu8In + 25);
    memcpy(pstHdr->u8Rsv, pu8In + 27, sizeof(pstHdr->u8Rsv));
    pstHdr->u8Crc = pu8In[59];
    return 0;
}

// The record packers write multi-byte fields little-endian at fixed offsets and return the record
// size, so the wire form does not depend on the processor's byte order.
int qz_upgrade_start_info_pack(const qz_upgrade_start_info_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen) {
    if (pstRec == nullptr || pu8Out == nullptr || u32OutLen < sizeof(*pstRec)) return -1;
    pu8Out[0] = pstRec->u8upgradestatus;
    qz_put_le32(pu8Out + 1, pstRec->u32totallen);
    qz_put_le32(pu8Out + 5, pstRec->u32packnum);
    memcpy(pu8Out + 9, pstRec->u8rsv, sizeof(pstRec->u8rsv));
    return sizeof(*pstRec);
}

// On -1 the record is left untouched, which is why callers start from a zeroed one.
int qz_upgrade_start_info_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_upgrade_start_info_t* pstRec) {
    if (pu8In == nullptr || pstRec == nullptr || u32Len < sizeof(*pstRec)) return -1;
    pstRec->u8upgradestatus = pu8In[0];
    pstRec->u32totallen = qz_get_le32(pu8In + 1);
    pstRec->u32packnum = qz_get_le32(pu8In + 5);
    memcpy(pstRec->u8rsv, pu8In + 9, sizeof(pstRec->u8rsv));
    return 0;
}

int qz_upgrade_status_pack(const qz_upgrade_status_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen) {
    if (pstRec == nullptr || pu8Out == nullptr || u32OutLen < sizeof(*pstRec)) return -1;
    pu8Out[0] = pstRec->u8status;
    memcpy(pu8Out + 1, pstRec->u8rsv, sizeof(pstRec->u8rsv));
    return sizeof(*pstRec);
}

int qz_upgrade_status_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_upgrade_status_t* pstRec) {
    if (pu8In == nullptr || pstRec == nullptr || u32Len < sizeof(*pstRec)) return -1;
    pstRec->u8status = pu8In[0];
    memcpy(pstRec->u8rsv, pu8In + 1, sizeof(pstRec->u8rsv));
    return 0;
}

int qz_upgrade_data_info_pack(const qz_upgrade_data_info_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen) {
    if (pstRec == nullptr || pu8Out == nullptr || u32OutLen < sizeof(*pstRec)) return -1;
    qz_put_le32(pu8Out, static_cast<QZ_U32>(pstRec->s32buflen));
    qz_put_le32(pu8Out + 4, static_cast<QZ_U32>(pstRec->s32seq));
    memcpy(pu8Out + 8, pstRec->rsv, sizeof(pstRec->rsv));
    return sizeof(*pstRec);
}

// Both numbers are signed on the wire and may come out negative; the data handler rejects a length
// of 0 or less.
int qz_upgrade_data_info_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_upgrade_data_info_t* pstRec) {
    if (pu8In == nullptr || pstRec == nullptr || u32Len < sizeof(*pstRec)) return -1;
    pstRec->s32buflen = static_cast<QZ_S32>(qz_get_le32(pu8In));
    pstRec->s32seq = static_cast<QZ_S32>(qz_get_le32(pu8In + 4));
    memcpy(pstRec->rsv, pu8In + 8, sizeof(pstRec->rsv));
    return 0;
}

int qz_upgrade_data_ack_pack(const qz_upgrade_data_ack_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen) {
    if (pstRec == nullptr || pu8Out == nullptr || u32OutLen < sizeof(*pstRec)) return -1;
    qz_put_le32(pu8Out, static_cast<QZ_U32>(pstRec->s32packseq));
    qz_put_le32(pu8Out + 4, static_cast<QZ_U32>(pstRec->s32recvlen));
    pu8Out[8] = pstRec->u8packstatus;
    memcpy(pu8Out + 9, pstRec->rsv, sizeof(pstRec->rsv));
    return sizeof(*pstRec);
}

int qz_upgrade_data_ack_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_upgrade_data_ack_t* pstRec) {
    if (pu8In == nullptr || pstRec == nullptr || u32Len < sizeof(*pstRec)) return -1;
    pstRec->s32packseq = static_cast<QZ_S32>(qz_get_le32(pu8In));
    pstRec->s32recvlen = static_cast<QZ_S32>(qz_get_le32(pu8In + 4));
    pstRec->u8packstatus = pu8In[8];
    memcpy(pstRec->rsv, pu8In + 9, sizeof(pstRec->rsv));
    return 0;
}

int qz_upgrade_data_checktag(const QZ_U8* pu8Data, QZ_U32 u32Len) {
    if (pu8Data == nullptr || u32Len < sizeof(kMagic)) return 0;
    return memcmp(pu8Data, kMagic, sizeof(kMagic)) == 0 ? 1 : 0;
}

// An XOR over the 59 header bytes before the check byte and over the payload. If the header gives
// 0x5A, payload bytes 0x0F and 0xF0 lead to 0x55 and then 0xA5. The caller must hold 60 +
// u16PayloadLen bytes.
QZ_U8 qz_upgrade_data_crc(const QZ_U8* pu8Frame, QZ_U16 u16PayloadLen) {
    QZ_U8 x = 0;
    for (int i = 0; i < QZ_VXRUPGRADE_HDR_LEN - 1; i++) x ^= pu8Frame[i];
    for (QZ_U32 i = 0; i < u16PayloadLen; i++) x ^= pu8Frame[QZ_VXRUPGRADE_HDR_LEN + i];
    return x;
}

// Returns the frame length, or -1 when the output is too small or a length comes without data. An
// empty payload may have a null pointer.
int qz_vxrupgrade_build(QZ_U8* pu8Out, QZ_U32 u32OutLen, QZ_U8 u8Cmd, const QZ_U8* pu8DevId, QZ_U32 u32DevIdLen,
                        const void* pData, QZ_U16 u16Len, bool bCheck) {
    if (pu8Out == nullptr || (pData == nullptr && u16Len > 0)) return -1;
    if (QZ_U32{QZ_VXRUPGRADE_HDR_LEN} + u16Len > u32OutLen) return -1;
    qz_vxrupgrade_frame_t hdr{};
    memcpy(hdr.u8Magic, kMagic, sizeof(kMagic));
    // A longer device ID is cut to the field size; a shorter or missing one leaves the rest zero.
    if (pu8DevId != nullptr) memcpy(hdr.u8DevID, pu8DevId, std::min<QZ_U32>(u32DevIdLen, QZ_VXRUPGRADE_DEVID_LEN));
    hdr.u8Cmd = u8Cmd;
    hdr.S32CmdVer = QZ_VXRUPGRADE_CMD_VERSION;
    hdr.u16len = u16Len;
    qz_vxrupgrade_pack_hdr(&hdr, pu8Out, u32OutLen);
    if (u16Len > 0) memcpy(pu8Out + QZ_VXRUPGRADE_HDR_LEN, pData, u16Len);
    // Written last because the computed check reads the finished header and payload from the
    // output. Without bCheck a fixed value stands in this byte.
    pu8Out[QZ_VXRUPGRADE_HDR_LEN - 1] = bCheck ? qz_upgrade_data_crc(pu8Out, u16Len) : QZ_VXRUPGRADE_UNIT_CRC;
    return QZ_VXRUPGRADE_HDR_LEN + u16Len;
}

const char* qz_phoneupgrade_image_path(void) { return kImage; }

// A duration, to be added to the current time. The product needs 64 bits: 10,000,000 bytes times
// 1000 is 10,000,000,000, beyond a 32-bit value.
QZ_U64 qz_phoneupgrade_deadline_ms(QZ_U32 u32TotalLen) {
    return QZ_PHONE_UPLOAD_BASE_MS + QZ_U64{u32TotalLen} * 1000 / QZ_PHONE_UPLOAD_MIN_RATE;
}

int qz_phoneupgrade_write_callback(const qz_netcomm_ctrl_t* pstCtrl, void* pHandle, QZ_U8 u8Cmd, const void* pData,
                                   QZ_U16 u16Len) {
    if (pstCtrl == nullptr || pHandle == nullptr) return -1;
    QZ_U8 frame[QZ_VXRNET_FRAME_MAX];
    // The last argument is false, so replies carry the unit's fixed check byte and not a computed
    // one.
    const int n = qz_vxrupgrade_build(frame, sizeof(frame), u8Cmd, pstCtrl->au8DevId, sizeof(pstCtrl->au8DevId),
                                      pData, u16Len, false);
    if (n < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad msg data! cmd:%d len:%u", u8Cmd, u16Len);
        return -1;
    }
    // Without an owner callback the reply is built, then dropped, and this counts as success.
    if (pstCtrl->pfnCtrlCallBack == nullptr) return 0;
    return qz_netcomm_ctrl(pstCtrl, pHandle, EM_NETCOMM_CTRL_WRITE_DATA, frame, static_cast<QZ_U32>(n)) < 0 ? -1 : 0;
}

int qz_phone_upgarde_process(qz_netcomm_ctrl_t* pstCtrl, qz_netphone_ctrl_t* pstList, qz_net_session_t* pHandle,
                             const QZ_U8* pu8Data, QZ_U32 u32DataLen) {
    if (pstCtrl == nullptr || pstList == nullptr || pHandle == nullptr || pu8Data == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!");
        return -1;
    }
    Session* s = qz_phone_get_session(pstList, pHandle);
    if (s == nullptr) return -1;
    // Frames are handled inside this call, so an upload may have started or ended when it returns;
    // the established state is therefore compared right after it.
    const int rc = qz_phone_session_feed(s, pu8Data, u32DataLen, parse, pstCtrl);
    tell_established(pstCtrl, s);
    return rc;
}

// Entry point for the session layer's events; pUser is the control structure.
QZ_S32 qz_phoneupgrade_callback(qz_net_session_t* pHandle, QZ_U8 u8Type, QZ_U8* pu8Data, QZ_U32 u32DataLen,
                                void* pUser) {
    Ctrl* ctrl = static_cast<Ctrl*>(pUser);
    switch (u8Type) {
    case EM_NETINFO_PROTOCOL_INIT:
        QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_NETINFO_PROTOCOL_INIT!");
        // No image is open yet: descriptor 0 is a real one.
        if (ctrl != nullptr && ctrl->pHandle == nullptr) ctrl->s32UpgradeHandle = -1;
        return qz_phone_mng_get(QZ_PHONE_LIST_UPGRADE) != nullptr ? 0 : -1;
    case EM_NETINFO_PROTOCOL_DESTROY:
        QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_NETINFO_PROTOCOL_DESTROY!");
        // Joins the log thread before the session list is freed, so it cannot outlive the sessions
        // it works for.
        qz_phone_getlog_stop();
        if (ctrl != nullptr && ctrl->pHandle != nullptr) abandon_upload(ctrl);
        return qz_phone_mng_free(QZ_PHONE_LIST_UPGRADE);
    case EM_NETINFO_ESTABLISHED:
        QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_NETINFO_ESTABLISHED!");
        // If the session cannot be added, no timer is set for it.
        if (qz_phone_add_session(ctrl, qz_phone_mng_get(QZ_PHONE_LIST_UPGRADE), pHandle) != 0) return -1;
        qz_phone_set_timer(ctrl, pHandle, QZ_PHONE_TIMER_MS);
        return 0;
    case EM_NETINFO_CLOSED:
        QZ_LOG(kLog, QZ_LOG_DEBUG, "EM_NETINFO_CLOSED!");
        qz_phone_del_session(qz_phone_mng_get(QZ_PHONE_LIST_UPGRADE), pHandle);
        qz_phone_getlog_session_closed(pHandle);
        // An upload cannot continue on a new connection, since ownership is tied to this handle;
        // the phone has to start again.
        if (ctrl != nullptr && owns_upload(ctrl, pHandle)) {
            QZ_LOG(kLog, QZ_LOG_DEBUG, "====clear old upgradeinfo!!!");
            abandon_upload(ctrl);
        }
        return 0;
    case EM_NETINFO_RECEIVE:
        return qz_phone_upgarde_process(ctrl, qz_phone_mng_get(QZ_PHONE_LIST_UPGRADE), pHandle, pu8Data, u32DataLen);
    case EM_NETINFO_TIMER:
        // Returns without setting the timer again, so the periodic check stops for this session.
        if (ctrl == nullptr || ctrl->pfnCtrlCallBack == nullptr) return 0;
        return on_timer(ctrl, pHandle);
    default:
        return 0;
    }
}

// Each hook falls back to the system function on its own, so a caller may replace just one. A null
// pstIo restores all three.
void qz_phoneupgrade_set_io(const qz_phoneupgrade_io_t* pstIo) {
    s_pfnWrite.store(pstIo != nullptr && pstIo->pfnWrite != nullptr ? pstIo->pfnWrite : sys_write);
    s_pfnFreeBytes.store(pstIo != nullptr && pstIo->pfnFreeBytes != nullptr ? pstIo->pfnFreeBytes : sys_free_bytes);
    s_pfnMaxPackage.store(pstIo != nullptr && pstIo->pfnMaxPackage != nullptr ? pstIo->pfnMaxPackage
                                                                               : sys_max_package);
}
