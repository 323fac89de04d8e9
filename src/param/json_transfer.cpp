/*
 * Converts records to JSON text and back by walking tables of key, type and field address, so no
 * conversion code is written per record. Writing builds a json-c tree from the table, prints it
 * and passes the text to an output function, normally the file writer. Reading loads the file,
 * parses it and stores each known member through its table entry; members without an entry are
 * skipped, and fields without a member keep their value. Tables nest through JSON_OBJ entries,
 * which both directions follow by recursion.
 */
#include "param/json_transfer.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/log/qz_log.h"
#include "util/misc/qz_file.h"
#include "util/misc/qz_path.h"

namespace {

const char* const kLog = "sys.json_transfer";

// Drops one reference, which frees the tree when it was the last. With JsonPtr, an early return
// can't leak a partly built object.
struct JsonPut {
    void operator()(json_object* o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// Owns one descriptor and closes it on every way out. Copying is forbidden because two owners
// would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Either null pointer ends the table, so an entry with a key but no field address also hides all
// entries after it.
bool table_end(const json_data_elem_s* e) {
    return e->key == nullptr || e->val == nullptr;
}

// Record fields are reached through memcpy: a field may be an enum with a
// 32-bit underlying type rather than an int.
int load_int(const void* p) {
    int v;
    memcpy(&v, p, sizeof(v));
    return v;
}

void store_int(void* p, int v) {
    memcpy(p, &v, sizeof(v));
}

json_object* qz_struct_to_json(const json_data_elem_s* elems);

// Handles integer arrays only; key serves just for the log. The caller owns the returned array.
json_object* qz_array_to_json(const json_array_data_s* arr, const char* key) {
    if (arr->data_type != JSON_INT) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "have not handle data type: %d\n", arr->data_type);
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_struct_to_json error: %s\n", key);
        return nullptr;
    }
    json_object* a = json_object_new_array();
    if (a == nullptr) return nullptr;
    const char* buf = static_cast<const char*>(arr->array_buf);
    for (int i = 0; i < arr->array_len; ++i) {
        json_object_array_add(a, json_object_new_int(load_int(buf + i * sizeof(int))));
    }
    return a;
}

// Returns a new object owned by the caller, or null if any entry fails. There is no partial
// result: obj releases the members already added.
json_object* qz_struct_to_json(const json_data_elem_s* elems) {
    JsonPtr obj(json_object_new_object());
    if (!obj) return nullptr;
    for (const json_data_elem_s* e = elems; !table_end(e); ++e) {
        json_object* v = nullptr;
        switch (e->val_type) {
        case JSON_OBJ:
            v = qz_struct_to_json(static_cast<const json_data_elem_s*>(e->val));
            if (v == nullptr) return nullptr;
            break;
        case JSON_STRING: {
            // A field filled without a terminator is written up to its size.
            const char* s = static_cast<const char*>(e->val);
            // strnlen stops at val_len, so the read stays inside the field.
            v = json_object_new_string_len(s, static_cast<int>(strnlen(s, e->val_len)));
            break;
        }
        case JSON_INT: v = json_object_new_int(load_int(e->val)); break;
        case JSON_FLOAT: {
            float f;
            memcpy(&f, e->val, sizeof(f));
            v = json_object_new_double(static_cast<double>(f));
            break;
        }
        case JSON_ARRAY: {
            const json_array_data_s* arr = static_cast<const json_array_data_s*>(e->val);
            // An array of no length is left out of the JSON altogether. The continue applies to
            // the for loop and so skips the add below, where a null v would count as a failure.
            if (arr->array_len <= 0) continue;
            v = qz_array_to_json(arr, e->key);
            if (v == nullptr) return nullptr;
            break;
        }
        default:
            QZ_LOG(kLog, QZ_LOG_ERROR, "not handle type: %d error: %s\n", e->val_type, e->key);
            return nullptr;
        }
        // A successful add hands v over to obj. After a failed one v still belongs to this
        // function and must be put here; putting a null v does nothing.
        if (v == nullptr || json_object_object_add(obj.get(), e->key, v) != 0) {
            json_object_put(v);
            return nullptr;
        }
    }
    return obj.release();
}

// Reads an entry as the text "%d" would: leading blanks, a sign and digits;
// anything else, or a number outside int, leaves the field entry unchanged.
bool read_decimal(const char* text, int* out) {
    // Digits followed by other text are accepted, so "36.7" gives 36. A JSON string arrives with
    // its quotes, so "\"36\"" has no leading digits and is refused, as is "null".
    if (text == nullptr) return false;
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    // The limits matter where long is wider than int: 3000000000 fits a 64-bit long without ERANGE
    // but not an int.
    if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

void qz_json_to_array(json_object* val, const json_array_data_s* arr) {
    if (!json_object_is_type(val, json_type_array) || arr->data_type != JSON_INT) return;
    size_t n = json_object_array_length(val);
    char* buf = static_cast<char*>(arr->array_buf);
    // Stops at the shorter of the two lengths. Entry i goes to place i even if an earlier one was
    // refused, and places with no usable entry keep their value: 13 entries read into 24 places
    // leave the last 11 as they were.
    for (size_t i = 0; i < n && static_cast<long>(i) < arr->array_len; ++i) {
        int v;
        if (read_decimal(json_object_to_json_string(json_object_array_get_idx(val, i)), &v)) {
            store_int(buf + i * sizeof(int), v);
        }
    }
}

int qz_json_to_struct(json_object* obj, const json_data_elem_s* elems);

// Stores one JSON value in its field, converting where json-c can. An object or array entry
// ignores a value of another kind. A null leaves a string field alone but sets an integer field to
// 0.
void qz_key_type_handle(const json_data_elem_s* e, json_object* val) {
    switch (e->val_type) {
    case JSON_OBJ:
        if (json_object_is_type(val, json_type_object)) {
            qz_json_to_struct(val, static_cast<const json_data_elem_s*>(e->val));
        }
        break;
    case JSON_STRING: {
        const char* s = json_object_get_string(val);
        // The zero check must come before the subtraction below, since val_len - 1 would otherwise
        // wrap to a huge bound.
        if (s == nullptr || e->val_len == 0) break;
        // Cut to the field, terminator included.
        size_t n = strnlen(s, e->val_len - 1);
        char* dst = static_cast<char*>(e->val);
        memcpy(dst, s, n);
        dst[n] = '\0';
        break;
    }
    case JSON_INT: store_int(e->val, json_object_get_int(val)); break;
    case JSON_FLOAT: {
        double d = json_object_get_double(val);
        // A double outside float's range has no float value.
        float f = std::isnan(d) ? NAN : d > FLT_MAX ? INFINITY : d < -FLT_MAX ? -INFINITY : static_cast<float>(d);
        memcpy(e->val, &f, sizeof(f));
        break;
    }
    case JSON_ARRAY: qz_json_to_array(val, static_cast<const json_array_data_s*>(e->val)); break;
    default: break;
    }
}

// Returns the first entry with this key, or null when the table has none.
const json_data_elem_s* find_key(const json_data_elem_s* elems, const char* key) {
    for (const json_data_elem_s* e = elems; !table_end(e); ++e) {
        if (strcmp(e->key, key) == 0) return e;
    }
    return nullptr;
}

// Members usually come in table order, so the cursor finds them in one step;
// others are searched for from the start of the table.
int qz_json_to_struct(json_object* obj, const json_data_elem_s* elems) {
    // Checked before anything is stored, so -1 means no field was touched. A file whose top level
    // is an array ends here.
    if (!json_object_is_type(obj, json_type_object)) return -1;
    const json_data_elem_s* cursor = elems;
    json_object_object_foreach(obj, key, val) {
        // The cursor moves only on a hit. With table a, b, c and members a, x, b, the unknown x is
        // searched for and dropped while the cursor waits at b, which then matches at once. Order
        // thus affects speed, not the result.
        if (!table_end(cursor) && strcmp(cursor->key, key) == 0) {
            qz_key_type_handle(cursor, val);
            ++cursor;
            continue;
        }
        const json_data_elem_s* e = find_key(elems, key);
        if (e != nullptr) qz_key_type_handle(e, val);
    }
    return 0;
}

}  // namespace

// *out is assigned only after the whole file was read, so a failure leaves it unchanged. An empty
// file succeeds with an empty string, which the parser then rejects.
int qz_read_json_file_string(const char* filename, std::string* out) {
    if (filename == nullptr || out == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    std::string path = qz_path(filename);
    // O_CLOEXEC keeps the descriptor from passing to programs the process starts.
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "open %s json file fail\n", path.c_str());
        return -1;
    }
    struct stat st;
    // Checks the opened descriptor rather than the path, so the answer concerns the very file that
    // is read. Directories and devices are refused.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s is not a readable file", path.c_str());
        return -1;
    }
    if (st.st_size > QZ_JSON_FILE_MAX) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "json file is too large, json_size %ld \n", static_cast<long>(st.st_size));
        return -1;
    }
    // Read to the end rather than trusting the size: the file may have grown.
    std::string buf;
    buf.reserve(static_cast<size_t>(st.st_size) + 1);
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd.get(), chunk, sizeof(chunk));
        // A signal can interrupt read before data arrives; that is not an error, so the read is
        // repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "read %s failure, errno = %d", path.c_str(), errno);
            return -1;
        }
        if (n == 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        // The limit is tested after each chunk, so the buffer exceeds it by at most 4096 bytes
        // before the read is given up. A file of exactly the limit is accepted.
        if (buf.size() > QZ_JSON_FILE_MAX) {
            QZ_LOG(kLog, QZ_LOG_ERROR, "json file is too large, json_size %ld \n", static_cast<long>(buf.size()));
            return -1;
        }
    }
    *out = std::move(buf);
    return 0;
}

// Has the signature of an output function, so it can be passed to qz_struct_transfer_to_json. A
// length of 0 is accepted here.
int qz_write_json_file_string(const char* text, int len, const char* filename) {
    QZ_LOG(kLog, QZ_LOG_TRACE, "enter, len:%d, filename:%s!", len, filename ? filename : "");
    if (text == nullptr || len < 0 || filename == nullptr || *filename == '\0') {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    if (qz_file_write_atomic(filename, text, static_cast<size_t>(len), 0600) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "write %s failure, errno = %d", qz_path(filename).c_str(), errno);
        return -1;
    }
    QZ_LOG(kLog, QZ_LOG_TRACE, "exit!");
    return 0;
}

int qz_struct_transfer_to_json(const json_data_elem_s* data, qz_json_output_func func, const char* filename) {
    if (data == nullptr || func == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    JsonPtr obj(qz_struct_to_json(data));
    if (!obj) return -1;
    size_t len = 0;
    // The text belongs to obj and is valid only while obj lives, so func must use or copy it
    // before returning.
    const char* text = json_object_to_json_string_length(obj.get(), JSON_C_TO_STRING_PRETTY, &len);
    if (text == nullptr || len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "json print failure");
        return -1;
    }
    // filename is passed on unchecked, which leaves it to func whether null is allowed. Any
    // nonzero result becomes -1.
    return func(text, static_cast<int>(len), filename) == 0 ? 0 : -1;
}

// On -1 the record is unchanged, because both parsing and the top-level check come before the
// first store. A nested object of the wrong kind is skipped and doesn't make the call fail.
int qz_json_transfer_to_struct(const char* json_string, const json_data_elem_s* data) {
    if (json_string == nullptr || data == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    JsonPtr obj(json_tokener_parse(json_string));
    if (!obj) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param null");
        return -1;
    }
    if (qz_json_to_struct(obj.get(), data) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_json_to_struct failure");
        return -1;
    }
    return 0;
}

int qz_struct_transfer_to_json_file(const json_data_elem_s* elsm, const char* json_file) {
    return qz_struct_transfer_to_json(elsm, qz_write_json_file_string, json_file);
}

// json_string is the file's name here, not JSON text. The content is passed on as a C string, so a
// NUL byte in the file ends it.
int qz_json_file_transfer_to_struct(const char* json_string, const json_data_elem_s* elsm) {
    std::string text;
    if (qz_read_json_file_string(json_string, &text) != 0) return -1;
    return qz_json_transfer_to_struct(text.c_str(), elsm);
}
