// Mapping between records and JSON objects through element tables: each
// table names a JSON key, its JSON type and the record field it belongs to.
// json-c parses and prints; members are written in table order.
#pragma once

#include <cstddef>
#include <string>

// Largest JSON file that is read.
#define QZ_JSON_FILE_MAX 32768

// Tables may come from elsewhere: any int is a representable (if unhandled) type.
typedef enum _json_val_type : int {
    JSON_OBJ = 0,
    JSON_STRING = 1,
    JSON_INT = 2,
    JSON_FLOAT = 3,
    JSON_ARRAY = 4,
} json_val_type_e;

// One table element. A NULL key or NULL val ends the table.
// val: JSON_OBJ a nested table (json_data_elem_s*), JSON_STRING a character
// array of val_len bytes, JSON_INT a 32-bit int, JSON_FLOAT a 32-bit float,
// JSON_ARRAY a json_array_data_s. val_len is only used for strings: a text
// read from a file is cut to fit it.
typedef struct json_data_elem_s {
    const char* key;
    json_val_type_e val_type;
    void* val;
    size_t val_len;
} json_data_elem_s;

// array_buf points to array_len ints; only JSON_INT entries are handled.
typedef struct json_array_data_s {
    json_val_type_e data_type;
    int array_len;
    void* array_buf;
} json_array_data_s;

// Receives the printed text of a record.
typedef int (*qz_json_output_func)(const char* text, int len, const char* filename);

// Serialises the record and writes it to the file (atomically, mode 0600).
// 0, or -1 when the record could not be printed or the file not written.
int qz_struct_transfer_to_json_file(const json_data_elem_s* elsm, const char* json_file);
// Reads the file and stores the members the table knows. 0, or -1 when the
// file is missing, unreadable, larger than QZ_JSON_FILE_MAX, does not parse
// or is not an object; the record is then unchanged.
int qz_json_file_transfer_to_struct(const char* json_string, const json_data_elem_s* elsm);
// Prints the record (json-c's pretty form) and hands it to func. 0, or -1
// when the walk or printing fails or func does not return 0.
int qz_struct_transfer_to_json(const json_data_elem_s* data, qz_json_output_func func, const char* filename);
// Parses text and stores into the record. 0, or -1 when the text does not
// parse or is not an object.
int qz_json_transfer_to_struct(const char* json_string, const json_data_elem_s* data);

// Writes text to filename: a temporary file in the same folder, synced, then
// renamed over it, so a crash leaves either the old or the new file whole.
// Created with mode 0600 (parameter files hold passwords). 0 or -1.
int qz_write_json_file_string(const char* text, int len, const char* filename);
// Reads a whole file of at most QZ_JSON_FILE_MAX bytes. 0 or -1.
int qz_read_json_file_string(const char* filename, std::string* out);

// Table element builders: a field with its key.
inline json_data_elem_s qz_json_elem_obj(const char* key, json_data_elem_s* table) {
    return {key, JSON_OBJ, table, 0};
}
template <size_t N>
inline json_data_elem_s qz_json_elem_str(const char* key, char (&field)[N]) {
    return {key, JSON_STRING, field, N};
}
inline json_data_elem_s qz_json_elem_int(const char* key, void* field) {
    return {key, JSON_INT, field, sizeof(int)};
}
inline json_data_elem_s qz_json_elem_array(const char* key, json_array_data_s* arr) {
    return {key, JSON_ARRAY, arr, 0};
}
inline json_data_elem_s qz_json_elem_end() {
    return {nullptr, JSON_OBJ, nullptr, 0};
}
