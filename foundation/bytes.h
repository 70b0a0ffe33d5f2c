// Little-endian encoding of the binary files' fixed-width values (int32,
// float32, float64) in byte buffers, whatever the machine's own order: one
// place for every binary file of the system (ensemble files, run queue
// files, the lambda testing file, the foundation's stream helpers).
#pragma once

#include <bit>
#include <cstdint>

namespace enk {

inline void put_le(unsigned char* out, std::uint64_t bits, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>((bits >> (8 * i)) & 0xFFu);
}

inline std::uint64_t get_le(const unsigned char* in, int bytes) {
    std::uint64_t bits = 0;
    for (int i = bytes - 1; i >= 0; --i) bits = (bits << 8) | in[i];
    return bits;
}

inline void put_i32_le(unsigned char* out, std::int32_t v) { put_le(out, static_cast<std::uint32_t>(v), 4); }
inline void put_f32_le(unsigned char* out, float v) { put_le(out, std::bit_cast<std::uint32_t>(v), 4); }
inline void put_f64_le(unsigned char* out, double v) { put_le(out, std::bit_cast<std::uint64_t>(v), 8); }

inline std::int32_t get_i32_le(const unsigned char* in) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(get_le(in, 4)));
}
inline float get_f32_le(const unsigned char* in) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(get_le(in, 4)));
}
inline double get_f64_le(const unsigned char* in) { return std::bit_cast<double>(get_le(in, 8)); }

}  // namespace enk
