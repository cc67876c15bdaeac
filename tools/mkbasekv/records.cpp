// Byte writers, the deterministic noise source and the member list.
#include "mkbasekv.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Prints the prefixed message to stderr and ends the process with status 1. It never returns, so
// the checks that call it need no else branch.
void KV_Fatal(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("mkbasekv: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::exit(1);
}

// Every check runs before the push, so a member is appended only once its name has passed. The
// data arrives by value and is moved into the list.
void KV_AddFile(kv_output& out, std::string_view name, kv_bytes data) {
    if (name.empty() || name.size() > PACK_NAME_MAX)
        KV_Fatal("member name '%.*s' is empty or longer than %zu characters", int(name.size()), name.data(),
                 PACK_NAME_MAX);
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '/' || c == '.' ||
                  c == '-' || c == '+';
        if (!ok)
            KV_Fatal("member name '%.*s' has character '%c' (lower-case names only)", int(name.size()), name.data(),
                     c);
    }
    // front() relies on the empty check above. A ".." is refused anywhere, even inside a longer
    // name such as "a..b".
    if (name.front() == '/' || name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos)
        KV_Fatal("member name '%.*s' is not a plain relative path", int(name.size()), name.data());
    for (const kv_file& f : out.files)
        if (f.name == name) KV_Fatal("member '%.*s' generated twice", int(name.size()), name.data());
    out.files.push_back(kv_file{std::string(name), std::move(data)});
}

void Put_U8(kv_bytes& b, uint8_t v) { b.push_back(v); }
// Low byte first whatever the host order: 0x1234 is stored as 34 12.
void Put_U16(kv_bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void Put_I16(kv_bytes& b, int16_t v) { Put_U16(b, uint16_t(v)); }
void Put_U32(kv_bytes& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}
void Put_I32(kv_bytes& b, int32_t v) { Put_U32(b, uint32_t(v)); }
// Copies the bit pattern rather than converting the value, so 1.0f becomes 0x3F800000, stored as
// 00 00 80 3F.
void Put_F32(kv_bytes& b, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    Put_U32(b, bits);
}
void Put_Tag(kv_bytes& b, std::string_view four) {
    if (four.size() != 4) KV_Fatal("record tag '%.*s' is not 4 bytes", int(four.size()), four.data());
    b.insert(b.end(), four.begin(), four.end());
}
// Zero-fills to exactly width bytes: "abc" in an 8-byte field is followed by five zeros.
void Put_Name(kv_bytes& b, std::string_view name, size_t width) {
    // One byte is always left for the terminator.
    if (name.size() >= width)
        KV_Fatal("name '%.*s' does not fit a %zu-byte field", int(name.size()), name.data(), width);
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), width - name.size(), 0);
}
// Overwrites four bytes that must already exist; it never grows the buffer.
void Patch_I32(kv_bytes& b, size_t offset, int32_t v) {
    uint32_t u = uint32_t(v);
    for (int i = 0; i < 4; i++) b.at(offset + i) = uint8_t(u >> (8 * i));
}

// A 32-bit xorshift. Zero would map to itself forever, so a zero state is replaced by a non-zero
// constant first.
uint32_t Rng_Next(kv_rng& r) {
    uint32_t x = r.state ? r.state : 0x9E3779B9u;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    r.state = x;
    return x;
}
// Keeps the top 24 bits, which a float holds exactly, so the result stays below 1.
float Rng_Float(kv_rng& r) { return float(Rng_Next(r) >> 8) / float(1u << 24); }
float Rng_Signed(kv_rng& r) { return Rng_Float(r) * 2.0f - 1.0f; }
