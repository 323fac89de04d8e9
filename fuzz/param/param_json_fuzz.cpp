// Arbitrary file text through the parameter file reader into both records:
// no crash, every text field stays terminated, and what the record prints
// reads back to the same print.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "fuzz_root.h"
#include "param/device_param.h"
#include "param/factory_param.h"
#include "param/json_transfer.h"

namespace {

// Runs each input through the JSON reader for two record types, once from memory and once from a
// file holding the same bytes. The in-memory record is also printed, read back and printed again,
// and the two prints must match. The keep callback leaves the latest print in g_print, where run
// picks it up.
std::string g_file;
std::string g_print;

int keep(const char* text, int len, const char*) {
    g_print.assign(text, static_cast<size_t>(len));
    return 0;
}

// Descends into nested objects and stops at the first entry lacking a key or value. A 4-byte field
// holding "abcd" has strnlen 4, so 4 >= 4 aborts.
void check_strings(const json_data_elem_s* e) {
    for (; e->key != nullptr && e->val != nullptr; ++e) {
        if (e->val_type == JSON_OBJ) check_strings(static_cast<const json_data_elem_s*>(e->val));
        if (e->val_type == JSON_STRING && strnlen(static_cast<const char*>(e->val), e->val_len) >= e->val_len) abort();
    }
}

template <class Rec, class Table>
void run(const std::string& text, void (*defaults)(Rec*)) {
    Rec rec;
    defaults(&rec);
    Table t(&rec);
    // The result is ignored because arbitrary text may be refused; the record must still be
    // printable afterwards.
    qz_json_transfer_to_struct(text.c_str(), t.root());
    check_strings(t.root());
    if (qz_struct_transfer_to_json(t.root(), keep, nullptr) != 0) abort();
    // Copied because the second print overwrites g_print.
    std::string first = g_print;
    Rec again;
    defaults(&again);
    Table t2(&again);
    if (qz_json_transfer_to_struct(first.c_str(), t2.root()) != 0) abort();
    if (qz_struct_transfer_to_json(t2.root(), keep, nullptr) != 0 || g_print != first) abort();

    Rec fromFile;
    defaults(&fromFile);
    Table t3(&fromFile);
    qz_json_file_transfer_to_struct(g_file.c_str(), t3.root());
    check_strings(t3.root());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_file = qz_fuzz::make_root("param") + "/param.json";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    {
        // The inner scope closes the stream, flushing the text before run opens the file.
        std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
        out << text;
    }
    run<qz_param_deviceinfos_t, qz_device_param_table>(text, qz_device_param_defaults);
    run<qz_param_factory_infos_t, qz_factory_param_table>(text, qz_factory_param_defaults);
    return 0;
}
