// One parameter file held in memory: the record, its main file, backup and
// lock file. The device and factory stores are instances of it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

#include "param/json_transfer.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_path.h"

// Where a group lives in the file record and the text logged when a caller
// hands a record of the wrong size.
struct qz_param_group_slot {
    int emType;
    size_t offset;
    size_t size;
    const char* badLenMsg;
};

// Texts, paths and groups of one file store. NULL messages are not logged.
template <class Rec>
struct qz_param_store_desc {
    const char* logger;
    const char* mainPath;
    const char* bakPath;
    const char* alreadyMsg;      // second init
    const char* existMsg;        // main file found ("%s")
    const char* missingMsg;      // main restored from backup ("%s")
    const char* defaultMsg;      // main created from defaults
    const char* badParamMsg;     // NULL buffer or zero length
    const char* noTypeMsg;       // group of the other file
    const qz_param_group_slot* slots;
    size_t slotCount;
    void (*defaults)(Rec* rec);
};

// Exclusive lock on "<main>.lock" across the processes that write the file.
// Without the lock file (folder missing) the write itself fails and reports.
class qz_param_file_lock {
public:
    qz_param_file_lock(const char* logger, const std::string& mainPath) {
        std::string path = mainPath + ".lock";
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            QZ_LOG(logger, QZ_LOG_ERROR, "open %s failure, errno = %d", path.c_str(), errno);
            return;
        }
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            QZ_LOG(logger, QZ_LOG_ERROR, "lock %s failure, errno = %d", path.c_str(), errno);
            break;
        }
    }
    ~qz_param_file_lock() {
        if (fd_ >= 0) close(fd_);
    }
    qz_param_file_lock(const qz_param_file_lock&) = delete;
    qz_param_file_lock& operator=(const qz_param_file_lock&) = delete;

private:
    int fd_ = -1;
};

// Rec: the file record (plain data with a param_path field). Table: built
// from a Rec*, root() gives the element table of the whole file.
template <class Rec, class Table>
class qz_param_file_store {
public:
    explicit qz_param_file_store(const qz_param_store_desc<Rec>& desc) : d_(desc) { d_.defaults(&rec_); }

    int init() {
        std::lock_guard<std::mutex> lk(mu_);
        if (inited_) {
            QZ_LOG(d_.logger, QZ_LOG_WARN, "%s", d_.alreadyMsg);
            return 0;
        }
        load_locked();
        return 0;
    }

    int reload() {
        std::lock_guard<std::mutex> lk(mu_);
        d_.defaults(&rec_);
        load_locked();
        return 0;
    }

    int get(int emType, void* out, int* len) {
        if (out == nullptr || len == nullptr) {
            QZ_LOG(d_.logger, QZ_LOG_ERROR, "%s", d_.badParamMsg);
            return -1;
        }
        const qz_param_group_slot* s = slot(emType);
        if (s == nullptr) {
            QZ_LOG(d_.logger, QZ_LOG_DEBUG, "%s", d_.noTypeMsg);
            return 0;
        }
        std::lock_guard<std::mutex> lk(mu_);
        memcpy(out, reinterpret_cast<const char*>(&rec_) + s->offset, s->size);
        *len = static_cast<int>(s->size);
        return 0;
    }

    // Another program may have written other groups since this one loaded
    // the file: the file is re-read under the lock and only this group is
    // replaced, so no writer reverts another's groups.
    int set(int emType, const void* in, size_t len) {
        if (in == nullptr || len == 0) {
            QZ_LOG(d_.logger, QZ_LOG_ERROR, "%s", d_.badParamMsg);
            return -1;
        }
        const qz_param_group_slot* s = slot(emType);
        if (s == nullptr) {
            QZ_LOG(d_.logger, QZ_LOG_ERROR, "%s", d_.noTypeMsg);
            return -1;
        }
        std::lock_guard<std::mutex> lk(mu_);
        if (len != s->size) {
            QZ_LOG(d_.logger, QZ_LOG_ERROR, "%s", s->badLenMsg);
            return -1;
        }
        if (!inited_) load_locked();
        std::string mainPath = qz_path(d_.mainPath);
        qz_param_file_lock fl(d_.logger, mainPath);
        Rec fresh = rec_;
        bool mainOk = read_into(mainPath, &fresh);
        if (!mainOk) {
            // The main file was damaged since the start: the backup holds the
            // last complete write of every group.
            fresh = rec_;
            read_into(qz_path(d_.bakPath), &fresh);
        }
        char* group = reinterpret_cast<char*>(&fresh) + s->offset;
        bool same = mainOk && memcmp(group, in, s->size) == 0;
        memcpy(group, in, s->size);
        rec_ = fresh;
        if (same) return 0;
        return write_locked(mainPath);
    }

private:
    const qz_param_group_slot* slot(int emType) const {
        for (size_t i = 0; i < d_.slotCount; ++i) {
            if (d_.slots[i].emType == emType) return &d_.slots[i];
        }
        return nullptr;
    }

    static bool read_into(const std::string& path, Rec* rec) {
        Table t(rec);
        return qz_json_file_transfer_to_struct(path.c_str(), t.root()) == 0;
    }

    static bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

    // Main file, else its backup, else the compiled defaults; a main file
    // that does not read is never replaced by defaults while a readable
    // backup exists, and an unreadable one is left in place for inspection.
    void load_locked() {
        std::string mainPath = qz_path(d_.mainPath);
        std::string bakPath = qz_path(d_.bakPath);
        snprintf(rec_.param_path, sizeof(rec_.param_path), "%s", d_.mainPath);
        qz_param_file_lock fl(d_.logger, mainPath);
        inited_ = true;
        bool mainExists = file_exists(mainPath);
        if (mainExists) {
            if (d_.existMsg) QZ_LOG(d_.logger, QZ_LOG_WARN, d_.existMsg, d_.mainPath);
            Rec tmp = rec_;
            if (read_into(mainPath, &tmp)) {
                rec_ = tmp;
                return;
            }
            QZ_LOG(d_.logger, QZ_LOG_ERROR, "%s does not read, trying %s", d_.mainPath, d_.bakPath);
        }
        if (file_exists(bakPath)) {
            if (!mainExists && d_.missingMsg) QZ_LOG(d_.logger, QZ_LOG_WARN, d_.missingMsg, d_.mainPath);
            Rec tmp = rec_;
            std::string text;
            if (qz_read_json_file_string(bakPath.c_str(), &text) == 0) {
                Table t(&tmp);
                if (qz_json_transfer_to_struct(text.c_str(), t.root()) == 0) {
                    rec_ = tmp;
                    if (qz_write_json_file_string(text.data(), static_cast<int>(text.size()), mainPath.c_str()) != 0) {
                        QZ_LOG(d_.logger, QZ_LOG_ERROR, "restore of %s from %s failed", d_.mainPath, d_.bakPath);
                    }
                    return;
                }
            }
            QZ_LOG(d_.logger, QZ_LOG_ERROR, "%s does not read either", d_.bakPath);
        }
        if (mainExists) {
            QZ_LOG(d_.logger, QZ_LOG_ERROR, "%s left as it is, running on defaults", d_.mainPath);
            return;
        }
        if (d_.defaultMsg) QZ_LOG(d_.logger, QZ_LOG_WARN, "%s", d_.defaultMsg);
        Table t(&rec_);
        if (qz_struct_transfer_to_json_file(t.root(), mainPath.c_str()) != 0) {
            QZ_LOG(d_.logger, QZ_LOG_ERROR, "write of defaults to %s failed", d_.mainPath);
        }
    }

    // The backup is refreshed only after the main file was written whole.
    int write_locked(const std::string& mainPath) {
        Table t(&rec_);
        if (qz_struct_transfer_to_json_file(t.root(), mainPath.c_str()) != 0) {
            QZ_LOG(d_.logger, QZ_LOG_ERROR, "write of %s failed, backup kept", d_.mainPath);
            return -1;
        }
        std::string bakPath = qz_path(d_.bakPath);
        if (qz_struct_transfer_to_json_file(t.root(), bakPath.c_str()) != 0) {
            QZ_LOG(d_.logger, QZ_LOG_ERROR, "write of %s failed", d_.bakPath);
            return -1;
        }
        return 0;
    }

    const qz_param_store_desc<Rec>& d_;
    std::mutex mu_;
    Rec rec_{};
    bool inited_ = false;
};
